/*
 * Callers of OutwardOpener::open, on any thread, add addresses to the OutwardQueue under one
 * mutex, and the first call starts a detached worker. The worker's next() sleeps on the condition
 * variable until due() or a new add, then run() passes each address to open_.
 */
#include "platform/shell/outward_opener.h"

#include <thread>
#include <utility>

namespace karvo::shell {

void OutwardQueue::add(OutwardSource source, std::string address, Clock::time_point now) {
  Source& from = sources_[static_cast<std::size_t>(source)];
  // An address queues only when nothing already waits, the queue has room and the pace allows;
  // otherwise it takes the waiting place, so a flooding source keeps only its latest.
  if (!from.waiting && from.queued.size() < capacity && from.pace.spend(now))
    from.queued.push_back(std::move(address));
  else
    from.waiting = std::move(address);
}

std::optional<std::string> OutwardQueue::next(Clock::time_point now) {
  for (Source& source : sources_) {
    if (source.queued.empty()) continue;
    std::string address = std::move(source.queued.front());
    source.queued.pop_front();
    return address;
  }
  for (Source& source : sources_) {
    if (source.waiting && source.pace.spend(now)) return std::exchange(source.waiting, std::nullopt);
  }
  return std::nullopt;
}

std::optional<OutwardQueue::Clock::time_point> OutwardQueue::due() const {
  std::optional<Clock::time_point> first;
  for (const Source& source : sources_) {
    // Time point min() means a queued address can go now, so wait_until returns at once.
    if (!source.queued.empty()) return Clock::time_point::min();
    if (source.waiting && (!first || source.pace.next() < *first)) first = source.pace.next();
  }
  return first;
}

void OutwardOpener::open(OutwardSource source, std::string address) {
  std::lock_guard lock(mutex_);
  queue_.add(source, std::move(address), OutwardQueue::Clock::now());
  if (!worker_started_) {
    worker_started_ = true;
    std::thread([this] { run(); }).detach();  // lives as long as the process
  }
  ready_.notify_one();
}

std::string OutwardOpener::next() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (auto address = queue_.next(OutwardQueue::Clock::now())) return std::move(*address);
    if (const auto due = queue_.due())
      ready_.wait_until(lock, *due);
    else
      ready_.wait(lock);
  }
}

void OutwardOpener::run() {
  // open_ runs after next() has released the lock, so a slow program start never blocks open().
  for (;;) open_(next());
}

}  // namespace karvo::shell
