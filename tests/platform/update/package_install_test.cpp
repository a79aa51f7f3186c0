// Putting an update package in place of the launcher's file: real files in a
// temporary folder, archives made with tar and zip, and mount namespaces for
// read-only and foreign file systems.
#include "platform/update/package_install.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "tests/platform/update/update_fixtures.h"
#include "tests/support/temp_dir.h"

namespace karvo::update {
namespace {

namespace fs = std::filesystem;
using test::elf_image;
using test::kOldProgram;
using test::mode_of;
using test::read_file;
using test::run_command;
using test::write_file;

class PackageInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(target, kOldProgram);
    fs::permissions(target, fs::perms(0750));
  }

  // Only the target (and what a test put there itself) is left in the folder.
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(app_dir)) {
      if (entry.path() != target) names.push_back(entry.path().filename());
    }
    return names;
  }
  void expect_old_program_intact() {
    EXPECT_EQ(read_file(target), kOldProgram);
    EXPECT_EQ(mode_of(target), 0750u);
    EXPECT_EQ(run_command(target.string() + " >/dev/null"), 0);
    EXPECT_TRUE(leftovers().empty());
  }
  // A gzip tar made by tar from the files given (name → content).
  std::string gzip_tar(const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path src = dir / "tar-src";
    std::string names;
    for (const auto& [name, content] : files) {
      write_file(src / name, content);
      names += " '" + name + "'";
    }
    EXPECT_EQ(run_command("cd " + src.string() + " && tar czf ../package.tar.gz" + names), 0);
    return read_file(dir / "package.tar.gz");
  }

  test::TempDir dir;
  fs::path app_dir = dir / "app";
  fs::path target = app_dir / "Karvo_Store.AppImage";
};

TEST_F(PackageInstall, ImageReplacesTheFileAndKeepsThePreviousOneUntilTheNextStart) {
  // Beside the program: what is not an installation's own stays.
  fs::create_directories(dir / "elsewhere");
  write_file(dir / "elsewhere/file", "mine");
  fs::create_directory_symlink(dir / "elsewhere", app_dir / ".karvo-update-linked");
  fs::create_directories(app_dir / "games");

  const std::string image = elf_image(53, 'x');
  std::optional<KeptProgram> kept;
  {
    auto installed = install_package(target, image);
    ASSERT_TRUE(installed) << installed.error();
    kept.emplace(std::move(*installed));
  }
  EXPECT_EQ(read_file(target), image);
  EXPECT_EQ(mode_of(target), 0750u);
  EXPECT_EQ(read_file(kept->path()), kOldProgram);
  EXPECT_EQ(kept->path().parent_path().parent_path(), app_dir);
  EXPECT_EQ(leftovers().size(), 3u);

  // A start while the installation still holds its folder leaves it.
  remove_kept_programs(target);
  EXPECT_EQ(read_file(kept->path()), kOldProgram);
  kept.reset();
  remove_kept_programs(target);
  std::vector<std::string> left = leftovers();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".karvo-update-linked", "games"}));
  EXPECT_EQ(read_file(dir / "elsewhere/file"), "mine");
  EXPECT_EQ(read_file(target), image);
}

TEST_F(PackageInstall, StartRemovesOnlyTheFoldersThatAnInstallationMade) {
  // What an installation leaves: a folder of 0700 holding its own file.
  const auto made = [&](const std::string& name, mode_t mode, std::vector<std::string> files) {
    const fs::path folder = app_dir / name;
    fs::create_directories(folder);
    for (const auto& file : files) write_file(folder / file, kOldProgram);
    fs::permissions(folder, fs::perms(mode));
    return folder;
  };
  made(".karvo-update-a1B2c3", 0700, {"current_app.AppImage"});
  made(".karvo-update-x9Y8z7", 0700, {"current_app.AppImage", "new_app.AppImage"});
  made(".karvo-update-empty0", 0700, {});
  // The user's own folders that bear such a name stay, with what they hold.
  made(".karvo-update-photos", 0700, {"beach.jpg"});
  made(".karvo-update-mixed0", 0700, {"current_app.AppImage", "beach.jpg"});
  made(".karvo-update-opened", 0755, {"current_app.AppImage"});
  const fs::path nested = made(".karvo-update-nested", 0700, {});
  fs::permissions(nested, fs::perms(0755));
  made(".karvo-update-nested/current_app.AppImage", 0700, {"beach.jpg"});
  fs::permissions(nested, fs::perms(0700));
  const fs::path foreign = made(".karvo-update-theirs", 0700, {"current_app.AppImage"});
  ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);

  remove_kept_programs(target);
  std::vector<std::string> left = leftovers();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".karvo-update-mixed0", ".karvo-update-nested", ".karvo-update-opened",
                                            ".karvo-update-photos", ".karvo-update-theirs"}));
  EXPECT_EQ(read_file(app_dir / ".karvo-update-photos/beach.jpg"), kOldProgram);
  EXPECT_EQ(read_file(app_dir / ".karvo-update-mixed0/current_app.AppImage"), kOldProgram);
  EXPECT_EQ(read_file(app_dir / ".karvo-update-nested/current_app.AppImage/beach.jpg"), kOldProgram);
}

// Where the file system cannot swap two names (FUSE disks), and where it has
// no hard links either: ended at any moment, the target holds a whole
// program, and a finished installation keeps the previous one.
TEST_F(PackageInstall, WithoutASwapTheTargetAlwaysHoldsAWholeProgram) {
  const std::string image = elf_image(100000, 'f');
  const struct {
    const char* name;
    bool cannot_link;
  } cases[] = {{"hard links", false}, {"copies", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ended as a crash would, right after the previous program was kept.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      package_install_hooks = {[](InstallStep) { ::raise(SIGKILL); }, true, c.cannot_link};
      (void)install_package(target, image);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(read_file(target), kOldProgram);
    EXPECT_EQ(mode_of(target), 0750u);
    remove_kept_programs(target);
    expect_old_program_intact();

    package_install_hooks = {nullptr, true, c.cannot_link};
    {
      const auto installed = install_package(target, image);
      package_install_hooks = {};
      ASSERT_TRUE(installed) << installed.error();
      EXPECT_EQ(read_file(target), image);
      EXPECT_EQ(mode_of(target), 0750u);
      EXPECT_EQ(read_file(installed->path()), kOldProgram);
      EXPECT_EQ(mode_of(installed->path()), 0750u);
      ASSERT_TRUE(installed->put_back());
    }
    remove_kept_programs(target);
    expect_old_program_intact();
  }
}

TEST_F(PackageInstall, GzipTarGivesItsFirstAppImageEntry) {
  const std::string first = elf_image(4096, 'a');
  const std::string package = gzip_tar({{"README", "read me"},
                                        {"dir.AppImage.txt", "not it"},
                                        {"bin/First.AppImage", first},
                                        {"Second.AppImage", elf_image(100, 'b')}});
  ASSERT_EQ(package_form(package), PackageForm::GzipTar);
  const auto installed = install_package(target, package);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(target), first);
  EXPECT_EQ(mode_of(target), 0750u);
  EXPECT_EQ(read_file(installed->path()), kOldProgram);
}

TEST_F(PackageInstall, RefusedPackagesLeaveTheOldFileAsItWas) {
  write_file(dir / "zip-src/Karvo.AppImage", elf_image(100, 'z'));
  ASSERT_EQ(run_command("cd " + (dir / "zip-src").string() + " && zip -q ../package.zip Karvo.AppImage"), 0);
  const std::string tar_without_app_image =
      gzip_tar({{"README", "read me"}, {"Karvo.appimage", elf_image(80, 'c')}});
  const std::string good_tar = gzip_tar({{"Karvo.AppImage", elf_image(200000, 'd')}});

  struct {
    const char* name;
    std::string package;
    std::string error;
  } cases[] = {
      {"52-byte ELF", elf_image(52, 'x'), "invalid updater binary format"},
      {"ZIP", read_file(dir / "package.zip"), "invalid updater binary format"},
      {"HTML page", "<!doctype html><html><body>Not Found</body></html>", "invalid updater binary format"},
      {"empty", "", "invalid updater binary format"},
      {"tar without AppImage", tar_without_app_image,
       "binary for the current target not found in the archive"},
      {"truncated gzip tar", good_tar.substr(0, good_tar.size() / 2), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto installed = install_package(target, c.package);
    ASSERT_FALSE(installed);
    if (!c.error.empty()) {
      EXPECT_EQ(installed.error(), c.error);
    } else {
      EXPECT_FALSE(installed.error().empty());
    }
    expect_old_program_intact();
  }
}

TEST_F(PackageInstall, MissingTargetGivesTheSystemText) {
  fs::remove(target);
  const auto installed = install_package(target, elf_image(60, 'x'));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "No such file or directory (os error 2)");
}

// Read-only and foreign file systems need a private mount namespace; the
// install then runs in a helper process inside it.
class PackageInstallMounts : public PackageInstall {
 protected:
  void SetUp() override {
    PackageInstall::SetUp();
    if (run_command("unshare --mount true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespaces here";
    write_file(dir / "package", elf_image(4096, 'n'));
  }
  // `runner` goes before the helper's command line.
  std::string install_in_namespace(const std::string& mounts, const std::string& runner = "") {
    const std::string helper =
        (fs::read_symlink("/proc/self/exe").parent_path() / "update_install_helper").string();
    const std::string script = "mount --make-rprivate / && " + mounts + " && " + runner + helper + " '" +
                               target.string() + "' '" + (dir / "package").string() + "' > '" +
                               (dir / "out").string() + "'";
    EXPECT_EQ(run_command("unshare --mount sh -c \"" + script + "\""), 0);
    std::string out = read_file(dir / "out");
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

TEST_F(PackageInstallMounts, ReadOnlyFolderIsRefusedAndTheOldFileStays) {
  // A read-only bind mount of the app's own folder.
  const std::string app = app_dir.string();
  EXPECT_EQ(install_in_namespace("mount --bind " + app + " " + app + " && mount -o remount,bind,ro " + app),
            "Read-only file system (os error 30)");
  expect_old_program_intact();
}

TEST_F(PackageInstallMounts, FolderWithoutWritePermissionIsRefusedAndTheOldFileStays) {
  // The folder is the user's but not writable; the helper runs without the
  // capabilities with which root passes over permission bits.
  fs::permissions(app_dir, fs::perms(0555));
  EXPECT_EQ(install_in_namespace("true", "setpriv --bounding-set -dac_override,-dac_read_search "),
            "Permission denied (os error 13)");
  fs::permissions(app_dir, fs::perms(0755));
  expect_old_program_intact();
}

TEST_F(PackageInstallMounts, TargetOnAnotherFileSystemIsRefusedAndTheOldFileStays) {
  // The program file is a mount of its own (a file from a tmpfs bound over
  // it): nothing beside it is on its file system.
  const std::string tmpfs = (dir / "tmpfs").string();
  const std::string script = "mkdir -p " + tmpfs + " && mount -t tmpfs none " + tmpfs + " && cp -p " +
                             target.string() + " " + tmpfs + "/program && mount --bind " + tmpfs +
                             "/program " + target.string();
  EXPECT_EQ(install_in_namespace(script), "temp directory is not on the same mount point as the app");
  expect_old_program_intact();
}

}  // namespace
}  // namespace karvo::update
