#include "platform/shell/outward_opener.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace karvo::shell {
namespace {

using namespace std::chrono_literals;
using Clock = OutwardQueue::Clock;

// Everything that may open at `now`, in order.
std::vector<std::string> drain(OutwardQueue& queue, Clock::time_point now) {
  std::vector<std::string> opened;
  while (auto address = queue.next(now)) opened.push_back(*address);
  return opened;
}

TEST(OutwardQueue, AFramesFloodNeverHoldsBackOrPushesOutThePagesOwn) {
  OutwardQueue queue;
  Clock::time_point now = Clock::now();
  // A frame floods: one address every 20 ms for 2 s, while the opener keeps
  // up with what may open. Its pace lets a burst and then one every interval
  // through, and its latest waits.
  std::vector<std::string> frame;
  for (int n = 0; n < 100; ++n, now += 20ms) {
    queue.add(OutwardSource::elsewhere, "frame/" + std::to_string(n), now);
    for (auto& address : drain(queue, now)) frame.push_back(address);
  }
  EXPECT_LE(frame.size(), OutwardPace::burst + 2s / OutwardPace::interval);
  ASSERT_TRUE(queue.due());
  // The user's click opens at once, ahead of the frame's waiting address,
  // and the frame's next one does not take its place.
  queue.add(OutwardSource::top_document, "click", now);
  queue.add(OutwardSource::elsewhere, "frame/100", now);
  EXPECT_EQ(queue.next(now), "click");
  // The frame's latest still opens when its pace allows, and nothing after it.
  now = *queue.due();
  EXPECT_EQ(drain(queue, now), std::vector<std::string>{"frame/100"});
  EXPECT_FALSE(queue.due());
}

TEST(OutwardQueue, EachSourceKeepsItsOwnPaceAndLatestAddress) {
  OutwardQueue queue;
  const Clock::time_point now = Clock::now();
  for (const auto source : {OutwardSource::top_document, OutwardSource::elsewhere}) {
    for (int n = 0; n < 20; ++n)
      queue.add(source, std::to_string(static_cast<int>(source)) + "/" + std::to_string(n), now);
  }
  const auto at_once = drain(queue, now);
  ASSERT_EQ(at_once.size(), 2 * OutwardPace::burst);
  EXPECT_EQ(at_once.front(), "0/0");
  EXPECT_EQ(at_once[OutwardPace::burst], "1/0");
  // Past the burst only the latest of each waits, and goes one interval on.
  EXPECT_EQ(queue.due(), now + OutwardPace::interval);
  EXPECT_EQ(drain(queue, now + OutwardPace::interval), (std::vector<std::string>{"0/19", "1/19"}));
  EXPECT_FALSE(queue.due());
}

TEST(OutwardOpener, OpensOnItsOwnThreadInTheOrderAsked) {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::string> opened;
  auto* opener = new OutwardOpener([&](const std::string& address) {
    std::lock_guard lock(mutex);
    opened.push_back(address);
    done.notify_one();
  });
  for (int n = 0; n < 3; ++n) opener->open(OutwardSource::top_document, "page/" + std::to_string(n));
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return opened.size() == 3; }));
  EXPECT_EQ(opened, (std::vector<std::string>{"page/0", "page/1", "page/2"}));
}

}  // namespace
}  // namespace karvo::shell
