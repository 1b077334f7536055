// Counters that move whenever something directly inside a watched directory may
// have changed, as the kernel's change notifier reports it. A stat taken while
// a directory's counter stood at some value stays good for as long as it stands
// there, which lets a hot path skip the stat. A directory that could not be
// watched, or whose watch was lost, reads as kUnknown: callers stat as before.
// On Windows nothing is watched (a watch would keep the folder from being
// renamed or removed), so every counter reads as kUnknown there.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace platform {

class ChangeNotifier;

class ChangeEpochs {
 public:
  static constexpr uint64_t kUnknown = 0;

  // Watches each of `dirs` (one level, not below); one thread reads the events.
  // Never fails: what cannot be watched reads as kUnknown.
  explicit ChangeEpochs(std::vector<std::string> dirs);
  ~ChangeEpochs();  // ends the notifier and joins its thread
  ChangeEpochs(const ChangeEpochs&) = delete;
  ChangeEpochs& operator=(const ChangeEpochs&) = delete;

  // The counter of dirs[i]; read it before the stat it is to vouch for.
  [[nodiscard]] uint64_t current(size_t i) const;

 private:
  struct Watched {
    std::string dir;
    std::atomic<uint64_t> epoch{1};
    std::atomic<bool> live{false};
  };
  void run();
  void lose(Watched& w);  // from now on kUnknown
  std::vector<std::unique_ptr<Watched>> watched_;
  std::unique_ptr<ChangeNotifier> notifier_;
  std::thread thread_;
};

}  // namespace platform
