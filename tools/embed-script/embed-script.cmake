# Build-time step: writes a C++ source that holds one script file as a text.
#
#   cmake -DINPUT=script.js -DOUTPUT=script.cpp -DNAMESPACE=karvo::shell -DNAME=departure_script
#         -P embed-script.cmake
#
# The script defines `extern const char* const NAME` in NAMESPACE; its text
# goes in as a raw string literal, so it must not hold the delimiter below.
file(READ "${INPUT}" script)
set(delimiter "karvo_script")
string(FIND "${script}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string delimiter ${delimiter}")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by tools/embed-script; do not edit.\n"
  "namespace ${NAMESPACE} {\n"
  "extern const char* const ${NAME};\n"
  "const char* const ${NAME} = R\"${delimiter}(${script})${delimiter}\";\n"
  "}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
