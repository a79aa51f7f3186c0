#pragma once
// Windows holding one web view each, known by their label.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app/app.h"
#include "platform/base/result.h"
#include "platform/url/url.h"

namespace karvo::shell {

struct WindowOptions {
  std::string label;
  // An absolute address, or the path of a built-in page ("index.html") when
  // `built_in_page` is set.
  std::string page;
  bool built_in_page = false;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  std::array<std::uint8_t, 4> background{255, 255, 255, 255};  // RGBA
  // The navigation hook: true lets a navigation of the window's page
  // proceed. It opens addresses that leave the window through `app`, which
  // the shell hands in (the shell also asks it with a stand-in app first, to
  // learn the decision without its side effect).
  std::function<bool(App& app, const url::Url& target)> navigation;
};

// Builds the window and starts loading its page. Main thread only.
Result<> open_window(App& app, WindowOptions options);

// A window found by its label. Its requests are posted to the main thread
// and answer whether they could be posted; the window may be gone by then,
// and then they do nothing.
class WindowRef {
 public:
  explicit WindowRef(std::string label) : label_(std::move(label)) {}
  Result<> unminimize() const;
  Result<> show() const;
  Result<> set_focus() const;

 private:
  std::string label_;
};

// The window with this label that carries a web view, from any thread.
std::optional<WindowRef> find_window(std::string_view label);

}  // namespace karvo::shell
