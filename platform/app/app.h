#pragma once
// The application handle: what the launcher's logic reaches of the framework.
// It holds the state manager, the event emitter, the task runtime and the
// hooks through which the shell runs closures on the main thread, opens
// addresses with the desktop's programs and restarts the program. The headless
// core and its tests use it without any window.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/base/result.h"
#include "platform/tasks/runtime.h"

namespace karvo {

class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // State manager: one object per type, registered once, kept until the end.
  // Answers false (and drops `state`) when one of that type is registered.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(states_mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::move(state)).second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(states_mutex_);
    const auto found = states_.find(std::type_index(typeid(T)));
    return found == states_.end() ? nullptr : std::static_pointer_cast<T>(found->second);
  }

  tasks::Runtime& runtime() { return runtime_; }

  // Events. In-process listeners get every emitted event of their name; the
  // shell installs the page sink that hands events to subscribed pages.
  using Listener = std::function<void(std::string_view payload_json)>;
  using PageSink = std::function<Result<>(std::string_view event, const std::string& payload_json)>;
  int listen(std::string event, Listener listener);
  void unlisten(int id);
  void set_page_sink(PageSink sink);
  // Checks the name, delivers to pages and to listeners. The payload is JSON.
  Result<> emit(std::string_view event, const std::string& payload_json);

  // Main thread: queues `work` on the event loop. Fails when no loop takes work.
  using MainThreadDispatch = std::function<Result<>(std::function<void()> work)>;
  void set_main_thread_dispatch(MainThreadDispatch dispatch);
  Result<> run_on_main_thread(std::function<void()> work);

  // Opener: a folder or an address, with the desktop's default program,
  // started without waiting for it. Defaults to the GIO opener.
  using Open = std::function<Result<>(const std::string& target)>;
  void set_opener(Open open_path, Open open_url);
  Result<> open_path(const std::string& path);
  Result<> open_url(const std::string& url);

  // Restart: ends the event loop as at any exit and starts the program anew.
  // After an update, `handover` keeps the previous program until the new one
  // has shown its window. Its `watch` runs just before the exec, with the
  // arguments the program starts with, and answers an environment entry for
  // the new program ("NAME=value"); a watch that cannot begin counts as a
  // file that cannot start. When the file cannot be started, `put_back` runs
  // (it ends the watch and puts the previous program back in its place)
  // and, when it succeeds, the file is started once more.
  struct Handover {
    std::function<Result<std::string>(const std::vector<std::string>& args)> watch;
    std::function<Result<>()> put_back;
  };
  void set_restart(std::function<void(Handover)> restart);
  void restart(Handover handover = {});

 private:
  // Hooks are copied under the lock and called without it, so that a hook may set hooks itself.
  template <class Hook>
  Hook copy_of(const Hook& hook) {
    std::lock_guard lock(hooks_mutex_);
    return hook;
  }
  static Result<> open_with(const Open& open, const std::string& target);

  mutable std::mutex states_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  tasks::Runtime runtime_;

  std::mutex hooks_mutex_;
  struct Subscription {
    int id;
    std::string event;
    std::shared_ptr<Listener> listener;
  };
  std::vector<Subscription> listeners_;
  int next_listener_id_ = 1;
  PageSink page_sink_;
  MainThreadDispatch main_thread_;
  Open open_path_;
  Open open_url_;
  std::function<void(Handover)> restart_;
};

}  // namespace karvo
