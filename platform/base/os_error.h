#pragma once
// Operating-system errors as the launcher shows them: the system's description,
// then " (os error N)".
#include <string>
#include <string_view>
#include <system_error>

namespace karvo {

std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& error);
// The text for the current value of errno.
std::string last_os_error();

// A broken invariant: the program ends at once. Never reported to a page.
[[noreturn]] void internal_failure(std::string_view what);

}  // namespace karvo
