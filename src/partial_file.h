#pragma once
// The partial file of a download, written and hashed beside the download.
//
// The body arrives in pieces of about 16 KiB on the thread that receives it.
// Writing them to the file and hashing them there would make that thread pay
// for the page cache and SHA-256 on top of TLS, and a download would run
// slower than the network allows. So the pieces are copied into blocks of
// 256 KiB; one thread writes each block to the file (one call per block)
// while another hashes it, both in order. A block is filled again once both
// are done with it. Sixteen blocks at most: 4 MiB whatever the size of the
// download, and a receiver that gets ahead waits for a block. (Blocks much
// larger than the processor's caches made the writes several times slower.)
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/result.h"

namespace karvo {

class PartialFileWriter {
 public:
  // Creates `path` afresh (mode 0666 before the umask), never through a link
  // that stands there, and starts the writing and hashing threads.
  static Result<std::unique_ptr<PartialFileWriter>> create(const std::filesystem::path& path);
  // Stops the threads without writing what still waits, and closes the file.
  ~PartialFileWriter();
  PartialFileWriter(const PartialFileWriter&) = delete;
  PartialFileWriter& operator=(const PartialFileWriter&) = delete;

  // Takes a copy of `piece`. Fails with the operating system's text of the
  // first write that failed so far.
  Result<> add(std::span<const std::byte> piece);
  // Writes what is left, closes the file and answers the SHA-256 of every
  // byte written, as 64 lower-case hexadecimal digits.
  Result<std::string> finish();

 private:
  using Block = std::vector<std::byte>;
  static constexpr std::size_t block_size = 256 * 1024;
  static constexpr std::size_t ring_size = 16;

  explicit PartialFileWriter(int fd);
  void write_blocks();
  void hash_blocks();
  // The next block to process for a consumer whose count is `done`; none when
  // it should end.
  std::optional<std::uint64_t> next_block(const std::uint64_t& done);
  Result<> start_block();
  void hand_over_block();

  int fd_;
  std::array<Block, ring_size> ring_;  // block n lives in ring_[n % ring_size]
  bool filling_ = false;               // the receiver is filling block filled_

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t filled_ = 0;  // blocks handed over
  std::uint64_t written_blocks_ = 0;
  std::uint64_t hashed_blocks_ = 0;
  bool closing_ = false;   // nothing more will come: process the rest and end
  bool stopping_ = false;  // end now
  std::optional<std::string> error_;
  std::atomic<bool> failed_{false};

  std::string digest_;  // set by the hashing thread when it ends after closing_
  std::thread writer_;
  std::thread hasher_;
};

}  // namespace karvo
