#include "platform/shell/departures.h"

#include <gtest/gtest.h>

#include <string>

namespace karvo::shell {
namespace {

using Decision = Departures::Decision;

// The orders in which a task's messages and the engine's decisions arrive.
TEST(Departures, OnlyTheDepartureThatStandsOpensOnceDecidedAndSettled) {
  {  // a click: the decision comes before the task ends
    Departures departures;
    departures.asked("http://a.test/");
    EXPECT_EQ(departures.decided("http://a.test/"), Decision::asked);
    EXPECT_TRUE(departures.settled("http://a.test/", 0));
  }
  {  // a scheduled navigation: the task ends first
    Departures departures;
    departures.asked("http://a.test/");
    EXPECT_FALSE(departures.settled("http://a.test/", 0));
    EXPECT_EQ(departures.decided("http://a.test/"), Decision::stands);
  }
  {  // the last one was cancelled by the page: the one before it stands
    Departures departures;
    departures.asked("http://a.test/");
    EXPECT_EQ(departures.decided("http://a.test/"), Decision::asked);
    departures.asked("http://b.test/");
    EXPECT_TRUE(departures.settled("http://a.test/", 1));
  }
  {  // all cancelled, or a settled address that was never asked
    Departures departures;
    departures.asked("http://a.test/");
    EXPECT_EQ(departures.decided("http://a.test/"), Decision::asked);
    EXPECT_FALSE(departures.settled(std::nullopt, 0));
    departures.asked("http://b.test/");
    EXPECT_EQ(departures.decided("http://b.test/"), Decision::asked);
    EXPECT_FALSE(departures.settled("http://c.test/", 0));
  }
}

TEST(Departures, DecisionsThatAreNotTheTopDocumentsOwnAreUnknown) {
  Departures departures;
  EXPECT_EQ(departures.decided("http://a.test/"), Decision::unknown);  // a frame's
  departures.asked("http://a.test/");
  departures.asked("http://b.test/");
  EXPECT_EQ(departures.decided("http://a.test/"), Decision::asked);
  EXPECT_EQ(departures.decided("http://b.test/"), Decision::asked);
  EXPECT_TRUE(departures.settled("http://b.test/", 0));
  // One decision per departure: a frame that goes to the same address later,
  // even at once, is a navigation of its own.
  EXPECT_EQ(departures.decided("http://b.test/"), Decision::unknown);
  departures.asked("http://c.test/");
  EXPECT_FALSE(departures.settled("http://c.test/", 0));  // its decision never came
  departures.asked("http://d.test/");
  EXPECT_EQ(departures.decided("http://d.test/"), Decision::asked);
  EXPECT_TRUE(departures.settled("http://d.test/", 0));
}

TEST(Departures, AFloodKeepsTheLatestDeparturesOnly) {
  Departures departures;
  departures.asked("http://first.test/");
  for (int n = 0; n < 10000; ++n) {
    const std::string address = "http://a.test/" + std::to_string(n);
    departures.asked(address);
    EXPECT_EQ(departures.decided(address), Decision::asked);
  }
  // The first one gave its place up: its late decision is any frame's.
  EXPECT_EQ(departures.decided("http://first.test/"), Decision::unknown);
  EXPECT_FALSE(departures.settled("http://a.test/0", 9999));  // beyond what is kept
  for (int n = 0; n < 3; ++n) departures.asked("http://b.test/" + std::to_string(n));
  EXPECT_FALSE(departures.settled("http://b.test/0", 2));
  EXPECT_EQ(departures.decided("http://b.test/0"), Decision::stands);
}

}  // namespace
}  // namespace karvo::shell
