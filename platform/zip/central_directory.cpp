/*
 * Finds and parses a ZIP archive's central directory through positioned reads on a file
 * descriptor. read_central_directory reads the file's tail and scans it backwards for end-record
 * signatures. For each candidate, locate gives the directory's entry count, size and offset,
 * switching to the ZIP64 end record when a locator sits right before the candidate. read_entries
 * then parses the headers, and apply_extra_fields completes them from ZIP64 and AES extras. The
 * first candidate that yields a whole directory wins, otherwise the last failure is returned;
 * read_exact uses pread, so the descriptor's file offset never moves.
 */
#include "platform/zip/central_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/text.h"

namespace karvo::zip {
namespace {

constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::size_t end_size = 22;
constexpr std::size_t zip64_locator_size = 20;
constexpr std::size_t zip64_end_size = 56;
constexpr std::size_t central_size = 46;
constexpr std::uint32_t zip64_marker = 0xFFFFFFFF;

// A little-endian integer of `width` bytes at `at`; the caller checks bounds.
std::uint64_t le(std::string_view bytes, std::size_t at, int width) {
  return little_endian(reinterpret_cast<const unsigned char*>(bytes.data() + at), width);
}
std::uint16_t u16(std::string_view b, std::size_t at) { return static_cast<std::uint16_t>(le(b, at, 2)); }
std::uint32_t u32(std::string_view b, std::size_t at) { return static_cast<std::uint32_t>(le(b, at, 4)); }
std::uint64_t u64(std::string_view b, std::size_t at) { return le(b, at, 8); }

Result<std::string> read_string(int fd, std::size_t size, std::uint64_t offset) {
  std::string bytes(size, '\0');
  if (auto read = read_exact(fd, bytes.data(), size, offset); !read) return std::unexpected(read.error());
  return bytes;
}

struct Location {
  std::uint64_t entries;
  std::uint64_t size;
  std::uint64_t offset;
};

// Where the directory lies, from the end record at `end_at` in the file and
// its copy in `record` (which starts 20 bytes early when there is room for a
// ZIP64 locator).
Result<Location> locate(int fd, std::string_view record, std::size_t at, std::uint64_t end_at) {
  // Classic end record: entry count at +10 (16-bit), directory size at +12 and offset at +16
  // (32-bit); when a locator precedes it, the ZIP64 values replace all three whether or not they
  // hold markers.
  Location location{u16(record, at + 10), u32(record, at + 12), u32(record, at + 16)};
  // The directory must end at or before the end record, or before the ZIP64 end record when one is
  // used.
  std::uint64_t limit = end_at;
  // The check at >= 20 keeps the 20-byte locator inside record; a candidate at offset 15 has no
  // room, so its classic values stand.
  if (at >= zip64_locator_size && u32(record, at - zip64_locator_size) == zip64_locator_signature) {
    const std::uint64_t zip64_end_at = u64(record, at - zip64_locator_size + 8);
    // A locator pointing past the end record is refused before anything is read at that offset.
    if (zip64_end_at > end_at) return fail(invalid_archive("Invalid ZIP64 end of central directory locator"));
    auto zip64_end = read_string(fd, zip64_end_size, zip64_end_at);
    if (!zip64_end) return std::unexpected(zip64_end.error());
    if (u32(*zip64_end, 0) != zip64_end_signature)
      return fail(invalid_archive("Invalid ZIP64 end of central directory record"));
    // Total entries at +32, directory size at +40 and offset at +48 of the 56-byte ZIP64 end
    // record.
    location = {u64(*zip64_end, 32), u64(*zip64_end, 40), u64(*zip64_end, 48)};
    limit = zip64_end_at;
  }
  // Comparing size with limit - offset cannot overflow: with limit 1000, offset 900 and size 200,
  // 200 > 100 fails, where offset + size could wrap for huge values.
  if (location.offset > limit || location.size > limit - location.offset)
    return fail(invalid_archive("Invalid central directory size or offset"));
  return location;
}

void apply_extra_fields(std::string_view extra, Entry& entry) {
  // Each field is a 16-bit id, a 16-bit length and its data; a field whose length runs past the
  // end stops the walk, keeping what earlier fields set.
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint16_t id = u16(extra, at);
    const std::size_t length = u16(extra, at + 2);
    if (at + 4 + length > extra.size()) break;
    const std::string_view data = extra.substr(at + 4, length);
    if (id == 0x0001) {
      // ZIP64: the 64-bit values of the fields that hold the marker, in this order.
      std::size_t next = 0;
      // Only fields still holding 0xFFFFFFFF take an 8-byte slot, in this order, so when only the
      // offset is marked its value is the first 8 bytes; a short block leaves later markers as
      // they are.
      for (std::uint64_t* field : {&entry.size, &entry.compressed_size, &entry.header_offset}) {
        if (*field == zip64_marker && next + 8 <= data.size()) {
          *field = u64(data, next);
          next += 8;
        }
      }
    } else if (id == 0x9901 && data.size() >= 7) {
      // AES: the real compression method sits in the extra field.
      entry.has_aes_data = true;
      // Reading the 16-bit method at byte 5 needs 7 bytes, which the size check above guarantees.
      entry.method = u16(data, 5);
    }
    at += 4 + length;
  }
}

Result<std::vector<Entry>> read_entries(int fd, const Location& location) {
  // Each header takes at least 46 bytes, so a count above size / 46 cannot fit; this also bounds
  // the reserve below before anything is parsed.
  if (location.entries > location.size / central_size)
    return fail(invalid_archive("Invalid central directory size or offset"));
  auto directory = read_string(fd, location.size, location.offset);
  if (!directory) return std::unexpected(directory.error());
  const std::string_view cd = *directory;
  std::vector<Entry> entries;
  entries.reserve(location.entries);
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < location.entries; ++i) {
    // Headers follow each other with no gap; running out of bytes or a wrong signature before the
    // count is reached fails this candidate, so the caller may try another.
    if (at + central_size > cd.size() || u32(cd, at) != central_signature)
      return fail(invalid_archive("Invalid central directory header"));
    const std::size_t name_length = u16(cd, at + 28);
    const std::size_t extra_length = u16(cd, at + 30);
    const std::size_t comment_length = u16(cd, at + 32);
    // The name, extra field and comment follow the fixed 46 bytes; each length is at most 65535,
    // so the sum stays far from overflow.
    const std::size_t end = at + central_size + name_length + extra_length + comment_length;
    if (end > cd.size()) return fail(invalid_archive("Invalid central directory header"));
    Entry entry;
    entry.made_by_system = static_cast<std::uint8_t>(u16(cd, at + 4) >> 8);
    entry.flags = u16(cd, at + 8);
    entry.method = u16(cd, at + 10);
    entry.crc32 = u32(cd, at + 16);
    entry.compressed_size = u32(cd, at + 20);
    entry.size = u32(cd, at + 24);
    entry.external_attributes = u32(cd, at + 38);
    entry.header_offset = u32(cd, at + 42);
    const std::string_view raw_name = cd.substr(at + central_size, name_length);
    // Flag bit 11 (0x800) marks a UTF-8 name; any other name is decoded from code page 437.
    entry.name = (entry.flags & 0x800) ? lossy_utf8(raw_name) : decode_cp437(raw_name);
    // Extras are applied after the 32-bit fields are set, so ZIP64 markers among them can be seen.
    apply_extra_fields(cd.substr(at + central_size + name_length, extra_length), entry);
    entries.push_back(std::move(entry));
    at = end;
  }
  return entries;
}

}  // namespace

std::uint64_t little_endian(const unsigned char* bytes, int width) {
  std::uint64_t value = 0;
  // The last byte is the most significant: bytes 0x50 0x4B 0x05 0x06 with width 4 give 0x06054B50.
  for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

Result<> read_exact(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    // A read interrupted by a signal is retried; zero bytes means the file ended early and fails
    // like any error.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::string(io_error));
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<std::vector<Entry>> read_central_directory(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(std::string(io_error));
  const auto file_size = static_cast<std::uint64_t>(info.st_size);
  // A file shorter than one 22-byte end record cannot be an archive.
  if (file_size < end_size) return fail(invalid_archive("Not a zip archive"));
  // The end record sits within the last 64 KiB (its comment) plus its own size,
  // with room before it for a ZIP64 locator.
  const std::size_t tail_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(file_size, end_size + 0xFFFF + zip64_locator_size));
  // A 100-byte file is read whole; a larger one yields its last 22 + 65535 + 20 = 65577 bytes.
  const std::uint64_t tail_at = file_size - tail_size;
  auto tail = read_string(fd, tail_size, tail_at);
  if (!tail) return std::unexpected(tail.error());
  // Try candidates from the end backwards: a comment may hold the signature too.
  std::string error = invalid_archive("Not a zip archive");
  // The scan starts at tail_size - 22, the last place a whole record fits, and at-- > 0 stops
  // after 0 without wrapping.
  for (std::size_t at = tail_size - end_size + 1; at-- > 0;) {
    if (u32(*tail, at) != end_signature) continue;
    // The record's absolute position, tail_at + at, becomes the directory's upper limit in locate.
    auto location = locate(fd, *tail, at, tail_at + at);
    auto entries = location ? read_entries(fd, *location) : std::unexpected(location.error());
    if (entries) return entries;
    // Only the latest failure is kept, and a success at an earlier offset still wins.
    error = entries.error();
  }
  return fail(error);
}

}  // namespace karvo::zip
