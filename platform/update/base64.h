#pragma once
// Strict Base64 (standard alphabet, with the padding the encoder writes).
// Signatures and keys arrive in this form; anything an encoder would not
// have produced is refused, so one text has exactly one decoding.
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace karvo::update {

// Errors: "Invalid symbol {byte}, offset {n}.", "Invalid input length: {n}",
// "Invalid padding", "Invalid last symbol {byte}, offset {n}." ({byte} is the
// byte's decimal value, {n} counts bytes from the start of the text).
Result<std::string> base64_decode(std::string_view text);

}  // namespace karvo::update
