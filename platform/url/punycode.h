#pragma once
// Punycode (RFC 3492), the encoding of the "xn--" labels.
#include <optional>
#include <string>
#include <string_view>

namespace karvo::url {

// Appends the encoding of `label` to `out`; false on overflow.
bool punycode_encode(std::u32string_view label, std::string& out);
// Decodes the part after "xn--"; none when it is not valid Punycode.
std::optional<std::u32string> punycode_decode(std::string_view encoded);

}  // namespace karvo::url
