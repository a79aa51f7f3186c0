#pragma once
// The web-view shell: the application object on the desktop's toolkit, its
// facilities (single instance, window state, opener and any other the
// program registers), the setup hook, the command bridge and the event loop.
//
// Only what the launcher needs. No toolkit type crosses this header, so the
// program's logic stays free of GTK and WebKit.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "platform/app/app.h"
#include "platform/app/command.h"
#include "platform/base/result.h"

namespace karvo::shell {

// Called on the running copy once per second start, with that copy's
// arguments and working folder.
using SecondStart = std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;

// What the window-state facility saves and restores.
struct WindowStateFlags {
  bool size = true;
  bool position = true;
  bool maximized = true;
  bool visible = true;
  bool decorations = true;
  bool fullscreen = true;
};

class Builder {
 public:
  Builder();

  // The application handle that every callback, task and command receives.
  // It lives until the process ends.
  App& app();

  // Facilities, initialised in the order of registration when the
  // application is built.
  //
  // Single instance on the session bus: a second copy hands its arguments to
  // the first and ends with status 0 while the application is built. Without
  // a session bus every copy runs on its own.
  Builder& single_instance(SecondStart on_second_start);
  // Window state, kept in `file_name` in the per-user configuration folder of
  // the application: restored when a window is built, written at exit.
  Builder& window_state(std::string file_name, WindowStateFlags flags = {});
  // The opener: `install_hooks` makes the desktop's default programs the
  // app's opener; the facility's link script goes into every page.
  Builder& opener(std::function<void(App&)> install_hooks);
  // Any other facility: `init` runs in its turn while the application is built.
  Builder& facility(std::function<Result<>(App&)> init);

  // Runs once on the main thread when the event loop is ready; an error stops
  // the program with the setup-failure message.
  Builder& setup(std::function<Result<>(App&)> hook);
  // The handler of the pages' commands that passed the permission check.
  // False, with the call unanswered, when the name is no command of its own.
  Builder& commands(std::function<bool(CommandCall)> handler);

  // Sets up the toolkit, the event loop, the built-in page scheme and the
  // command bridge on the calling thread, which becomes the main thread, and
  // initialises the facilities. A display that cannot be opened stops the
  // process here; a second copy hands over and ends here.
  Result<> build(config::AppContext context);

  // Enters the event loop; the process ends with its exit status once the
  // last window has closed (or restarts, when the app asks for it).
  [[noreturn]] void run();
};

// Ends the process at once after flushing the standard streams. Detached
// worker threads may still be running, so no static destructor runs.
[[noreturn]] void exit_process(int status);

}  // namespace karvo::shell
