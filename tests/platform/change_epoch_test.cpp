#include "platform/change_epoch.hpp"

#include "platform/host.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using platform::ChangeEpochs;
using namespace std::chrono_literals;

// Polls until `cond` holds, for at most five seconds: the notifier's events arrive on its own thread.
bool eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Every kind of change directly inside a watched folder moves its counter, and
// only its own; a folder that cannot be watched, or whose watch is lost, reads
// as unknown so that callers stat again.
TEST(ChangeEpochsTest, MovesOnEveryChangeInsideAndIsUnknownWithoutAWatch) {
  testsupport::TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  testsupport::WriteFile(a / "f.json", "1");
  ChangeEpochs epochs({a.generic_string(), b.generic_string(), (dir.path() / "missing").generic_string()});
  if (platform::kWindows) {
    EXPECT_EQ(epochs.current(0), ChangeEpochs::kUnknown);
    GTEST_SKIP() << "Windows watches nothing here: every counter reads as unknown";
  }
  EXPECT_NE(epochs.current(0), ChangeEpochs::kUnknown);
  EXPECT_EQ(epochs.current(2), ChangeEpochs::kUnknown);
  EXPECT_EQ(epochs.current(3), ChangeEpochs::kUnknown);

  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"create", [&] { testsupport::WriteFile(a / "g.json", "2"); }},
      {"rename over", [&] { fs::rename(a / "g.json", a / "f.json"); }},
      {"write in place", [&] { testsupport::WriteFile(a / "f.json", "333"); }},
      {"folder made", [&] { fs::create_directory(a / "Sub"); }},
      {"remove", [&] { fs::remove(a / "f.json"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = epochs.current(0), other = epochs.current(1);
    c.change();
    EXPECT_TRUE(eventually([&] { return epochs.current(0) != before; }));
    EXPECT_EQ(epochs.current(1), other);
  }

  // The folder itself moved away: its path may now name a folder nobody watches.
  fs::rename(b, dir.path() / "b-old");
  EXPECT_TRUE(eventually([&] { return epochs.current(1) == ChangeEpochs::kUnknown; }));
  fs::create_directories(b);
  EXPECT_EQ(epochs.current(1), ChangeEpochs::kUnknown);
}

}  // namespace
