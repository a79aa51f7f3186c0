#include "platform/base/os_error.h"

#include <locale.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace karvo {
namespace {

// The toolkit sets the process's locale from the environment, and strerror
// answers in that locale's language and character set. Reading every
// description in the C locale keeps them the same English texts everywhere,
// and plain ASCII, whatever the user's character set is.
locale_t c_locale() {
  static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (!locale) internal_failure("could not open the C locale");
  return locale;
}

}  // namespace

std::string os_error_text(int error_number) {
  const char* description = ::strerror_l(error_number, c_locale());
  return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

std::string os_error_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return os_error_text(error.value());
  return error.message();
}

std::string last_os_error() { return os_error_text(errno); }

void internal_failure(std::string_view what) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace karvo
