/*
 * Drives the change feed through noteProjectChanged and checks what snapshot, waitSnapshot and
 * recentChanges then report. Revisions count up from 1, one per noted change, and a caller passes
 * the last revision it has seen to learn which projects changed after it. A caller too far behind,
 * or ahead of the feed, is told to resync in full. The waiting tests run waitSnapshot as a
 * coroutine on an io thread while the test thread notes changes, and read the result through a
 * future.
 */
#include "changefeed.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using syncsrv::ChangeSnapshot;
using syncsrv::ProjectFilter;

// Gives a filter that holds names, in contrast to std::nullopt, which lets all projects through.
ProjectFilter filterOf(std::set<std::string> names) { return names; }

TEST(ChangeFeed, Snapshots) {
  auto feed = syncsrv::newChangeFeed();
  EXPECT_EQ(feed->snapshot(0, std::nullopt), (ChangeSnapshot{0, false, false, {}}));
  feed->noteProjectChanged("Alpha");
  feed->noteProjectChanged("Beta");
  EXPECT_EQ(feed->noteProjectChanged("Alpha"), 3u);
  struct Case {
    uint64_t since;
    ProjectFilter filter;
    ChangeSnapshot want;
  };
  // With the feed at revision 3 (Alpha, Beta, Alpha), since 2 leaves only change 3, so Alpha
  // alone. Since 3 is up to date. Since 4 or 10 is ahead of the feed, so the answer is a full
  // resync without changes, with or without a filter. Names come back sorted and once each.
  const Case cases[] = {
      {0, std::nullopt, {3, true, false, {"Alpha", "Beta"}}},
      {1, std::nullopt, {3, true, false, {"Alpha", "Beta"}}},
      {2, std::nullopt, {3, true, false, {"Alpha"}}},
      {3, std::nullopt, {3, false, false, {}}},
      {4, std::nullopt, {3, false, true, {}}},
      {10, std::nullopt, {3, false, true, {}}},
      {10, filterOf({"alpha"}), {3, false, true, {}}},
      {0, filterOf({"beta"}), {3, true, false, {"Beta"}}},
      {2, filterOf({"beta"}), {3, false, false, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    EXPECT_EQ(feed->snapshot(c.since, c.filter), c.want);
  }
}

TEST(ChangeFeed, RetentionAndFullResync) {
  auto feed = syncsrv::newChangeFeed();
  // Revision 905 is the one change to "alpha". Since 904 needs revisions 905 to 5000, which is
  // 4096 changes and still answerable, with "alpha" read from the oldest of them. Since 903 needs
  // 4097, one too many, and gets a full resync.
  for (int i = 1; i <= 5000; ++i) feed->noteProjectChanged(i == 905 ? "alpha" : "x");
  EXPECT_EQ(feed->snapshot(904, std::nullopt), (ChangeSnapshot{5000, true, false, {"alpha", "x"}}));
  EXPECT_EQ(feed->snapshot(903, std::nullopt), (ChangeSnapshot{5000, false, true, {}}));
  // Too far behind with a filter, the answer lists the filter's own names, sorted, even "beta",
  // which never changed.
  EXPECT_EQ(feed->snapshot(0, filterOf({"beta", "alpha"})), (ChangeSnapshot{5000, false, true, {"alpha", "beta"}}));
}

TEST(ChangeFeed, FilterMatchesTrimmedLowerCaseAndKeepsDistinctSpellings) {
  auto feed = syncsrv::newChangeFeed();
  feed->noteProjectChanged("Alpha");
  feed->noteProjectChanged("alpha");
  feed->noteProjectChanged(" ÄRGER ");
  EXPECT_EQ(feed->snapshot(0, filterOf({"alpha"})), (ChangeSnapshot{3, true, false, {"Alpha", "alpha"}}));
  // Lower-casing must cover letters beyond ASCII, and the project comes back with its blanks and
  // capitals intact.
  EXPECT_EQ(feed->snapshot(0, filterOf({"ärger"})), (ChangeSnapshot{3, true, false, {" ÄRGER "}}));
}

// Runs waitSnapshot on an io thread and gives its future.
struct Waiter {
  boost::asio::io_context ioc;
  std::thread thread;
  std::future<ChangeSnapshot> result;
  Waiter(syncsrv::changeFeed& feed, uint64_t since, std::chrono::nanoseconds wait, ProjectFilter filter) {
    // The coroutine is spawned before the thread starts, because run() returns at once when the
    // context has no work. The feed is held by reference and must outlive the Waiter.
    result = boost::asio::co_spawn(ioc, feed.waitSnapshot(since, wait, std::move(filter)), boost::asio::use_future);
    thread = std::thread([this] { ioc.run(); });
  }
  // run() ends only once the wait has ended, so the join blocks until a change or the deadline
  // comes.
  ~Waiter() { thread.join(); }
};

TEST(ChangeFeed, WaitEndsOnRelevantChangeOnly) {
  auto feed = syncsrv::newChangeFeed();
  Waiter w(*feed, 0, 10s, filterOf({"alpha"}));
  // Whether this lands before or after the coroutine starts, the result is the same: the filter
  // rejects Beta and the wait goes on.
  feed->noteProjectChanged("Beta");
  EXPECT_EQ(w.result.wait_for(100ms), std::future_status::timeout);
  feed->noteProjectChanged("Alpha");
  ASSERT_EQ(w.result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(w.result.get(), (ChangeSnapshot{2, true, false, {"Alpha"}}));
}

TEST(ChangeFeed, WaitReturnsAtDeadlineOrAtOnce) {
  auto feed = syncsrv::newChangeFeed();
  feed->noteProjectChanged("Alpha");
  {
    Waiter behind(*feed, 0, 10s, std::nullopt);  // already behind: no wait
    ASSERT_EQ(behind.result.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(behind.result.get().hasChanges);
  }
  // Since 1 is the current revision, so nothing is newer. A negative, zero or short wait ends with
  // an unchanged snapshot and no resync.
  for (auto wait : {std::chrono::nanoseconds(-5s), std::chrono::nanoseconds(0), std::chrono::nanoseconds(50ms)}) {
    Waiter w(*feed, 1, wait, std::nullopt);
    ASSERT_EQ(w.result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(w.result.get(), (ChangeSnapshot{1, false, false, {}}));
  }
}

TEST(ChangeFeed, OneChangeWakesManyWaiters) {
  // Waiters are woken a slice of 64 at a time: exactly one slice, one past it, several.
  for (int n : {64, 65, 200}) {
    SCOPED_TRACE(n);
    auto feed = syncsrv::newChangeFeed();
    boost::asio::io_context ioc;
    std::vector<std::future<ChangeSnapshot>> results;
    for (int i = 0; i < n; ++i)
      results.push_back(boost::asio::co_spawn(ioc, feed->waitSnapshot(0, 30s, std::nullopt), boost::asio::use_future));
    // Waiters started after the change would already be behind and return at once, without ever
    // being woken.
    ioc.poll();  // every waiter is armed before the change
    std::thread t([&] { ioc.run(); });
    feed->noteProjectChanged("Alpha");
    for (auto& r : results) {
      // 5s is well below the waiters' own 30s, so a missed wake shows as a timeout here and not as
      // a late answer.
      ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
      EXPECT_EQ(r.get().projects, std::vector<std::string>{"Alpha"});
    }
    t.join();
  }
}

// The latest changes for the operator, newest first, with their times.
TEST(ChangeFeed, RecentChangesAreTheNewestFirst) {
  auto feed = syncsrv::newChangeFeed(8);
  EXPECT_TRUE(feed->recentChanges(50).empty());
  for (int i = 0; i < 10; ++i) feed->noteProjectChanged("p" + std::to_string(i));
  const std::vector<syncsrv::changeEvent> got = feed->recentChanges(3);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    // Ten changes p0 to p9 take revisions 1 to 10, so index 0 is revision 10 with p9 and index 2
    // is revision 8 with p7.
    EXPECT_EQ(got[i].Revision, 10 - i);
    EXPECT_EQ(got[i].Project, "p" + std::to_string(9 - i));
    if (i > 0) {
      // Equal times are allowed, since two changes can fall on the same clock reading.
      EXPECT_LE(got[i].TimeNanos, got[i - 1].TimeNanos);
    }
    EXPECT_GT(got[i].TimeNanos, 0);
  }
  EXPECT_EQ(feed->recentChanges(50).size(), 8u);  // no more than the window holds
}

}  // namespace
