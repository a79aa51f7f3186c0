#pragma once
// Writing JSON text. Every JSON text that the program hands to a page or
// writes to a file is written here, so that no text can stop a writer: bytes
// that are not UTF-8 (a path, a name from an archive, a library's message)
// are written as U+FFFD instead of making the JSON library throw.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace karvo {

// `text` as a JSON string: quote and backslash escaped, \b \t \n \f \r, other
// controls as \u00xx; everything else, "/", U+007F and non-ASCII, as itself.
void append_json_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);

// `value` as JSON text, compact or indented by `indent` spaces.
template <class Json>
std::string dump_json(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace karvo
