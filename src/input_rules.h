#pragma once
// The two rules that guard texts from pages before they reach the file system.
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace karvo {

// Game ids, slugs and versions: 1 to 128 bytes of ASCII letters, digits,
// "+", "-", "." and "_", not starting with ".". Error: "Invalid " + label.
Result<> validate_id(std::string_view text, std::string_view label);

// A relative path that climbs nowhere, in normal form ("a/b"), or
// "Invalid launch path".
Result<std::string> validate_launch_path(std::string_view path);

}  // namespace karvo
