#include "platform/opener/opener.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include "platform/app/app.h"
#include "platform/base/open_file_limit.h"

namespace karvo::opener {
namespace {

// Runs in the desktop program's process between its fork and its exec. A
// group of its own, as games have: a Ctrl+C or a hang-up in the terminal the
// launcher was started from is no reason to end a browser or a file manager.
void set_up_desktop_program(gpointer) {
  (void)::setpgid(0, 0);
  restore_open_file_limit();
}

// The desktop's default program for an address: its scheme's handler, else
// the handler of what it names.
GAppInfo* default_program_for(const char* uri) {
  GAppInfo* program = nullptr;
  if (char* scheme = g_uri_parse_scheme(uri)) {
    if (*scheme) program = g_app_info_get_default_for_uri_scheme(scheme);
    g_free(scheme);
  }
  if (!program) {
    GFile* file = g_file_new_for_uri(uri);
    program = g_file_query_default_handler(file, nullptr, nullptr);
    g_object_unref(file);
  }
  return program;
}

Result<> launch_default_for_uri(const char* uri) {
  GError* error = nullptr;
  gboolean launched = false;
  // Started here rather than by GIO's default launch, which gives no way to
  // set up the new process: it must not inherit the launcher's raised limit
  // nor stay in its process group.
  GAppInfo* program = default_program_for(uri);
  if (program && G_IS_DESKTOP_APP_INFO(program)) {
    GList uris{const_cast<char*>(uri), nullptr, nullptr};
    launched = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(program), &uris, nullptr,
                                                         G_SPAWN_SEARCH_PATH, set_up_desktop_program, nullptr,
                                                         nullptr, nullptr, &error);
  } else {
    // No program found here: GIO's own way gives the desktop's text, and asks
    // the desktop portal inside a sandbox.
    launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  }
  if (program) g_object_unref(program);
  if (launched) return {};
  std::string message = error ? error->message : "Could not open the address";
  g_clear_error(&error);
  return fail(std::move(message));
}

}  // namespace

Result<> open_path(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  auto opened = launch_default_for_uri(uri);
  g_free(uri);
  g_object_unref(file);
  return opened;
}

Result<> open_url(const std::string& url) { return launch_default_for_uri(url.c_str()); }

void install(App& app) { app.set_opener(open_path, open_url); }

}  // namespace karvo::opener
