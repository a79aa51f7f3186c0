/*
 * Tests PartialFileWriter, which is created on a path, fed pieces of bytes through add, and closed
 * by finish, which returns the SHA-256 hex digest of everything added. The tests check that the
 * file and its digest match the content for pieces of uneven sizes, that create empties a file
 * already there, that a failed write comes back as the system's error text, and that dropping an
 * unfinished writer neither hangs nor writes afterwards.
 */
#include "src/partial_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <random>

#include "tests/src/install/install_fixture.h"

namespace karvo::test {
namespace {

// Views a string's characters as bytes, the form add takes.
std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

TEST(PartialFileWriter, WritesAndHashesPiecesOfAnySizeInOrder) {
  TempDir dir;
  // Pieces of odd sizes that cross the 1 MiB blocks, 5.5 MiB in all.
  std::mt19937 random(7);
  std::string content(5 * 1024 * 1024 + 512 * 1024, '\0');
  for (auto& c : content) c = static_cast<char>(random());
  auto writer = PartialFileWriter::create(dir / "game.part");
  ASSERT_TRUE(writer) << writer.error();
  std::size_t at = 0;
  // Sizes go 1, 8, 57, 400 and so on (times 7, modulo 70001, plus one), so each piece is between 1
  // and 70001 bytes long and the pieces fall unevenly across the 1 MiB blocks.
  for (std::size_t size = 1; at < content.size(); size = size * 7 % 70001 + 1) {
    const std::size_t n = std::min(size, content.size() - at);
    ASSERT_TRUE((*writer)->add(bytes_of(std::string_view(content).substr(at, n))));
    at += n;
  }
  auto digest = (*writer)->finish();
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(*digest, sha256_of(content));
  EXPECT_EQ(read_file(dir / "game.part"), content);
}

TEST(PartialFileWriter, NothingWrittenIsTheEmptyInput) {
  TempDir dir;
  // This text is dropped: create starts the file empty, so finish gives the digest of zero bytes.
  write_file(dir / "game.part", "left over from an earlier download");
  auto writer = PartialFileWriter::create(dir / "game.part");
  ASSERT_TRUE(writer);
  EXPECT_EQ((*writer)->finish(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(std::filesystem::file_size(dir / "game.part"), 0u);
}

TEST(PartialFileWriter, AFailedWriteIsTheSystemsTextAndStopsTheDownload) {
  const std::string piece(64 * 1024, 'x');
  const std::string too_large = "File too large (os error 27)";
  TempDir dir;
  auto writer = PartialFileWriter::create(dir / "game.part");
  ASSERT_TRUE(writer) << writer.error();
  // Past the file-size limit a write fails with EFBIG once SIGXFSZ is ignored.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit lowered = saved;
  // The limit is 1 MiB, while 1000 pieces of 64 KiB come to about 62.5 MiB, so the loop is bound
  // to reach it.
  lowered.rlim_cur = 1024 * 1024;
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  // The failure shows at a later piece, or at the latest when finishing.
  Result<> added;
  for (int i = 0; i < 1000 && added; ++i) added = (*writer)->add(bytes_of(piece));
  if (added)
    EXPECT_EQ((*writer)->finish(), fail(too_large));
  else
    EXPECT_EQ(added, fail(too_large));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  // create makes no missing folders, so opening fails with the ENOENT text.
  EXPECT_EQ(PartialFileWriter::create(dir / "missing" / "game.part").error(),
            "No such file or directory (os error 2)");
}

TEST(PartialFileWriter, GoesAwayWithoutFinishingWhileBlocksWait) {
  TempDir dir;
  auto writer = PartialFileWriter::create(dir / "game.part");
  ASSERT_TRUE(writer);
  const std::string block(1024 * 1024, 'b');
  // Three full 1 MiB blocks are still pending when the writer is destroyed without finish.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*writer)->add(bytes_of(block)));
  writer->reset();  // must not hang or write after the file is closed
}

}  // namespace
}  // namespace karvo::test
