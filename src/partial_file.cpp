/*
 * Streams a download into a freshly made file through a ring of blocks that two threads consume in
 * order. add copies pieces into the block at index filled_ and hands each full block over under
 * the mutex. When the slower consumer is a whole ring behind, add waits. The writer thread writes
 * each block to the file and the hasher feeds it to SHA-256; each asks next_block for work using
 * its own count, and every wait and change uses one mutex and one condition variable. finish hands
 * over the partial block and sets closing_ so both threads drain and end, then closes the file and
 * returns the hasher's digest; the destructor sets stopping_ instead, and the threads end without
 * processing what still waits.
 */
#include "src/partial_file.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/fd.h"
#include "platform/base/os_error.h"
#include "src/install.h"

namespace karvo {
namespace {

// Owns an OpenSSL digest context, released through Free; any failing step is an internal failure
// rather than an error result.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
      internal_failure("SHA-256 is not available");
  }
  void update(std::span<const std::byte> bytes) {
    if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1)
      internal_failure("SHA-256 update failed");
  }
  std::string finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) internal_failure("SHA-256 final failed");
    return hex_digest(std::span(digest, length));
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context_;
};

}  // namespace

Result<std::unique_ptr<PartialFileWriter>> PartialFileWriter::create(const std::filesystem::path& path) {
  // Made afresh: whatever an earlier run left at the name, a link above all,
  // goes as it is, and the download is never written through it.
  auto fd = create_fresh_file(path);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<PartialFileWriter>(new PartialFileWriter(fd->release()));
}

PartialFileWriter::PartialFileWriter(int fd) : fd_(fd) {
  try {
    writer_ = std::thread([this] { write_blocks(); });
    hasher_ = std::thread([this] { hash_blocks(); });
  } catch (const std::system_error& error) {
    internal_failure(std::string("could not start the download writer: ") + error.what());
  }
}

PartialFileWriter::~PartialFileWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (hasher_.joinable()) hasher_.join();
  // fd_ is -1 once finish has closed the file, so the file is not closed twice.
  if (fd_ >= 0) ::close(fd_);
}

Result<> PartialFileWriter::start_block() {
  std::unique_lock lock(mutex_);
  // Block filled_ reuses the slot of block filled_ - ring_size: both
  // consumers must be past it.
  changed_.wait(lock, [this] {
    // Example: with filled_ at 16 and the hasher still at 0, 16 is not below 16, so the receiver
    // waits until both consumers reach 1 and slot 0 is free; a write error also ends the wait.
    return filled_ - std::min(written_blocks_, hashed_blocks_) < ring_size || error_.has_value();
  });
  if (error_) return fail(*error_);
  Block& block = ring_[filled_ % ring_size];
  block.clear();
  block.reserve(block_size);
  filling_ = true;
  return {};
}

void PartialFileWriter::hand_over_block() {
  {
    std::lock_guard lock(mutex_);
    ++filled_;
  }
  filling_ = false;
  changed_.notify_all();
}

Result<> PartialFileWriter::add(std::span<const std::byte> piece) {
  // The atomic lets the common path skip the mutex; error_ itself is read under it.
  if (failed_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mutex_);
    return fail(*error_);
  }
  while (!piece.empty()) {
    if (!filling_)
      if (auto started = start_block(); !started) return started;
    // Only this thread touches the block being filled: the consumers read
    // blocks below filled_.
    Block& block = ring_[filled_ % ring_size];
    // Example: a 16 KiB piece with 250 KiB already in the block copies 6 KiB, hands the block
    // over, and puts the other 10 KiB in the next one.
    const std::size_t n = std::min(piece.size(), block_size - block.size());
    block.insert(block.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    piece = piece.subspan(n);
    if (block.size() == block_size) hand_over_block();
  }
  return {};
}

Result<std::string> PartialFileWriter::finish() {
  if (filling_) hand_over_block();
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  writer_.join();
  hasher_.join();
  if (error_) return fail(*error_);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail(last_os_error());
  return digest_;
}

std::optional<std::uint64_t> PartialFileWriter::next_block(const std::uint64_t& done) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return done < filled_ || closing_ || stopping_; });
  // After closing_, a consumer whose count equals filled_ has processed every block and gets none;
  // stopping_ ends it at once.
  if (stopping_ || done == filled_) return std::nullopt;
  return done;
}

void PartialFileWriter::write_blocks() {
  while (const auto n = next_block(written_blocks_)) {
    const Block& block = ring_[*n % ring_size];
    // On failure the writer records the text and ends; the flag and the wake-up let add and
    // start_block report it.
    if (auto written = write_all(fd_, block); !written) {
      {
        std::lock_guard lock(mutex_);
        error_ = written.error();
      }
      failed_.store(true, std::memory_order_release);
      changed_.notify_all();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      ++written_blocks_;
    }
    changed_.notify_all();
  }
}

void PartialFileWriter::hash_blocks() {
  Sha256 hash;
  while (const auto n = next_block(hashed_blocks_)) {
    hash.update(ring_[*n % ring_size]);
    {
      std::lock_guard lock(mutex_);
      ++hashed_blocks_;
    }
    changed_.notify_all();
  }
  // Also reached after stopping_; finish reads digest_ only after joining this thread.
  digest_ = hash.finish_hex();
}

}  // namespace karvo
