// File-system change notification with one watch per directory. A watch reports
// the entries directly inside its directory, never deeper levels.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

// What happened to an entry; an event carries a set of these as bits.
enum NotifyKind : uint8_t {
  NotifyCreate = 1,     // created, or took this name through a rename
  NotifyWrite = 2,      // content changed
  NotifyRemove = 4,     // deleted; also the watched directory itself
  NotifyRename = 8,     // gave up this name through a rename
  NotifyAttribute = 16  // permissions, owner or times changed
};

struct NotifyEvent {
  std::string path;  // the watched directory's path joined with the entry's name
  uint8_t kinds = 0;
  [[nodiscard]] bool has(uint8_t k) const { return (kinds & k) != 0; }
};

enum class NotifyError {
  Closed,      // Close was called: no more events will come
  LostEvents,  // the kernel queue overflowed and dropped events
  ReadFailed,  // reading the kernel queue failed
};

class ChangeNotifier {
 public:
  virtual ~ChangeNotifier() = default;
  // Watches one directory; adding one already watched only refreshes its path.
  // ENOSPC means the watch limit is exhausted; such directories go unreported.
  [[nodiscard]] virtual std::expected<void, std::error_code> Add(std::string_view dir) = 0;
  // Blocks until events arrive (at least one) or an error; Closed once Close was called.
  [[nodiscard]] virtual std::expected<std::vector<NotifyEvent>, NotifyError> Next() = 0;
  // Ends the notifier and wakes a blocked Next; later calls do nothing. Safe from any thread.
  [[nodiscard]] virtual std::expected<void, std::error_code> Close() = 0;
};

// The kernel's notifier (inotify; on Windows one recursive ReadDirectoryChangesW
// per top directory, where attribute changes go unreported); fails when no
// instance can be created.
[[nodiscard]] std::expected<std::unique_ptr<ChangeNotifier>, std::error_code> NewChangeNotifier();

}  // namespace platform
