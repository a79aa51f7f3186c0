#pragma once
// Plain descriptor writes, shared by every writer of the launcher's files.
#include <cstddef>
#include <span>
#include <string_view>

#include "platform/base/result.h"

namespace karvo {

// Writes every byte, going on after short writes and interruptions; the
// operating system's error text on failure.
Result<> write_all(int fd, std::span<const std::byte> bytes);

inline Result<> write_all(int fd, const void* data, std::size_t size) {
  return write_all(fd, std::span(static_cast<const std::byte*>(data), size));
}
inline Result<> write_all(int fd, std::string_view text) { return write_all(fd, text.data(), text.size()); }

}  // namespace karvo
