// Whether the program runs from an AppImage file. The image's mount is any
// file system mounted at a folder of its own: /proc serves, with one of its
// files standing for the executable inside the image, and a mount list in
// which the entry for /proc says what is mounted there.
#include "platform/base/app_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "tests/support/temp_dir.h"

namespace karvo {
namespace {

namespace fs = std::filesystem;

// A mount list in which /proc is the mount of `type` from `source`, above
// the system's own mount of it.
std::string proc_mounted_from(const std::string& type, const std::string& source) {
  struct stat proc {};
  EXPECT_EQ(::stat("/proc", &proc), 0);
  // Mount lists name a device as "major:minor". Taking /proc's own device makes both entries
  // describe what is really mounted at /proc.
  const std::string device = std::to_string(major(proc.st_dev)) + ":" + std::to_string(minor(proc.st_dev));
  // The first line is the system's proc mount (id 22). The second (id 40, parent 22) is mounted
  // over it at /proc with the given type and source, so the later entry is the one that shows at
  // /proc.
  return "22 1 " + device + " / /proc rw,relatime shared:12 - proc proc rw\n" + "40 22 " + device +
         " / /proc ro,nosuid - " + type + " " + source + " ro\n";
}

TEST(RunningAppImage, CountsOnlyWhenTheMountAtAppDirIsTheImageAndHoldsTheExecutable) {
  test::TempDir dir;
  const fs::path image = dir / "apps" / "Karvo_Store.AppImage";
  test::write_file(image, "image");
  // A linked folder lets APPIMAGE name the same image by another path.
  fs::create_directory_symlink(dir / "apps", dir / "linked-apps");
  const fs::path other = dir / "apps" / "OtherTool";  // another application's program
  test::write_file(other, "other");
  // Linked.AppImage has an image's name but links to OtherTool, another program.
  fs::create_symlink(other, dir / "apps" / "Linked.AppImage");
  const fs::path own = dir / "own" / "karvo-store";  // a program that runs from a file of its own
  test::write_file(own, "program");
  // A file inside /proc stands for the executable inside the image's mount.
  const std::string inside = "/proc/version";
  const std::string image_mount = proc_mounted_from("tmpfs", image.native());
  // This is the form of the runtime's own mount: type "fuse." followed by the image's file name,
  // and the bare file name as the source.
  const std::string runtime_mount = proc_mounted_from("fuse.Karvo_Store.AppImage", "Karvo_Store.AppImage");

  const struct {
    const char* name;
    fs::path executable;
    // nullopt means the environment variable is unset.
    std::optional<std::string> app_image;  // none: unset
    std::optional<std::string> app_dir;
    std::string mounts;
    std::optional<fs::path> expected;
  } cases[] = {
      {"the mount's source is the image", inside, image.native(), "/proc", image_mount, image},
      {"the runtime's own mount of the image", inside, image.native(), "/proc", runtime_mount, image},
      {"named through a link", inside, (dir / "linked-apps/Karvo_Store.AppImage").native(), "/proc",
       image_mount, image},
      {"APPDIR a mount of something else that holds the executable", inside, image.native(), "/proc",
       proc_mounted_from("tmpfs", "tmpfs"), std::nullopt},
      {"APPDIR a partition or a bind mount", inside, image.native(), "/proc",
       proc_mounted_from("ext4", "/dev/sda2"), std::nullopt},
      {"APPIMAGE another file than the mount's source", inside, other.native(), "/proc", image_mount,
       std::nullopt},
      {"APPIMAGE a link to another program", inside, (dir / "apps/Linked.AppImage").native(), "/proc",
       runtime_mount, std::nullopt},
      {"a runtime's mount of another image", inside, image.native(), "/proc",
       proc_mounted_from("fuse.OtherTool.AppImage", "OtherTool.AppImage"), std::nullopt},
      {"the image's mount covered by another", inside, image.native(), "/proc",
       image_mount + proc_mounted_from("tmpfs", "tmpfs"), std::nullopt},
      {"no mount listed at APPDIR", inside, image.native(), "/proc", "", std::nullopt},
      {"APPIMAGE alone, inherited", own, image.native(), std::nullopt, image_mount, std::nullopt},
      {"another application's mount, inherited", own, image.native(), "/proc", image_mount, std::nullopt},
      {"APPDIR a plain folder that holds the executable", own, image.native(), (dir / "own").native(),
       image_mount, std::nullopt},
      {"APPDIR the root folder", own, image.native(), "/", image_mount, std::nullopt},
      {"APPIMAGE unset", inside, std::nullopt, "/proc", image_mount, std::nullopt},
      {"APPIMAGE empty", inside, "", "/proc", image_mount, std::nullopt},
      {"APPIMAGE missing", inside, (dir / "apps/Missing.AppImage").native(), "/proc", image_mount,
       std::nullopt},
      {"APPIMAGE a folder", inside, (dir / "apps").native(), "/proc", proc_mounted_from("tmpfs", "/tmp"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Turns an optional into a C string, or into a null pointer for an unset variable.
    const auto text = [](const std::optional<std::string>& value) {
      return value ? value->c_str() : nullptr;
    };
    // The expected path is always the image's own path, even when APPIMAGE names it through the
    // linked folder.
    EXPECT_EQ(running_app_image(c.executable, text(c.app_image), text(c.app_dir), c.mounts), c.expected);
  }
}

TEST(RunningAppImage, CountsTheImageMountedThroughALoopDevice) {
  test::TempDir dir;
  const fs::path image = dir / "Karvo_Store.AppImage";
  // 64 KiB of zeros gives losetup a file to attach.
  test::write_file(image, std::string(65536, '\0'));
  const fs::path device_name = dir / "device";
  // Attaching a loop device needs privileges the test run may lack, so the test skips when losetup
  // fails. Errors are discarded and the device name goes to a file.
  if (test::run_command("losetup -f --show " + image.native() + " > " + device_name.native() + " 2>/dev/null") != 0)
    GTEST_SKIP() << "no loop devices here";
  std::string device = test::read_file(device_name);
  // Strips the trailing newline from losetup's output, leaving only the device path.
  device.erase(device.find_last_not_of('\n') + 1);
  const fs::path other = dir / "Other.AppImage";
  test::write_file(other, "other");

  // A squashfs mount from the loop device that backs the image counts. The same mount does not
  // count when APPIMAGE names another file.
  EXPECT_EQ(running_app_image("/proc/version", image.c_str(), "/proc", proc_mounted_from("squashfs", device)),
            image);
  EXPECT_EQ(running_app_image("/proc/version", other.c_str(), "/proc", proc_mounted_from("squashfs", device)),
            std::nullopt);
  // Detaches the loop device that was attached above.
  EXPECT_EQ(test::run_command("losetup -d " + device), 0);
}

}  // namespace
}  // namespace karvo
