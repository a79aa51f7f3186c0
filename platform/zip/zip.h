#pragma once
// Reading ZIP archives that came from the network: the central directory,
// the metadata of each entry, and entry data checked against its CRC-32.
//
// Errors are the reader's own texts: "i/o error", "invalid Zip archive: …",
// "unsupported Zip archive: …", "provided password is incorrect" and, while
// reading, "Invalid checksum", "corrupt deflate stream",
// "incomplete deflate stream".
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace karvo::zip {

inline constexpr std::string_view io_error = "i/o error";
std::string invalid_archive(std::string_view detail);
std::string unsupported_archive(std::string_view detail);

// One record of the central directory.
struct Entry {
  std::string name;  // UTF-8 when the entry says so, else decoded from code page 437
  std::uint16_t flags = 0;
  std::uint16_t method = 0;  // for AES entries, the method of the data inside
  bool has_aes_data = false;
  std::uint8_t made_by_system = 0;  // high byte of "version made by": 0 MS-DOS, 3 Unix
  std::uint32_t external_attributes = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t header_offset = 0;

  bool is_encrypted() const { return (flags & 0x1) != 0; }
  // The name ends with "/" or "\".
  bool is_dir() const;
  // File type and permission bits, when the archive recorded them.
  std::optional<std::uint32_t> unix_mode() const;
  // The name, when unpacking it below a folder stays below that folder: no NUL,
  // not absolute, and ".." never climbs above the start. None otherwise.
  std::optional<std::string_view> safe_path() const;
};

struct ArchiveState;

// The data of one entry. A read gives up to 256 KiB, less only at the end of
// the data; 0 means the end, where the CRC-32 of everything read has been
// checked.
class EntryReader {
 public:
  Result<std::size_t> read(std::span<char> buffer);

 private:
  friend class Archive;
  EntryReader(ArchiveState* archive, const Entry& entry, std::uint64_t data_offset);
  std::optional<std::size_t> inflate_whole(std::span<char> buffer);
  Result<std::size_t> inflate_into(std::span<char> buffer);

  ArchiveState* archive_;
  bool deflated_;
  bool whole_tried_ = false;
  bool stream_end_ = false;
  std::uint64_t position_;
  std::uint64_t remaining_;  // compressed bytes not read yet
  std::uint64_t size_;       // as recorded
  std::uint32_t expected_crc_;
  std::uint32_t crc_ = 0;
};

class Archive {
 public:
  // Reads the central directory of the archive in `fd`, which it takes over.
  static Result<Archive> open(int fd);

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  std::size_t size() const;
  const Entry& entry(std::size_t index) const;

  // Checks the entry's local header without touching its data and answers
  // the uncompressed size that the central directory records.
  Result<std::uint64_t> open_raw(std::size_t index);
  // Refuses encrypted entries and unsupported methods, then gives the data.
  // One reader at a time: opening an entry ends the previous reader.
  Result<EntryReader> open_entry(std::size_t index);

 private:
  explicit Archive(std::unique_ptr<ArchiveState> state);
  // Where the entry's data starts, from its local header (read once).
  Result<std::uint64_t> data_offset(std::size_t index);

  std::unique_ptr<ArchiveState> state_;
};

}  // namespace karvo::zip
