/*
 * Checks text from pages before it reaches the file system: an id must be 1 to 128 bytes from a
 * fixed character set and must not start with a dot. A launch path is split on "/" and rebuilt in
 * normal form, dropping empty and "." components and refusing "..".
 */
#include "src/input_rules.h"

#include <algorithm>
#include <vector>

namespace karvo {
namespace {

bool id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

Result<> validate_id(std::string_view text, std::string_view label) {
  if (text.empty() || text.size() > 128 || text.front() == '.' ||
      !std::all_of(text.begin(), text.end(), id_char))
    return fail("Invalid " + std::string(label));
  return {};
}

Result<std::string> validate_launch_path(std::string_view path) {
  const auto invalid = [] { return fail("Invalid launch path"); };
  if (path.empty() || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos || path.front() == '/')
    return invalid();
  std::string normal;
  std::size_t start = 0;
  // The loop runs while start equals the size so that the last component is still read; for
  // example, "a//./b/" yields "a", "", ".", "b" and "" and normalizes to "a/b".
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") return invalid();
    if (!normal.empty()) normal += '/';
    normal += component;
  }
  // A path made only of "." components, such as "./.", normalizes to nothing and is refused.
  if (normal.empty()) return invalid();
  return normal;
}

}  // namespace karvo
