/*
 * Tests the zip reader on archives made by a Python script at suite start and on Entry values
 * built in memory. The fixture runs the script once into a temporary folder. It opens each archive
 * by file descriptor, and read_all pulls an entry through its reader in fixed-size chunks until a
 * zero-length read, so any error a read returns reaches the test. The entry-rule tests set fields
 * on a default Entry and check safe_path, unix_mode and is_dir without any file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/zip/zip.h"
#include "tests/support/temp_dir.h"

namespace karvo::zip {
namespace {

using namespace std::string_literals;

// The hand-made archives, written once for the whole suite.
class ZipReaderTest : public ::testing::Test {
 protected:
  // The script receives the folder path as its only argument and must exit with status zero.
  static void SetUpTestSuite() {
    fixtures_ = new test::TempDir;
    ASSERT_EQ(test::run_command("/usr/bin/python3 " KARVO_SOURCE_DIR "/tests/src/archive/make_fixtures.py " +
                                fixtures_->path().string()),
              0);
  }
  static void TearDownTestSuite() { delete fixtures_; }

  static Result<Archive> open(const std::string& name) {
    // O_CLOEXEC keeps the descriptor out of child processes, such as the script run by
    // run_command.
    const int fd = ::open((fixtures_->path() / name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("cannot open " + name);
    return Archive::open(fd);
  }

  // chunk sets the buffer size, so a small chunk forces many reads. The first read error is
  // returned in place of the content.
  static Result<std::string> read_all(Archive& archive, std::size_t index, std::size_t chunk) {
    auto reader = archive.open_entry(index);
    if (!reader) return std::unexpected(reader.error());
    std::string content, buffer(chunk, '\0');
    while (true) {
      auto n = reader->read(buffer);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return content;
      // Only the n bytes this read filled are appended. The rest of the buffer still holds bytes
      // from earlier reads.
      content.append(buffer, 0, *n);
    }
  }

  static inline test::TempDir* fixtures_ = nullptr;
};

// 4096 rounds of the 256 byte values give 1048576 bytes, which is the 1u << 20 size expected for
// entry 1 of zip64.zip.
std::string pattern_mib() {
  std::string data;
  for (int i = 0; i < 4096; ++i)
    for (int b = 0; b < 256; ++b) data.push_back(static_cast<char>(b));
  return data;
}

// A name is refused if it climbs above the folder at any step, is absolute, holds a NUL or is ".."
// alone. "a/b/../../../c" climbs three levels from depth two. Backslashes are plain characters
// here, so "x\..\..\y" is one name.
TEST(ZipEntryRules, SafePathKeepsNamesThatStayBelowTheFolder) {
  const struct {
    std::string name;
    bool safe;
  } cases[] = {
      {"a/b.txt", true},         {"a/../b.txt", true},   {"./a/./b", true},    {"a/..", true},
      {"x\\..\\..\\y", true},    {"dir/", true},         {"../evil", false},   {"a/../../evil", false},
      {"a/b/../../../c", false}, {"/etc/passwd", false}, {"safe\0/x"s, false}, {"..", false},
  };
  for (const auto& c : cases) {
    Entry entry;
    entry.name = c.name;
    const auto safe = entry.safe_path();
    EXPECT_EQ(safe.has_value(), c.safe) << c.name;
    if (safe) {
      // An accepted name comes back unchanged, not in a normal form.
      EXPECT_EQ(*safe, c.name);
    }
  }
}

// For system 3, the mode is the high 16 bits of the attributes, and zero attributes give no mode.
// For system 0, the DOS bits decide: 0x10 gives a directory, and 0x01 removes write permission and
// leaves bare permission bits. System 11 gives no mode.
TEST(ZipEntryRules, UnixModeFollowsTheSystemThatMadeTheEntry) {
  const struct {
    std::uint8_t system;
    std::uint32_t attributes;
    std::optional<std::uint32_t> mode;
  } cases[] = {
      {3, 0100755u << 16, 0100755},
      {3, 0120777u << 16, 0120777},
      {3, 0x10, 0},
      {3, 0, std::nullopt},
      {0, 0x20, 0100664},
      {0, 0x21, 0444},
      {0, 0x10, 0040775},
      {0, 0x11, 0555},
      {0, 0, std::nullopt},
      {11, 0100755u << 16, std::nullopt},
  };
  for (const auto& c : cases) {
    Entry entry;
    entry.made_by_system = c.system;
    entry.external_attributes = c.attributes;
    EXPECT_EQ(entry.unix_mode(), c.mode) << int(c.system) << " " << std::oct << c.attributes;
  }
}

TEST(ZipEntryRules, DirectoriesAreNamesEndingWithASeparator) {
  // A trailing backslash marks a directory just as a trailing slash does.
  for (auto [name, dir] : {std::pair{"a/", true}, {"a\\", true}, {"a", false}, {"a/b", false}}) {
    Entry entry;
    entry.name = name;
    EXPECT_EQ(entry.is_dir(), dir) << name;
  }
}

TEST_F(ZipReaderTest, NamesAreUtf8OnlyWhenFlaggedElseCodePage437) {
  auto archive = open("encodings.zip");
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(archive->size(), 2u);
  EXPECT_EQ(archive->entry(0).name, "caf\u00e9.txt");
  EXPECT_EQ(archive->entry(1).name, "\u00fcber.txt");

  auto nul = open("unsafe-nul.zip");
  ASSERT_TRUE(nul) << nul.error();
  // The name is kept whole, NUL included, instead of ending at the NUL.
  EXPECT_EQ(nul->entry(1).name, "safe\0/../../evil"s);
}

TEST_F(ZipReaderTest, ReadsZip64RecordsAndChecksDataInSmallPieces) {
  auto archive = open("zip64.zip");
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(archive->size(), 2u);
  EXPECT_EQ(archive->entry(1).size, 1u << 20);
  EXPECT_EQ(archive->open_raw(1), 1u << 20);
  EXPECT_EQ(read_all(*archive, 0, 4), "hello, archive\n");
  // Odd piece sizes cross every inflate and input-buffer boundary.
  EXPECT_EQ(read_all(*archive, 1, 1000), pattern_mib());
  // A chunk the size of the whole entry checks the same data arriving in one large read.
  EXPECT_EQ(read_all(*archive, 1, 1 << 20), pattern_mib());
}

TEST_F(ZipReaderTest, DataLongerThanRecordedIsReadInFullAndChecked) {
  auto archive = open("size-understated.zip");
  ASSERT_TRUE(archive) << archive.error();
  std::string expected;
  for (int i = 0; i < 1000; ++i) expected += "hello, archive\n";
  // The expected text is 1000 copies of a 15-byte line, 15000 bytes in all, although the entry
  // records less.
  EXPECT_EQ(read_all(*archive, 0, 1 << 20), expected);
}

TEST_F(ZipReaderTest, AnEndRecordInsideTheCommentDoesNotFoolTheReader) {
  auto archive = open("comment.zip");
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(archive->size(), 1u);
  EXPECT_EQ(read_all(*archive, 0, 64), "hello, archive\n");
}

TEST_F(ZipReaderTest, DamagedDataIsReportedAtTheEndOfTheEntry) {
  auto archive = open("crc-stored.zip");
  ASSERT_TRUE(archive) << archive.error();
  auto reader = archive->open_entry(1);
  ASSERT_TRUE(reader) << reader.error();
  std::string buffer(1 << 20, '\0');
  std::size_t delivered = 0;
  Result<std::size_t> read;
  while ((read = reader->read(buffer)) && *read > 0) delivered += *read;
  EXPECT_EQ(delivered, 1u << 20);  // every byte comes first
  // The checksum is only checked after the last byte, so delivered data is not known to be good
  // until the final read succeeds.
  EXPECT_EQ(read, Result<std::size_t>(fail("Invalid checksum")));
}

TEST_F(ZipReaderTest, OpenRefusesFilesThatAreNoArchive) {
  test::TempDir dir;
  test::write_file(dir / "junk", "PK\x03\x04 and then nothing of a zip");
  const int fd = ::open((dir / "junk").c_str(), O_RDONLY);
  // A file that begins with a local-header signature but has no end record is refused when it is
  // opened.
  EXPECT_EQ(Archive::open(fd).error(), "invalid Zip archive: Not a zip archive");
  EXPECT_EQ(open("truncated.zip").error(), "invalid Zip archive: Not a zip archive");
}

}  // namespace
}  // namespace karvo::zip
