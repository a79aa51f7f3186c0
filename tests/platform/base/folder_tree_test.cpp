// Folder trees by descriptor: removal and measuring at any depth under a low
// open-file limit, never through a link, and a creation walk that stays below
// its folder and answers with the system calls' own texts, with openat2 and
// without it.
#include "platform/base/folder_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/os_error.h"
#include "tests/support/file_limit.h"
#include "tests/support/temp_dir.h"

namespace karvo::test {
namespace {

namespace fs = std::filesystem;

OwnedFd open_dir(const fs::path& path) {
  auto fd = open_folder_at(AT_FDCWD, path.c_str());
  EXPECT_TRUE(fd) << fd.error();
  return fd ? std::move(*fd) : OwnedFd();
}

void put(int dir, const char* name, std::string_view content) {
  auto fd = create_file_at(dir, name);
  ASSERT_TRUE(fd) << fd.error();
  ASSERT_EQ(::write(fd->get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
}

// A chain of `depth` folders "d" below `top`, far deeper than any path may be
// long. Each level holds a 3-byte file, a link to ".." and a link to
// `outside`. Built one level at a time, never holding more than two
// descriptors. Answers the bytes it holds.
std::uint64_t make_deep_tree(int top, int depth, const fs::path& outside) {
  OwnedFd current(::dup(top));
  std::uint64_t bytes = 0;
  for (int level = 0; level < depth; ++level) {
    put(current.get(), "f", "abc");
    EXPECT_EQ(::symlinkat("..", current.get(), "up"), 0);
    EXPECT_EQ(::symlinkat(outside.c_str(), current.get(), "out"), 0);
    bytes += 3 + 2 + outside.native().size();
    EXPECT_EQ(::mkdirat(current.get(), "d", 0777), 0);
    auto next = open_folder_at(current.get(), "d");
    if (!next) {
      ADD_FAILURE() << next.error();
      break;
    }
    current = std::move(*next);
  }
  return bytes;
}

// Makes every later openat2 call of this process fail with EPERM, as the
// seccomp filters of some container runtimes do with calls they do not know.
void refuse_openat2() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
  ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0);
}

// Runs `check` here, then again in a child process without openat2, where the
// walk one name at a time must keep every promise on its own.
void with_and_without_openat2(const std::function<void()>& check) {
  check();
  EXPECT_EXIT(
      {
        refuse_openat2();
        check();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

class FolderTree : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(outside);
    write_file(outside / "precious", "precious");
  }
  void expect_outside_untouched() {
    EXPECT_EQ(read_file(outside / "precious"), "precious");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), {}), 1);
  }

  TempDir dir;
  fs::path outside = dir / "outside";
};

TEST_F(FolderTree, MeasuresAndRemovesATreeDeeperThanAnyPathUnderALowLimit) {
  fs::create_directories(dir / "games" / "tree");
  OwnedFd games = open_dir(dir / "games");
  OwnedFd top = open_dir(dir / "games" / "tree");
  const std::uint64_t bytes = make_deep_tree(top.get(), 1500, outside);
  top.reset();

  const SoftFileLimit limit(64);
  EXPECT_EQ(tree_size_at(games.get(), "tree"), bytes);
  EXPECT_EQ(tree_size_at(AT_FDCWD, (dir / "games" / "tree").c_str()), bytes);
  auto removed = remove_tree_at(games.get(), "tree");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "games" / "tree")));
  expect_outside_untouched();
  // Gone is gone: a second removal is no error.
  EXPECT_TRUE(remove_tree_at(games.get(), "tree"));
}

TEST_F(FolderTree, RemovesLinksAsLinksAndNeverWhatTheyPointTo) {
  fs::create_directories(dir / "game" / "1.0" / "sub");
  fs::create_directory_symlink(outside, dir / "game" / "1.0" / "sub" / "to-folder");
  fs::create_symlink(outside / "precious", dir / "game" / "1.0" / "to-file");
  fs::create_directory_symlink(outside, dir / "game" / "link-version");

  OwnedFd game = open_dir(dir / "game");
  EXPECT_EQ(tree_size_at(game.get(), "link-version"), outside.native().size());
  ASSERT_TRUE(remove_tree_at(game.get(), "link-version"));
  ASSERT_TRUE(remove_tree_at(game.get(), "1.0"));
  EXPECT_TRUE(fs::is_empty(dir / "game"));
  expect_outside_untouched();
  // A path may start the walk; its last component is still never followed.
  fs::create_directory_symlink(outside, dir / "game" / "link");
  ASSERT_TRUE(remove_tree_at(AT_FDCWD, (dir / "game" / "link").c_str()));
  expect_outside_untouched();
}

TEST_F(FolderTree, TheCreationWalkStaysBelowItsFolderAndAnswersTheSystemsTexts) {
  struct Case {
    const char* what;
    std::vector<std::string> planted_files;  // made first, below the staging folder
    std::vector<std::string> planted_folders;
    std::vector<std::pair<std::string, std::string>> planted_links;  // name, target
    std::string folder;                                              // then this folder is opened
    std::string file;                                                // and this file created in it
    std::string error;                                               // empty: both succeed
    std::string held = "";                                           // a folder the maker opened before
  };
  const std::string out = outside.string();
  const std::vector<Case> cases = {
      {"a link as a parent component", {}, {}, {{"a", out}}, "a", "x", os_error_text(ENOTDIR)},
      {"a link deeper on the way", {}, {"a/b"}, {{"a/b/c", out}}, "a/b/c/d", "x", os_error_text(ENOTDIR)},
      {"a link to a folder inside", {}, {"real"}, {{"a", "real"}}, "a", "x", os_error_text(ENOTDIR)},
      {"a link where the file goes", {}, {"a"}, {{"a/x", out + "/new"}}, "a", "x", os_error_text(ELOOP)},
      {"a file, then a folder of that name", {"a"}, {}, {}, "a/b", "x", os_error_text(ENOTDIR)},
      {"a folder, then a file of that name", {}, {"a"}, {}, "", "a", os_error_text(EISDIR)},
      {"a climb out", {}, {}, {}, "a/../..", "x", os_error_text(EINVAL)},
      {"missing folders are made", {}, {}, {}, "a/./b//c", "x", ""},
      {"the top itself", {}, {}, {}, "", "x", ""},
      {"a link below the held folder",
       {},
       {"a/b"},
       {{"a/b/c", out}},
       "a/b/c/d",
       "x",
       os_error_text(ENOTDIR),
       "a/b"},
      {"a link beside the held folder",
       {},
       {"a/b/c"},
       {{"a/b/l", out}},
       "a/b/l/d",
       "x",
       os_error_text(ENOTDIR),
       "a/b/c"},
      {"a folder beside the held one is made", {}, {"a/b/c"}, {}, "a/b/d/e", "x", "", "a/b/c"},
  };
  with_and_without_openat2([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const fs::path staging = dir / ".staging";
      fs::remove_all(staging);
      fs::create_directories(staging);
      for (const auto& folder : c.planted_folders) fs::create_directories(staging / folder);
      for (const auto& file : c.planted_files) write_file(staging / file, "planted");
      for (const auto& [name, target] : c.planted_links) fs::create_symlink(target, staging / name);

      OwnedFd root = open_dir(staging);
      FolderMaker maker(root.get());
      if (!c.held.empty()) {
        ASSERT_TRUE(maker.open(c.held));
      }
      Result<OwnedFd> written = fail("no folder");
      if (auto folder = maker.open(c.folder)) {
        written = create_file_at(*folder, c.file.c_str());
      } else {
        written = fail(folder.error());
      }
      if (c.error.empty()) {
        ASSERT_TRUE(written) << written.error();
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(staging / c.folder / c.file)));
      } else {
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), c.error);
      }
      expect_outside_untouched();
    }
  });
}

TEST_F(FolderTree, TheCreationWalkReachesAnyDepthAndMovesBetweenFoldersUnderALowLimit) {
  with_and_without_openat2([&] {
    fs::create_directories(dir / "staging");
    OwnedFd root = open_dir(dir / "staging");
    FolderMaker maker(root.get());
    const SoftFileLimit limit(64);
    std::string deep;
    for (int level = 0; level < 1500; ++level) {
      deep += deep.empty() ? "a" : "/a";
      auto folder = maker.open(deep);
      ASSERT_TRUE(folder) << folder.error();
      put(*folder, "f", "x");
    }
    // Back up to the top, across to a sibling, down again, and up a level or two.
    const std::vector<std::string> visits = {"", "b/c", "a/a/b", deep, "b", "a/a/c", "a/a", "a/a/c/d/"};
    for (const std::string& path : visits) {
      auto folder = maker.open(path);
      ASSERT_TRUE(folder) << folder.error();
      put(*folder, "g", "yy");
    }
    for (const char* path : {"", "b/c", "a/a/b", "b", "a/a/c", "a/a", "a/a/c/d"})
      EXPECT_EQ(read_file(dir / "staging" / path / "g"), "yy") << path;
    EXPECT_EQ(tree_size_at(AT_FDCWD, (dir / "staging").c_str()), 1500u + visits.size() * 2u);
    EXPECT_TRUE(remove_tree_at(AT_FDCWD, (dir / "staging").c_str()));
  });
}

// Two branches that part below a shared trunk, together longer than any path
// may be, taken in turns with a new folder at the end of each: every file
// lands where it belongs, and a link or a file planted deep in a branch is
// refused with the same text as near the top.
TEST_F(FolderTree, TwoDeepBranchesTakenInTurnsUnderALowLimit) {
  const auto chain = [](char letter, int levels) {
    std::string path;
    for (int i = 0; i < levels; ++i) path += (path.empty() ? "" : "/") + std::string(200, letter);
    return path;
  };
  const std::string trunk = chain('t', 15);
  const std::string branches[] = {trunk + "/" + chain('a', 10), trunk + "/" + chain('b', 10)};
  ASSERT_GT(branches[0].size(), std::size_t{PATH_MAX});
  const std::string planted_in = trunk + "/" + chain('a', 8);  // past the first path's worth
  with_and_without_openat2([&] {
    fs::create_directories(dir / "staging");
    OwnedFd root = open_dir(dir / "staging");
    const SoftFileLimit limit(64);
    FolderMaker maker(root.get());
    constexpr int turns = 4;
    for (int turn = 0; turn < turns; ++turn) {
      for (const char* name : {"f", "g"}) {  // a new folder in each, then both again
        for (const std::string& branch : branches) {
          auto folder = maker.open(branch + "/n" + std::to_string(turn));
          ASSERT_TRUE(folder) << folder.error();
          put(*folder, name, branch.substr(branch.size() - 1));
        }
      }
    }
    FolderMaker reader(root.get());
    for (int turn = 0; turn < turns; ++turn) {
      for (const std::string& branch : branches) {
        auto folder = reader.open(branch + "/n" + std::to_string(turn));
        ASSERT_TRUE(folder) << folder.error();
        for (const char* name : {"f", "g"}) {
          char byte = 0;
          OwnedFd file(::openat(*folder, name, O_RDONLY | O_CLOEXEC));
          ASSERT_EQ(::read(file.get(), &byte, 1), 1);
          EXPECT_EQ(byte, branch.back());
        }
      }
    }
    EXPECT_EQ(tree_size_at(root.get(), std::string(200, 't').c_str()), 4u * turns);

    auto deep = reader.open(planted_in);
    ASSERT_TRUE(deep) << deep.error();
    ASSERT_EQ(::symlinkat(outside.c_str(), *deep, "out"), 0);
    ASSERT_EQ(::symlinkat("..", *deep, "up"), 0);
    put(*deep, "file", "x");
    for (const char* planted : {"out", "up", "file"}) {
      FolderMaker again(root.get());
      auto refused = again.open(planted_in + "/" + planted + "/" + chain('c', 10));
      ASSERT_FALSE(refused) << planted;
      EXPECT_EQ(refused.error(), os_error_text(ENOTDIR)) << planted;
    }
    expect_outside_untouched();
    EXPECT_TRUE(remove_tree_at(AT_FDCWD, (dir / "staging").c_str()));
  });
}

TEST_F(FolderTree, LinksThatLeadOutAreToldFromLinksThatStayInside) {
  const fs::path staging = dir / "staging";
  fs::create_directories(staging / "d" / "e");
  write_file(staging / "lib" / "x.so", "x");
  fs::create_symlink("..", staging / "d" / "l");               // the folder above: still inside
  fs::create_symlink("../lib/x.so", staging / "d" / "ok");     // inside
  fs::create_symlink("l/..", staging / "d" / "e" / "escape");  // "l" is missing here: leads nowhere
  fs::create_symlink("../l/..", staging / "d" / "e" / "out");  // through d/l, one above the top
  fs::create_symlink("missing/../..", staging / "dangling");   // the system stops at "missing"
  fs::create_symlink("loop", staging / "loop");                // a loop leads nowhere
  fs::create_symlink(outside, staging / "absolute");
  OwnedFd root = open_dir(staging);
  EXPECT_FALSE(leads_out_of(root.get(), "d/l"));
  EXPECT_FALSE(leads_out_of(root.get(), "d/ok"));
  EXPECT_FALSE(leads_out_of(root.get(), "d/e/escape"));
  EXPECT_TRUE(leads_out_of(root.get(), "d/e/out"));
  EXPECT_FALSE(leads_out_of(root.get(), "dangling"));
  EXPECT_FALSE(leads_out_of(root.get(), "loop"));
  EXPECT_TRUE(leads_out_of(root.get(), "absolute"));
  EXPECT_TRUE(leads_out_of(root.get(), ".."));
}

}  // namespace
}  // namespace karvo::test
