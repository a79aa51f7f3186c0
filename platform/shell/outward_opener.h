#pragma once
// The addresses that go to the desktop's programs, opened one after another
// on a thread of their own, in the order asked: starting a program takes long
// enough that the navigation decisions waiting behind it on the main thread
// would come too late, and WebKit drops a navigation whose decision comes
// after the page has navigated again.
//
// Each source of addresses keeps its own pace (see outward_pace.h) and its
// own place to wait: past its pace, or past what its queue holds, only its
// latest address waits, in the place of the one that waited before it, and
// opens when its pace allows. So what each source left for last always
// opens, and a frame that floods the window with addresses never holds back
// or pushes out what the page itself, or the user's click, leaves for.
#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/shell/outward_pace.h"

namespace karvo::shell {

enum class OutwardSource {
  // The top document's own departures: its links, the user's clicks on them,
  // its scripts. They go first.
  top_document,
  // Everything else: frames that send the top away, servers whose refused
  // redirects open. WebKit's decisions do not tell one frame from another.
  elsewhere,
};

// Which address opens next, and when; no thread of its own.
class OutwardQueue {
 public:
  using Clock = OutwardPace::Clock;
  static constexpr std::size_t capacity = 16;  // queued at once, per source

  void add(OutwardSource source, std::string address, Clock::time_point now);
  // The next address that may open at `now`: those queued first, the top
  // document's before the others, then those that waited for their pace.
  std::optional<std::string> next(Clock::time_point now);
  // When next() has one to give: at once while any is queued, else when the
  // first waiting one's pace allows; nothing while none waits.
  std::optional<Clock::time_point> due() const;

 private:
  struct Source {
    std::deque<std::string> queued;
    std::optional<std::string> waiting;
    OutwardPace pace;
  };
  std::array<Source, 2> sources_;
};

class OutwardOpener {
 public:
  // `open` starts the desktop's program for an address; it runs on the
  // opener's thread, and its failures are its own.
  explicit OutwardOpener(std::function<void(const std::string&)> open) : open_(std::move(open)) {}
  // Never destroyed while its thread runs: the opener lives as long as the
  // process.
  OutwardOpener(const OutwardOpener&) = delete;
  OutwardOpener& operator=(const OutwardOpener&) = delete;

  void open(OutwardSource source, std::string address);

 private:
  std::string next();
  void run();

  std::function<void(const std::string&)> open_;
  std::mutex mutex_;
  std::condition_variable ready_;
  OutwardQueue queue_;
  bool worker_started_ = false;
};

}  // namespace karvo::shell
