/*
 * Keeps the application's hooks and event listeners behind one mutex and hands them out by copy,
 * so each hook or listener runs without the lock and may itself set hooks, listen or unlisten.
 * Listeners are stored with increasing ids and shared pointers. `emit` takes a snapshot of the
 * page sink and the matching listeners, calls the sink first and then each listener, and returns
 * only the sink's result.
 */
#include "platform/app/app.h"

#include <algorithm>

#include "platform/base/os_error.h"

namespace karvo {
namespace {

// Event names: letters, digits and "-", "/", ":", "_".
bool valid_event_name(std::string_view name) {
  // Without this check `all_of` would accept the empty name.
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

}  // namespace

int App::listen(std::string event, Listener listener) {
  std::lock_guard lock(hooks_mutex_);
  // Ids start at 1 and are never reused, so unlistening a stale id removes nothing.
  const int id = next_listener_id_++;
  // Shared ownership lets an `emit` already under way keep calling a listener that is unlisten'd
  // meanwhile.
  listeners_.push_back({id, std::move(event), std::make_shared<Listener>(std::move(listener))});
  return id;
}

void App::unlisten(int id) {
  std::lock_guard lock(hooks_mutex_);
  std::erase_if(listeners_, [id](const Subscription& s) { return s.id == id; });
}

void App::set_page_sink(PageSink sink) {
  std::lock_guard lock(hooks_mutex_);
  page_sink_ = std::move(sink);
}

Result<> App::emit(std::string_view event, const std::string& payload_json) {
  if (!valid_event_name(event))
    return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  PageSink sink;
  std::vector<std::shared_ptr<Listener>> targets;
  {
    std::lock_guard lock(hooks_mutex_);
    sink = page_sink_;
    for (const auto& s : listeners_)
      if (s.event == event) targets.push_back(s.listener);
  }
  // Listeners run without the lock so that they may listen or unlisten.
  Result<> delivered;
  // A failing sink does not stop the in-process listeners; its result alone is returned.
  if (sink) delivered = sink(event, payload_json);
  for (const auto& listener : targets) (*listener)(payload_json);
  return delivered;
}

void App::set_main_thread_dispatch(MainThreadDispatch dispatch) {
  std::lock_guard lock(hooks_mutex_);
  main_thread_ = std::move(dispatch);
}

Result<> App::run_on_main_thread(std::function<void()> work) {
  // An empty dispatch means no event loop has registered one yet.
  const MainThreadDispatch dispatch = copy_of(main_thread_);
  if (!dispatch) return fail("the event loop is not running");
  return dispatch(std::move(work));
}

void App::set_opener(Open open_path, Open open_url) {
  std::lock_guard lock(hooks_mutex_);
  open_path_ = std::move(open_path);
  open_url_ = std::move(open_url);
}

Result<> App::open_with(const Open& open, const std::string& target) {
  // Failing without an opener, instead of calling an empty function, is why both open methods go
  // through here.
  if (!open) return fail("no opener is registered");
  return open(target);
}

Result<> App::open_path(const std::string& path) { return open_with(copy_of(open_path_), path); }

Result<> App::open_url(const std::string& url) { return open_with(copy_of(open_url_), url); }

void App::set_restart(std::function<void(Handover)> restart) {
  std::lock_guard lock(hooks_mutex_);
  restart_ = std::move(restart);
}

void App::restart(Handover handover) {
  const std::function<void(Handover)> restart = copy_of(restart_);
  if (!restart) internal_failure("restart requested without an application to restart");
  restart(std::move(handover));
}

}  // namespace karvo
