#pragma once
// The central directory of a ZIP archive, read straight from the file.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/zip/zip.h"

namespace karvo::zip {

// Reads exactly `size` bytes at `offset`; "i/o error" on a failure or an
// early end of the file.
Result<> read_exact(int fd, void* buffer, std::size_t size, std::uint64_t offset);

// A little-endian integer of `width` bytes (at most 8).
std::uint64_t little_endian(const unsigned char* bytes, int width);

Result<std::vector<Entry>> read_central_directory(int fd);

std::string decode_cp437(std::string_view bytes);

}  // namespace karvo::zip
