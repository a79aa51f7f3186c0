#pragma once
// The window-state facility: each window's size, position and state, kept by
// label in a JSON file in the application's per-user configuration folder.
#include <gtk/gtk.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/shell/shell.h"
#include "platform/shell/window_fit.h"

namespace karvo::shell {

struct SavedWindow {
  Box geometry;  // no size when none was saved
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
};

// $XDG_CONFIG_HOME when it is absolute, else ~/.config; joined with `identifier`.
std::optional<std::filesystem::path> config_folder(std::string_view identifier);

class WindowStateStore {
 public:
  WindowStateStore(std::filesystem::path file, WindowStateFlags flags);

  // Reads the file; a missing, unreadable or odd one leaves nothing to restore.
  void load();
  // Writes every known window's state through a fresh sibling renamed over
  // the file; the folder is created when missing.
  Result<> save() const;

  // Before the window is first shown: its saved size, position and state,
  // fitted to today's monitors and kept at `minimum` at least. Answers
  // whether the window should be shown.
  bool restore(const std::string& label, GtkWindow* window, Size minimum) const;
  // Follows the window so that its state can be written after it is gone.
  void track(const std::string& label, GtkWindow* window);
  // Takes the window's current state.
  void capture(const std::string& label, GtkWindow* window);

 private:
  std::filesystem::path file_;
  WindowStateFlags flags_;
  std::map<std::string, SavedWindow> windows_;
};

}  // namespace karvo::shell
