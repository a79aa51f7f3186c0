#include "platform/opener/opener.h"

#include <gio/gio.h>

#include "platform/app/app.h"

namespace karvo::opener {
namespace {

Result<> launch_default_for_uri(const char* uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri, nullptr, &error)) return {};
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
