// Whether the program runs from an AppImage file. The image's mount is any
// file system mounted at a folder of its own: /proc serves, with one of its
// files standing for the executable inside the image.
#include "platform/base/app_image.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace karvo {
namespace {

namespace fs = std::filesystem;

TEST(RunningAppImage, CountsOnlyWhenTheExecutableLiesInTheMountAtAppDir) {
  test::TempDir dir;
  const fs::path image = dir / "apps" / "Karvo_Store.AppImage";
  test::write_file(image, "image");
  fs::create_directory_symlink(dir / "apps", dir / "linked-apps");
  const fs::path own = dir / "own" / "karvo-store";  // a program that runs from a file of its own
  test::write_file(own, "program");
  const std::string inside = "/proc/version";

  const struct {
    const char* name;
    fs::path executable;
    std::optional<std::string> app_image;  // none: unset
    std::optional<std::string> app_dir;
    std::optional<fs::path> expected;
  } cases[] = {
      {"inside the image's mount", inside, image.native(), "/proc", image},
      {"named through a link", inside, (dir / "linked-apps/Karvo_Store.AppImage").native(), "/proc", image},
      {"APPIMAGE alone, inherited", own, image.native(), std::nullopt, std::nullopt},
      {"another application's mount, inherited", own, image.native(), "/proc", std::nullopt},
      {"APPDIR a plain folder that holds the executable", own, image.native(), (dir / "own").native(),
       std::nullopt},
      {"APPDIR the root folder", own, image.native(), "/", std::nullopt},
      {"APPIMAGE unset", inside, std::nullopt, "/proc", std::nullopt},
      {"APPIMAGE empty", inside, "", "/proc", std::nullopt},
      {"APPIMAGE missing", inside, (dir / "apps/Missing.AppImage").native(), "/proc", std::nullopt},
      {"APPIMAGE a folder", inside, (dir / "apps").native(), "/proc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = [](const std::optional<std::string>& value) {
      return value ? value->c_str() : nullptr;
    };
    EXPECT_EQ(running_app_image(c.executable, text(c.app_image), text(c.app_dir)), c.expected);
  }
}

}  // namespace
}  // namespace karvo
