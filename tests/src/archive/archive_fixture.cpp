/*
 * Implements the ArchiveTest helpers. The suite generates its hand-made archives once with a
 * Python script. request builds an install request from a URL, and unpack calls unpack_download
 * while logging every progress report. Two free helpers read a path's permission bits and
 * hex-encode a SHA-256 digest.
 */
#include "tests/src/archive/archive_fixture.h"

#include <openssl/evp.h>
#include <sys/stat.h>

namespace karvo::test {
namespace fs = std::filesystem;

void ArchiveTest::SetUpTestSuite() {
  fixtures_ = new TempDir;
  ASSERT_EQ(run_command("/usr/bin/python3 " KARVO_SOURCE_DIR "/tests/src/archive/make_fixtures.py " +
                        fixtures_->path().string()),
            0);
}

void ArchiveTest::TearDownTestSuite() {
  delete fixtures_;
  fixtures_ = nullptr;
}

InstallRequest ArchiveTest::request(std::string_view url) {
  auto parsed = url::Url::parse(url);
  EXPECT_TRUE(parsed) << url;
  // A URL that fails to parse records a test failure, and a default Url takes its place so the
  // request can still be built.
  return InstallRequest{"g", "the-game", "The Game", "1.0", parsed ? *parsed : url::Url{}, {}, {}, {}};
}

Result<InstalledGame> ArchiveTest::unpack(const fs::path& download, const InstallRequest& request,
                                          std::string_view digest) {
  // Each report is appended before on_report_ runs, so the callback can read it as reports_.back()
  // along with every earlier report.
  const PhaseReporter report = [this](JobPhase phase, std::uint64_t received, std::uint64_t total) {
    reports_.emplace_back(phase, received, total);
    if (on_report_) on_report_(reports_.back());
  };
  auto placed = unpack_download(games(), request, download, digest, cancel_, report);
  if (!placed) return fail(placed.error());
  return std::move(placed->game);
}

fs::path ArchiveTest::info_zip(const fs::path& tree, std::string_view options) {
  const fs::path out = work_ / (tree.filename().string() + ".zip");
  EXPECT_EQ(run_command("cd '" + tree.string() + "' && zip -q " + std::string(options) + " '" + out.string() +
                        "' ."),
            0);
  return out;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  // 0xFFFF lies outside the 07777 range, so a path that cannot be read never compares equal to a
  // real mode.
  if (::lstat(path.c_str(), &info) != 0) return 0xFFFF;
  return info.st_mode & 07777;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < size; ++i) {
    // The high nibble comes first, so each byte becomes two lower-case hex digits and a SHA-256
    // digest gives 64 characters.
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

}  // namespace karvo::test
