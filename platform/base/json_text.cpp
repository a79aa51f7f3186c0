/*
 * Writes a text as a quoted JSON string. Invalid UTF-8 is first repaired by lossy_utf8, so every
 * U+FFFD lands where text.cpp puts it. Then append_escaped works byte by byte, so the bytes of
 * multi-byte sequences pass through unchanged.
 */
#include "platform/base/json_text.h"

#include "platform/base/text.h"

namespace karvo {
namespace {

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += hex[byte >> 4];
          out += hex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  // The check spares the copy that lossy_utf8 would make for the usual, valid text.
  if (is_valid_utf8(text))
    append_escaped(out, text);
  else
    append_escaped(out, lossy_utf8(text));
  out += '"';
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

}  // namespace karvo
