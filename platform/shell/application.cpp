// The application object: toolkit start-up, the facilities, the setup hook,
// the event loop, restarts and the end of the process.
#include <glib-unix.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "config/settings.h"
#include "platform/base/app_image.h"
#include "platform/base/home.h"
#include "platform/base/open_file_limit.h"
#include "platform/base/os_error.h"
#include "platform/shell/internal.h"
#include "platform/shell/window_state.h"

namespace karvo::shell {
namespace {

constexpr const char* second_start_action = "second-start";

std::string identifier() {
  const Shell& shell = the_shell();
  return shell.context.identifier.empty() ? std::string(config::identifier) : shell.context.identifier;
}

std::string random_key() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) internal_failure("no random bytes for the command bridge's key: " + last_os_error());
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string key;
  for (unsigned char byte : bytes) {
    key += digits[byte >> 4];
    key += digits[byte & 15];
  }
  return key;
}

// The arguments the process was started with, as the kernel keeps them.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    const auto end = all.find('\0', start);
    args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

std::string working_folder() {
  char* folder = g_get_current_dir();
  std::string text = folder;
  g_free(folder);
  return text;
}

// On the running copy, once per second start.
void on_second_start(GSimpleAction*, GVariant* parameter, gpointer) {
  std::vector<std::string> args;
  std::string cwd;
  if (parameter && g_variant_is_of_type(parameter, G_VARIANT_TYPE("(aayay)"))) {
    GVariant* list = g_variant_get_child_value(parameter, 0);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      GVariant* arg = g_variant_get_child_value(list, i);
      args.emplace_back(g_variant_get_bytestring(arg));
      g_variant_unref(arg);
    }
    g_variant_unref(list);
    GVariant* folder = g_variant_get_child_value(parameter, 1);
    cwd = g_variant_get_bytestring(folder);
    g_variant_unref(folder);
  }
  Shell& shell = the_shell();
  if (shell.second_start) shell.second_start(shell.app, std::move(args), std::move(cwd));
}

// An activation by the desktop (the application started over the bus) is a
// second start like any other.
void on_activate(GApplication*, gpointer) {
  Shell& shell = the_shell();
  if (shell.second_start) shell.second_start(shell.app, {}, {});
}

// `with_identifier` false: an application unknown to the session bus.
GtkApplication* new_application(bool unique, bool with_identifier = true) {
  GtkApplication* application =
      gtk_application_new(with_identifier ? identifier().c_str() : nullptr,
                          unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), nullptr);
  GSimpleAction* action = g_simple_action_new(second_start_action, G_VARIANT_TYPE("(aayay)"));
  g_signal_connect(action, "activate", G_CALLBACK(on_second_start), nullptr);
  g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
  g_object_unref(action);
  return application;
}

void register_alone() {
  Shell& shell = the_shell();
  if (g_application_get_is_registered(G_APPLICATION(shell.application))) return;
  if (g_application_register(G_APPLICATION(shell.application), nullptr, nullptr)) return;
  // Even exporting on the bus failed: without an identifier the application
  // does not touch the bus at all, and that registration cannot fail.
  g_object_unref(shell.application);
  shell.application = new_application(false, false);
  if (!g_application_register(G_APPLICATION(shell.application), nullptr, nullptr))
    internal_failure("the application could not be registered");
}

std::string object_path_of(const std::string& id) {
  std::string path = "/" + id;
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

// A second copy: the arguments and the working folder go to the running copy.
Result<> hand_over(GtkApplication* application) {
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application));
  if (!bus) return fail("no connection to the session bus");
  const std::string id = identifier();
  const char* exported = g_application_get_dbus_object_path(G_APPLICATION(application));
  const std::string path = exported ? exported : object_path_of(id);

  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("aay"));
  for (const auto& arg : own_arguments())
    g_variant_builder_add_value(&args, g_variant_new_bytestring(arg.c_str()));
  GVariant* parameter = g_variant_new("(aay@ay)", &args, g_variant_new_bytestring(working_folder().c_str()));
  GVariantBuilder parameters;
  g_variant_builder_init(&parameters, G_VARIANT_TYPE("av"));
  g_variant_builder_add(&parameters, "v", parameter);
  GVariantBuilder platform_data;
  g_variant_builder_init(&platform_data, G_VARIANT_TYPE("a{sv}"));

  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, id.c_str(), path.c_str(), "org.gtk.Actions", "Activate",
      g_variant_new("(sava{sv})", second_start_action, &parameters, &platform_data), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) {
    std::string message = error ? error->message : "the call failed";
    g_clear_error(&error);
    return fail(message);
  }
  g_variant_unref(reply);
  return {};
}

bool name_has_owner(const std::string& name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

Result<> init_single_instance(App&) {
  Shell& shell = the_shell();
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(shell.application), nullptr, &error)) {
    std::string message = error ? error->message : "the registration failed";
    g_clear_error(&error);
    // A running copy that does not answer (GLib asks it for its actions
    // while registering) is a failed hand-over; anything else about the bus
    // is no reason not to run, so this copy runs alone.
    if (name_has_owner(identifier()))
      return fail("failed to forward arguments to the running instance: " + message);
    g_object_unref(shell.application);
    shell.application = new_application(false);
    register_alone();
    return {};
  }
  // No session bus: GLib runs the application on its own, as wanted.
  if (!g_application_get_is_remote(G_APPLICATION(shell.application))) return {};
  if (auto handed = hand_over(shell.application); !handed)
    return fail("failed to forward arguments to the running instance: " + handed.error());
  exit_process(0);
}

void request_restart(App::Handover handover) {
  Shell& shell = the_shell();
  shell.restart_requested = true;
  shell.restart_handover = std::move(handover);
  quit_event_loop();
}

// The file the program runs from: the AppImage file when it really runs from
// one, else its executable.
std::string own_program() {
  if (const auto app_image = running_app_image()) return app_image->native();
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return "/proc/self/exe";
  return std::string(path, static_cast<std::size_t>(length));
}

// The environment of the process, with `entry` added when it is not empty.
std::vector<char*> environment_with(std::string& entry) {
  std::vector<char*> environment;
  for (char** variable = environ; *variable; ++variable) environment.push_back(*variable);
  if (!entry.empty()) environment.push_back(entry.data());
  environment.push_back(nullptr);
  return environment;
}

[[noreturn]] void restart_program() {
  Shell& shell = the_shell();
  const std::string& program = shell.program_path;
  auto args = own_arguments();
  if (args.empty()) args.push_back(program);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  // The new copy starts with the limits this one was given, and records them
  // as its own.
  restore_open_file_limit();
  const App::Handover& handover = shell.restart_handover;
  std::string failure;
  std::string watch_entry;
  bool watched = true;
  if (handover.watch) {
    auto watch = handover.watch(args);
    if (watch) {
      watch_entry = std::move(*watch);
    } else {
      failure = watch.error();
      watched = false;
    }
  }
  if (watched) {
    const auto environment = environment_with(watch_entry);
    execve(program.c_str(), argv.data(), environment.data());
    failure = last_os_error();
  }
  // A new program that cannot start (made for another processor, say) must
  // not leave the user without one: the previous program goes back and
  // starts in its place.
  if (handover.put_back) {
    if (auto put_back = handover.put_back(); put_back) {
      execv(program.c_str(), argv.data());
      failure = last_os_error();
    } else {
      failure += "; " + put_back.error();
    }
  }
  std::fprintf(stderr, "error while running Karvo Store: failed to restart %s: %s\n", program.c_str(),
               failure.c_str());
  exit_process(1);
}

gboolean run_setup_hook(gpointer) {
  Shell& shell = the_shell();
  if (shell.setup_hook) {
    if (auto done = shell.setup_hook(shell.app); !done) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                   done.error().c_str());
      exit_process(1);
    }
  }
  return G_SOURCE_REMOVE;
}

// Every window goes as a closed one does: its state is taken, it is
// destroyed, and the last one to go ends the event loop.
gboolean on_end_signal(gpointer) {
  Shell& shell = the_shell();
  const auto windows = all_windows();
  if (windows.empty()) quit_event_loop();
  for (const auto& window : windows) {
    if (shell.window_state) shell.window_state->capture(window.label, window.window);
    gtk_widget_destroy(GTK_WIDGET(window.window));
  }
  return G_SOURCE_CONTINUE;
}

// A logout (SIGTERM, SIGHUP) or Ctrl+C in a terminal (SIGINT) ends the
// program as closing its windows does, so the exit path, and the window
// state it writes, is the same. A signal the launcher was started with
// ignored (SIGHUP under nohup) stays ignored, for the launcher and for what
// it starts: a handler would take the place of the ignore, and across exec a
// handler becomes the default action, not the ignore.
void end_on_signals() {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction given {};
    if (::sigaction(signal, nullptr, &given) == 0 && given.sa_handler == SIG_IGN) continue;
    g_unix_signal_add(signal, on_end_signal, nullptr);
  }
}

// The web view keeps its website data and cache in the application's own
// per-user folders, found by the same rule as the launcher's data folder.
// WebKit's own defaults would take a relative XDG_DATA_HOME or XDG_CACHE_HOME
// as it stands and write under whatever folder the program was started in;
// with no folder known, nothing is kept at all.
WebKitWebContext* new_web_context() {
  const auto data = desktop_folder("XDG_DATA_HOME", ".local/share");
  const auto cache = desktop_folder("XDG_CACHE_HOME", ".cache");
  WebKitWebsiteDataManager* manager = nullptr;
  if (data && cache) {
    const auto id = identifier();
    const auto data_folder = *data / id;
    // The HSTS list stays beside the other website data, where WebKit's
    // defaults put it.
    manager = webkit_website_data_manager_new("base-data-directory", data_folder.c_str(),
                                              "base-cache-directory", (*cache / id).c_str(),
                                              "hsts-cache-directory", data_folder.c_str(), nullptr);
  } else {
    manager = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

}  // namespace

WebKitUserContentManager* new_page_content() {
  Shell& shell = the_shell();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::vector<std::string> scripts{bridge_script(shell.bridge_key)};
  scripts.insert(scripts.end(), shell.page_scripts.begin(), shell.page_scripts.end());
  for (const auto& source : scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  return content;
}

Shell& the_shell() {
  static Shell* shell = new Shell;  // never destroyed, see Shell
  return *shell;
}

[[noreturn]] void exit_process(int status) {
  std::fflush(nullptr);
  _exit(status);
}

Builder::Builder() = default;

App& Builder::app() { return the_shell().app; }

Builder& Builder::single_instance(SecondStart on_second_start) {
  Shell& shell = the_shell();
  shell.single_instance = true;
  shell.second_start = std::move(on_second_start);
  shell.facilities.push_back(init_single_instance);
  return *this;
}

Builder& Builder::window_state(std::string file_name, WindowStateFlags flags) {
  the_shell().facilities.push_back([file_name = std::move(file_name), flags](App&) -> Result<> {
    Shell& shell = the_shell();
    const auto folder = config_folder(identifier());
    if (!folder) return fail("could not find the configuration folder");
    shell.window_state = std::make_unique<WindowStateStore>(*folder / file_name, flags);
    shell.window_state->load();
    return {};
  });
  return *this;
}

Builder& Builder::opener(std::function<void(App&)> install_hooks) {
  the_shell().facilities.push_back([install_hooks = std::move(install_hooks)](App& app) -> Result<> {
    install_hooks(app);
    the_shell().page_scripts.emplace_back(opener_link_script());
    return {};
  });
  return *this;
}

Builder& Builder::facility(std::function<Result<>(App&)> init) {
  the_shell().facilities.push_back(std::move(init));
  return *this;
}

Builder& Builder::setup(std::function<Result<>(App&)> hook) {
  the_shell().setup_hook = std::move(hook);
  return *this;
}

Builder& Builder::commands(std::function<bool(CommandCall)> handler) {
  the_shell().command_handler = std::move(handler);
  return *this;
}

Result<> Builder::build(config::AppContext context) {
  Shell& shell = the_shell();
  shell.context = std::move(context);
  // The program name is the window class, so the desktop matches windows to the application.
  g_set_prgname(identifier().c_str());

  GError* error = nullptr;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    std::fprintf(stderr, "Failed to initialize gtk backend!: %s\n", error ? error->message : "unknown error");
    exit_process(1);
  }

  end_on_signals();
  shell.program_path = own_program();
  shell.bridge_key = random_key();
  shell.application = new_application(shell.single_instance);
  shell.app.set_main_thread_dispatch(post_to_main_thread);
  shell.app.set_page_sink(deliver_event_to_pages);
  shell.app.set_restart([](App::Handover handover) {
    (void)post_to_main_thread([handover = std::move(handover)] { request_restart(handover); });
  });
  accept_main_thread_work(true);

  for (auto& init : shell.facilities)
    if (auto ready = init(shell.app); !ready) {
      accept_main_thread_work(false);
      return ready;
    }
  register_alone();

  shell.web_context = new_web_context();
  register_page_scheme(shell.web_context);
  register_command_bridge(shell.web_context);
  return {};
}

void Builder::run() {
  Shell& shell = the_shell();
  // The setup hook runs once, as soon as the loop turns.
  g_idle_add_full(G_PRIORITY_HIGH, run_setup_hook, nullptr, nullptr);
  gtk_main();
  accept_main_thread_work(false);

  if (shell.window_state) {
    // Windows still open (a restart) are taken as they are now.
    for (const auto& window : all_windows()) shell.window_state->capture(window.label, window.window);
    (void)shell.window_state->save();
  }
  if (shell.restart_requested) restart_program();
  exit_process(shell.exit_status);
}

}  // namespace karvo::shell
