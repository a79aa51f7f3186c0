/*
 * Opens a Zip archive from a file descriptor and streams out its entries. open has libzip check
 * the archive on a duplicate descriptor, then reads the central directory with its own reader, and
 * refuses the archive unless both count the same entries. Each entry's data offset is read from
 * its local header on first use and cached in the shared ArchiveState. An EntryReader copies
 * stored data or inflates deflated data, trying libdeflate on the whole entry first and zlib
 * streaming otherwise, and checks the CRC-32 once it reaches the end. Opening a deflated reader
 * resets the inflater that any earlier reader was using.
 */
#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <vector>

#include "platform/base/os_error.h"
#include "platform/zip/central_directory.h"
#include "platform/zip/zip.h"

namespace karvo::zip {

// What the entry readers share: the file, the two inflaters reused for every
// entry, and their input buffer.
struct ArchiveState {
  // Owned: the destructor closes it, including when open fails after storing it.
  int fd = -1;
  std::vector<Entry> entries;
  std::vector<std::uint64_t> data_offsets;  // 0 until the local header has been read
  z_stream inflater{};
  // Allocated in the member initialiser; the constructor checks it for null.
  libdeflate_decompressor* whole_inflater = libdeflate_alloc_decompressor();
  // 256 KiB, which also caps the compressed size that inflate_whole accepts.
  std::vector<unsigned char> input = std::vector<unsigned char>(256 * 1024);

  ArchiveState() {
    // Negative window bits select raw deflate without a zlib header, the form in which Zip stores
    // data.
    if (inflateInit2(&inflater, -MAX_WBITS) != Z_OK || !whole_inflater)
      internal_failure("cannot set up an inflater");
  }
  ~ArchiveState() {
    inflateEnd(&inflater);
    libdeflate_free_decompressor(whole_inflater);
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// At most this much per read: what a read produced is still in the processor's
// cache when the caller copies it into the page cache. Handing out a whole
// mebibyte at once made writing 1 GiB cost about three times the system time.
constexpr std::size_t read_step = 256 * 1024;
constexpr std::uint32_t local_signature = 0x04034b50;
// Fixed part of a local file header; the name and extra field follow it.
constexpr std::size_t local_size = 30;

// libzip's judgement of the whole archive: end record, directory and the
// consistency checks it makes on them.
Result<std::int64_t> check_with_libzip(int fd) {
  // libzip takes ownership of the descriptor it is given, so it gets a close-on-exec duplicate and
  // the caller's fd stays open.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(std::string(io_error));
  int code = 0;
  zip_t* archive = zip_fdopen(copy, 0, &code);
  if (!archive) {
    ::close(copy);
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string detail = zip_error_strerror(&error);
    zip_error_fini(&error);
    // Read, seek, open and tell errors become io_error; multi-disk archives and unsupported
    // compression, encryption or operations are unsupported; everything else is invalid.
    switch (code) {
      case ZIP_ER_READ:
      case ZIP_ER_SEEK:
      case ZIP_ER_OPEN:
      case ZIP_ER_TELL:
        return fail(std::string(io_error));
      case ZIP_ER_MULTIDISK:
      case ZIP_ER_COMPNOTSUPP:
      case ZIP_ER_ENCRNOTSUPP:
      case ZIP_ER_OPNOTSUPP:
        return fail(unsupported_archive(detail));
      default:
        return fail(invalid_archive(detail));
    }
  }
  const std::int64_t count = zip_get_num_entries(archive, 0);
  // The count is taken before zip_discard, which closes the duplicate without writing anything.
  zip_discard(archive);
  return count;
}

}  // namespace

std::string invalid_archive(std::string_view detail) { return "invalid Zip archive: " + std::string(detail); }
std::string unsupported_archive(std::string_view detail) {
  return "unsupported Zip archive: " + std::string(detail);
}

Archive::Archive(std::unique_ptr<ArchiveState> state) : state_(std::move(state)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

Result<Archive> Archive::open(int fd) {
  auto state = std::make_unique<ArchiveState>();
  // fd goes into the state first, so every failure return below closes it when state is destroyed.
  state->fd = fd;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto count = check_with_libzip(fd);
  if (!count) return std::unexpected(count.error());
  auto entries = read_central_directory(fd);
  if (!entries) return std::unexpected(entries.error());
  // Both readers must see the same directory; otherwise one of them was fooled.
  if (static_cast<std::uint64_t>(*count) != entries->size())
    return fail(invalid_archive("Zip archive inconsistent"));
  state->entries = std::move(*entries);
  // Every offset starts unresolved.
  state->data_offsets.assign(state->entries.size(), 0);
  return Archive(std::move(state));
}

std::size_t Archive::size() const { return state_->entries.size(); }
const Entry& Archive::entry(std::size_t index) const { return state_->entries.at(index); }

Result<std::uint64_t> Archive::data_offset(std::size_t index) {
  std::uint64_t& offset = state_->data_offsets.at(index);
  // 0 can mark an unresolved offset because a 30-byte header always precedes the data.
  if (offset != 0) return offset;
  const Entry& e = entry(index);
  unsigned char header[local_size];
  if (auto read = read_exact(state_->fd, header, local_size, e.header_offset); !read)
    return std::unexpected(read.error());
  if (little_endian(header, 4) != local_signature) return fail(invalid_archive("Invalid local file header"));
  // Name length sits at byte 26 and extra-field length at byte 28: a header at 100 with an 8-byte
  // name and no extra field gives 138.
  offset = e.header_offset + local_size + little_endian(header + 26, 2) + little_endian(header + 28, 2);
  return offset;
}

Result<std::uint64_t> Archive::open_raw(std::size_t index) {
  if (auto located = data_offset(index); !located) return std::unexpected(located.error());
  // Answers the uncompressed size once the data has been located.
  return entry(index).size;
}

Result<EntryReader> Archive::open_entry(std::size_t index) {
  const Entry& e = entry(index);
  if (e.is_encrypted()) return fail(unsupported_archive("Password required to decrypt file"));
  auto located = data_offset(index);
  if (!located) return std::unexpected(located.error());
  // Z_NO_COMPRESSION and Z_DEFLATED are 0 and 8, the same numbers as Zip's stored and deflate
  // methods.
  if (e.method != Z_NO_COMPRESSION && e.method != Z_DEFLATED)
    return fail(unsupported_archive("Compression method not supported"));
  if (e.has_aes_data) return fail("provided password is incorrect");
  return EntryReader(state_.get(), e, *located);
}

// position_ is the file offset of the next compressed byte, and remaining_ counts the compressed
// bytes still unread.
EntryReader::EntryReader(ArchiveState* archive, const Entry& entry, std::uint64_t data_offset)
    : archive_(archive),
      deflated_(entry.method == Z_DEFLATED),
      position_(data_offset),
      remaining_(entry.compressed_size),
      size_(entry.size),
      expected_crc_(entry.crc32) {
  if (deflated_) {
    // Resets the shared inflater so no state from a previous entry carries over; avail_in 0
    // discards its stale input.
    inflateReset(&archive_->inflater);
    archive_->inflater.avail_in = 0;
  }
}

Result<std::size_t> EntryReader::read(std::span<char> buffer) {
  // An empty buffer answers 0 before the CRC check, so that 0 does not signal the end.
  if (buffer.empty()) return 0;
  std::size_t produced = 0;
  std::optional<std::size_t> whole;
  // The whole-entry attempt runs only on the first read; on failure it leaves position_ untouched,
  // so streaming starts from the same offset.
  if (deflated_ && !whole_tried_) {
    whole_tried_ = true;
    whole = inflate_whole(buffer);
  }
  if (whole) {
    produced = *whole;
  } else if (deflated_) {
    auto inflated = inflate_into(buffer);
    if (!inflated) return inflated;
    produced = *inflated;
  } else {
    // Stored data: at most the buffer, read_step and the bytes left; once remaining_ is 0 this
    // yields 0 and the end.
    produced =
        static_cast<std::size_t>(std::min<std::uint64_t>(std::min(buffer.size(), read_step), remaining_));
    if (auto read = read_exact(archive_->fd, buffer.data(), produced, position_); !read)
      return std::unexpected(read.error());
    position_ += produced;
    remaining_ -= produced;
  }
  if (produced > 0) {
    crc_ = libdeflate_crc32(crc_, buffer.data(), produced);
    return produced;
  }
  // Producing nothing means the end, so the CRC accumulated over every byte handed out is
  // compared; each further call repeats the check.
  if (crc_ != expected_crc_) return fail("Invalid checksum");
  return 0;
}

// A small entry in one go: libdeflate inflates a whole stream about twice as
// fast as zlib. Whatever it cannot inflate cleanly within the recorded size
// takes the streaming way instead, which names the fault.
std::optional<std::size_t> EntryReader::inflate_whole(std::span<char> buffer) {
  // Only when the compressed data fits the input buffer and the whole uncompressed entry fits one
  // read.
  if (remaining_ > archive_->input.size() || size_ > std::min(buffer.size(), read_step)) return std::nullopt;
  const auto compressed = static_cast<std::size_t>(remaining_);
  if (!read_exact(archive_->fd, archive_->input.data(), compressed, position_)) return std::nullopt;
  std::size_t produced = 0;
  // Output is bounded by the recorded size; any failure leaves position_ and remaining_ as they
  // were for the streaming fallback.
  if (libdeflate_deflate_decompress(archive_->whole_inflater, archive_->input.data(), compressed,
                                    buffer.data(), static_cast<std::size_t>(size_),
                                    &produced) != LIBDEFLATE_SUCCESS)
    return std::nullopt;
  position_ += compressed;
  remaining_ = 0;
  // The next read then finds the stream ended, gets 0 from inflate_into and checks the CRC.
  stream_end_ = true;
  return produced;
}

Result<std::size_t> EntryReader::inflate_into(std::span<char> buffer) {
  z_stream& z = archive_->inflater;
  // Capped at read_step, which also keeps it within uInt.
  const auto capacity = static_cast<uInt>(std::min(buffer.size(), read_step));
  z.next_out = reinterpret_cast<Bytef*>(buffer.data());
  z.avail_out = capacity;
  while (z.avail_out > 0 && !stream_end_) {
    if (z.avail_in == 0) {
      // Input used up and none left in the file: either the data is done or the stream ended
      // early.
      if (remaining_ == 0) {
        if (z.avail_out < capacity) break;  // hand out what we have first
        return fail("incomplete deflate stream");
      }
      // Refills at most one input buffer's worth, never past the entry's compressed bytes.
      const auto chunk =
          static_cast<std::size_t>(std::min<std::uint64_t>(archive_->input.size(), remaining_));
      if (auto read = read_exact(archive_->fd, archive_->input.data(), chunk, position_); !read)
        return std::unexpected(read.error());
      position_ += chunk;
      remaining_ -= chunk;
      z.next_in = archive_->input.data();
      z.avail_in = static_cast<uInt>(chunk);
    }
    const int status = inflate(&z, Z_NO_FLUSH);
    // Z_STREAM_END ends the loop; later calls produce 0.
    if (status == Z_STREAM_END)
      stream_end_ = true;
    else if (status == Z_DATA_ERROR || status == Z_NEED_DICT)
      return fail("corrupt deflate stream");
    else if (status == Z_MEM_ERROR)
      internal_failure("zlib: out of memory");
  }
  // Bytes written by this call, 0 once the stream has ended.
  return capacity - z.avail_out;
}

}  // namespace karvo::zip
