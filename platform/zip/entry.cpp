/*
 * Derives from a central directory Entry whether it names a folder, which Unix mode it records,
 * and whether its name stays inside the folder it is unpacked into.
 */
#include "platform/zip/zip.h"

namespace karvo::zip {
namespace {

constexpr std::uint8_t made_on_msdos = 0;
constexpr std::uint8_t made_on_unix = 3;

}  // namespace

bool Entry::is_dir() const { return name.ends_with('/') || name.ends_with('\\'); }

std::optional<std::uint32_t> Entry::unix_mode() const {
  if (external_attributes == 0) return std::nullopt;
  if (made_by_system == made_on_unix) return external_attributes >> 16;
  if (made_by_system == made_on_msdos) {
    // MS-DOS attribute 0x10 marks a folder, giving mode 040775; anything else becomes a regular
    // file, 0100664.
    std::uint32_t mode = (external_attributes & 0x10) ? 0040775 : 0100664;
    if (external_attributes & 0x01) mode &= 0555;  // read-only; the file type goes with it
    return mode;
  }
  return std::nullopt;
}

std::optional<std::string_view> Entry::safe_path() const {
  if (name.find('\0') != std::string::npos || name.starts_with('/')) return std::nullopt;
  int depth = 0;
  // With start <= size, the empty segment after a final '/' is visited too; empty and "." segments
  // leave depth alone, so "a/../.." reaches -1 and fails while "a/./../b" ends at depth 1.
  for (std::size_t start = 0; start <= name.size();) {
    // When find returns npos, the last segment ends at the name's end.
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = std::string_view(name).substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return std::nullopt;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return name;
}

}  // namespace karvo::zip
