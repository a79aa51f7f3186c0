// Start-up: wires the launcher into the shell, builds the configuration on a
// thread of its own, and hands the main thread to the event loop. Also the
// setup hook and the window "main".
#include <pthread.h>

#include <cstdio>
#include <optional>
#include <variant>

#include "config/app_context.h"
#include "config/settings.h"
#include "platform/base/os_error.h"
#include "platform/opener/opener.h"
#include "platform/shell/shell.h"
#include "platform/shell/window.h"
#include "platform/update/start_report.h"
#include "src/app_update.h"
#include "src/commands.h"
#include "src/navigation.h"
#include "src/shared.h"
#include "src/store.h"

namespace karvo {

[[noreturn]] void run();
Result<> setup_app(App& app);
void focus_main_window(App& app, std::vector<std::string> args, std::string cwd);
void open_main_window(App& app, FirstPage first_page);

namespace {

constexpr std::size_t configuration_stack_size = 8 * 1024 * 1024;

struct ConfigurationJob {
  config::EmbeddedPageSet pages;
  std::optional<config::AppContext> context;
};

void* build_context_on_thread(void* data) {
  auto* job = static_cast<ConfigurationJob*>(data);
  job->context = config::build_app_context(std::move(job->pages));
  return nullptr;
}

// The configuration is built on a thread with a stack of 8 MiB, whatever the
// platform's default for new threads, and the main thread waits for it.
config::AppContext build_configuration() {
  ConfigurationJob job{config::embedded_page_set(), std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int error = pthread_attr_setstacksize(&attributes, configuration_stack_size);
  pthread_t thread{};
  if (error == 0) error = pthread_create(&thread, &attributes, build_context_on_thread, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", os_error_text(error).c_str());
    shell::exit_process(1);
  }
  pthread_join(thread, nullptr);
  if (!job.context) internal_failure("the configuration thread returned no configuration");
  return std::move(*job.context);
}

// The self-update facility registers itself here, in its turn after the
// opener; whether the program runs from an AppImage is read now, at start-up.
Result<> register_self_update(App& app) {
  register_update_facility(app, update_settings_from_config());
  return {};
}

}  // namespace

[[noreturn]] void run() {
  ignore_sigpipe();
  shell::Builder builder;
  builder.single_instance(focus_main_window)
      .window_state(".window-state.json")
      .opener(opener::install)
      .facility(register_self_update)
      .setup(setup_app)
      .commands(dispatch_command);
  if (auto built = builder.build(build_configuration()); !built) {
    std::fprintf(stderr, "error while running Karvo Store: %s\n", built.error().c_str());
    shell::exit_process(1);
  }
  builder.run();
}

Result<> setup_app(App& app) {
  const auto shared = setup_shared(app);
  if (!shared) return fail(shared.error());
  if (!*shared) {
    // Another copy runs on this data folder, one that the session bus could
    // not hand this start to (there is no bus, or that copy runs without one).
    std::fputs("Karvo Store is already running\n", stderr);
    shell::exit_process(0);
  }
  App* handle = &app;  // the app lives until the process ends
  app.runtime().spawn([handle] { probe_store(*handle, open_main_window); });
  // The update loop starts after the probe, not after it ends.
  app.runtime().spawn([handle] { update_check_loop(*handle); });
  return {};
}

void focus_main_window(App&, std::vector<std::string>, std::string) {
  const auto window = shell::find_window("main");
  if (!window) return;  // not built yet, or its building failed
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

void open_main_window(App& app, FirstPage first_page) {
  const bool local_dev = compute_local_dev();
  shell::WindowOptions options;
  options.label = "main";
  if (const auto* page = std::get_if<AppPage>(&first_page)) {
    options.page = page->path;
    options.built_in_page = true;
  } else {
    options.page = std::get<url::Url>(first_page).href();
  }
  options.title = "Karvo Store";
  options.width = 1280;
  options.height = 800;
  options.min_width = 1024;
  options.min_height = 640;
  options.background = {11, 10, 16, 255};
  options.navigation = [local_dev](App& opener, const url::Url& target) {
    return navigation_allowed(opener, target, local_dev);
  };
  if (auto opened = shell::open_window(app, std::move(options)); !opened) {
    std::fprintf(stderr, "could not open the window: %s\n", opened.error().c_str());
    return;
  }
  // After an update, the window up is what makes the new program the one
  // to keep.
  update::report_started();
}

}  // namespace karvo
