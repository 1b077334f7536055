#include "platform/service.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

#ifdef SYNCSRV_HAVE_SYSTEMD
constexpr bool kWithSystemd = true;
#else
constexpr bool kWithSystemd = false;
#endif

// Environment variables set (nullopt: removed) for one scope, then put back.
class ScopedEnv {
 public:
  using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;
  explicit ScopedEnv(const Vars& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      testsupport::SetEnv(name, *value);
    } else {
      testsupport::UnsetEnv(name);
    }
  }
  Vars saved_;
};

// Every report is one datagram at the socket NOTIFY_SOCKET names, and the
// variable stays for the reports that follow.
TEST(Service, ReportsReachTheNotifySocket) {
  if (!kWithSystemd) GTEST_SKIP() << "built without libsystemd: reports are no-ops";
  testsupport::TempDir dir;
  testsupport::NotifySocket manager(dir.path() / "notify");
  ScopedEnv env({{"NOTIFY_SOCKET", manager.path()}});
  struct Case {
    const char* name;
    std::function<void()> report;
    std::string want;
  };
  const Case cases[] = {
      {"ready", platform::NotifyReady, "READY=1"},
      {"stopping", platform::NotifyStopping, "STOPPING=1"},
      {"watchdog", platform::NotifyWatchdog, "WATCHDOG=1"},
      {"status", [] { platform::NotifyStatus("listen failed: bind: address already in use"); },
       "STATUS=listen failed: bind: address already in use"},
      // A line break would start a second assignment: the text cannot declare readiness.
      {"status stays one assignment", [] { platform::NotifyStatus("bad\nREADY=1"); }, "STATUS=bad READY=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.report();
    EXPECT_EQ(manager.receive(5s), c.want);
    EXPECT_EQ(manager.receive(0ms), std::nullopt) << "one datagram per report";
  }
  ASSERT_NE(std::getenv("NOTIFY_SOCKET"), nullptr);
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), manager.path());
}

// Without a manager every report is dropped quietly.
TEST(Service, ReportsWithoutManagerDoNothing) {
  ScopedEnv env({{"NOTIFY_SOCKET", std::nullopt}, {"WATCHDOG_USEC", std::nullopt}, {"WATCHDOG_PID", std::nullopt}});
  platform::NotifyReady();
  platform::NotifyStatus("nobody listens");
  platform::NotifyWatchdog();
  platform::NotifyStopping();
  EXPECT_EQ(platform::WatchdogInterval(), std::nullopt);
}

// The watchdog applies to this process only when the manager set an interval
// and, if it named a process, named this one.
TEST(Service, WatchdogIntervalFromTheEnvironment) {
  if (!kWithSystemd) GTEST_SKIP() << "built without libsystemd: there is no watchdog";
  const std::string self = std::to_string(::getpid());
  const std::string other = std::to_string(::getpid() + 1);  // any process but this one
  struct Case {
    const char* name;
    std::optional<std::string> usec;
    std::optional<std::string> pid;
    int64_t wantUsec;  // -1: not watched
  };
  const Case cases[] = {
      {"no interval", std::nullopt, std::nullopt, -1},
      {"interval for whoever runs", "30000000", std::nullopt, 30'000'000},
      {"interval for this process", "2500000", self, 2'500'000},
      {"interval for another process", "30000000", other, -1},
      {"process but no interval", std::nullopt, self, -1},
      {"zero interval", "0", std::nullopt, -1},
      {"interval not a number", "soon", std::nullopt, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env({{"WATCHDOG_USEC", c.usec}, {"WATCHDOG_PID", c.pid}});
    const auto got = platform::WatchdogInterval();
    EXPECT_EQ(got ? got->count() : -1, c.wantUsec);
    // Reading the interval leaves the variables for the next look.
    EXPECT_EQ(std::getenv("WATCHDOG_USEC") != nullptr, c.usec.has_value());
  }
}

}  // namespace
