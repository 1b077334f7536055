#include "platform/notify.hpp"

#include "platform/win32/wide.hpp"

#include <windows.h>

#include <cerrno>
#include <cstddef>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace platform {

namespace {

// One recursive ReadDirectoryChangesW per top directory, not one handle per
// directory: Windows refuses to rename a folder while a handle is open on any
// folder below it, so per-directory handles would lock the user's tree. The
// directories added below a top are a set of paths; an event is reported when
// it concerns an entry directly inside one of them (or such a directory itself).

// Names, sizes and write times: attribute changes arrive as the same
// FILE_ACTION_MODIFIED as writes and cannot be told apart, so they are left out.
constexpr DWORD kFilter =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
constexpr ULONG_PTR kWakeKey = 0;      // the completion key Close posts
constexpr size_t kBufferBytes = 64 * 1024;  // the most a read over the network may return

uint8_t kindsOf(DWORD action) {
  switch (action) {
    case FILE_ACTION_ADDED:
    case FILE_ACTION_RENAMED_NEW_NAME:
      return NotifyCreate;
    case FILE_ACTION_REMOVED:
      return NotifyRemove;
    case FILE_ACTION_MODIFIED:
      return NotifyWrite;
    case FILE_ACTION_RENAMED_OLD_NAME:
      return NotifyRename;
    default:
      return 0;
  }
}

// "/" separators and no trailing one, except in a drive's root ("C:/").
std::string cleanDir(std::string_view dir) {
  std::string p(dir);
  for (char& c : p)
    if (c == '\\') c = '/';
  while (p.size() > 1 && p.back() == '/' && !(p.size() == 3 && p[1] == ':')) p.pop_back();
  return p;
}

std::string join(const std::string& dir, std::string_view name) {
  if (name.empty()) return dir;
  return dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

// True when `path` is `dir` or lies below it.
bool within(const std::string& path, const std::string& dir) {
  if (!path.starts_with(dir)) return false;
  return path.size() == dir.size() || dir.back() == '/' || path[dir.size()] == '/';
}

std::error_code errnoCode(int e) { return {e, std::generic_category()}; }

struct Top {
  std::string path;
  HANDLE dir = INVALID_HANDLE_VALUE;  // INVALID_HANDLE_VALUE once retired
  OVERLAPPED ov{};
  bool pending = false;  // a read is outstanding: ov and buf belong to the kernel
  std::vector<DWORD> buf = std::vector<DWORD>(kBufferBytes / sizeof(DWORD));
};

class directoryNotifier final : public ChangeNotifier {
 public:
  explicit directoryNotifier(HANDLE port) : port_(port) {}

  ~directoryNotifier() override {
    std::unique_lock lk(mu_);
    for (auto& [key, t] : tops_) closeHandleLocked(*t);
    // A cancelled read still completes into its OVERLAPPED and buffer: wait
    // (bounded) for those completions before the memory goes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (anyPendingLocked() && std::chrono::steady_clock::now() < deadline) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      lk.unlock();
      const BOOL ok = GetQueuedCompletionStatus(port_, &bytes, &key, &ov, 100);
      lk.lock();
      if (!ok && ov == nullptr) continue;
      if (auto it = tops_.find(key); it != tops_.end()) it->second->pending = false;
    }
    // What never completed is left allocated rather than freed under the kernel.
    for (auto& [key, t] : tops_)
      if (t->pending) (void)t.release();
    CloseHandle(port_);
  }
  directoryNotifier(const directoryNotifier&) = delete;
  directoryNotifier& operator=(const directoryNotifier&) = delete;

  std::expected<void, std::error_code> Add(std::string_view dirArg) override {
    const std::string path = cleanDir(dirArg);
    std::lock_guard lk(mu_);
    if (closed_) return std::unexpected(errnoCode(EBADF));
    if (watched_.contains(path)) return {};
    for (const auto& [key, t] : tops_) {
      if (t->dir == INVALID_HANDLE_VALUE || !within(path, t->path)) continue;
      // Already seen by this top's recursive read: only remember the directory.
      const DWORD attrs = GetFileAttributesW(win32::Win32Path(path).c_str());
      if (attrs == INVALID_FILE_ATTRIBUTES) return std::unexpected(errnoCode(win32::LastErrno()));
      if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return std::unexpected(errnoCode(ENOTDIR));
      watched_.insert(path);
      return {};
    }
    HANDLE h = CreateFileW(win32::Win32Path(path).c_str(), FILE_LIST_DIRECTORY,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(errnoCode(win32::LastErrno()));
    // With backup semantics a plain file opens too.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      CloseHandle(h);
      return std::unexpected(errnoCode(ENOTDIR));
    }
    const ULONG_PTR key = nextKey_++;
    if (CreateIoCompletionPort(h, port_, key, 0) == nullptr) {
      const int err = win32::LastErrno();
      CloseHandle(h);
      return std::unexpected(errnoCode(err));
    }
    auto top = std::make_unique<Top>();
    top->path = path;
    top->dir = h;
    if (!armLocked(*top)) {
      const int err = win32::LastErrno();
      CloseHandle(h);
      return std::unexpected(errnoCode(err));
    }
    // Tops below the new one are covered by it from now on.
    for (auto it = tops_.begin(); it != tops_.end();) {
      if (within(it->second->path, path)) {
        it = retireLocked(it);
      } else {
        ++it;
      }
    }
    tops_.emplace(key, std::move(top));
    watched_.insert(path);
    return {};
  }

  std::expected<std::vector<NotifyEvent>, NotifyError> Next() override {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (lost_) {
          lost_ = false;
          return std::unexpected(NotifyError::LostEvents);
        }
        if (closed_) return std::unexpected(NotifyError::Closed);
      }
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      const BOOL ok = GetQueuedCompletionStatus(port_, &bytes, &key, &ov, INFINITE);
      if (!ok && ov == nullptr) return failed();  // the port itself broke
      if (key == kWakeKey) continue;              // Close woke us; the check above answers
      std::vector<NotifyEvent> out;
      {
        std::lock_guard lk(mu_);
        auto it = tops_.find(key);
        if (it == tops_.end()) continue;
        Top& t = *it->second;
        t.pending = false;
        if (t.dir == INVALID_HANDLE_VALUE) {  // retired: this was its cancelled read
          tops_.erase(it);
          continue;
        }
        if (ok && bytes == 0) {
          lost_ = true;  // the kernel's buffer overflowed and the changes were dropped
        } else if (ok) {
          parseLocked(t, bytes, out);
        }
        // A failed read or one that cannot be issued again: the directory is
        // gone (a deleted directory fails with ERROR_ACCESS_DENIED) or unreadable.
        if (!ok || !armLocked(t)) {
          out.push_back({t.path, NotifyRemove});
          dropSubtreeLocked(t.path);
          retireLocked(it);
        }
      }
      if (!out.empty()) return out;
    }
  }

  std::expected<void, std::error_code> Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    // The directories are released now, so that nothing stays locked until destruction.
    for (auto it = tops_.begin(); it != tops_.end();) it = retireLocked(it);
    watched_.clear();
    if (!PostQueuedCompletionStatus(port_, 0, kWakeKey, nullptr)) {
      return std::unexpected(errnoCode(win32::LastErrno()));
    }
    return {};
  }

 private:
  // A port that cannot be read will not recover: report once, then behave as closed.
  std::unexpected<NotifyError> failed() {
    std::lock_guard lk(mu_);
    closed_ = true;
    return std::unexpected(NotifyError::ReadFailed);
  }

  bool armLocked(Top& t) {
    t.ov = OVERLAPPED{};
    if (!ReadDirectoryChangesW(t.dir, t.buf.data(), static_cast<DWORD>(kBufferBytes), TRUE, kFilter, nullptr, &t.ov,
                               nullptr)) {
      return false;
    }
    t.pending = true;
    return true;
  }

  static void closeHandleLocked(Top& t) {
    if (t.dir == INVALID_HANDLE_VALUE) return;
    CloseHandle(t.dir);  // cancels the outstanding read, which still completes
    t.dir = INVALID_HANDLE_VALUE;
  }

  // Stops a top's watch; it is forgotten once its last read has completed.
  std::map<ULONG_PTR, std::unique_ptr<Top>>::iterator retireLocked(std::map<ULONG_PTR, std::unique_ptr<Top>>::iterator it) {
    closeHandleLocked(*it->second);
    if (it->second->pending) return std::next(it);
    return tops_.erase(it);
  }

  bool anyPendingLocked() const {
    for (const auto& [key, t] : tops_)
      if (t->pending) return true;
    return false;
  }

  void dropSubtreeLocked(const std::string& dir) {
    for (auto it = watched_.begin(); it != watched_.end();) {
      it = within(*it, dir) ? watched_.erase(it) : std::next(it);
    }
  }

  // A watched folder renamed within the tree reports its new path from now on.
  void renameSubtreeLocked(const std::string& from, const std::string& to) {
    std::vector<std::string> moved;
    for (auto it = watched_.begin(); it != watched_.end();) {
      if (within(*it, from)) {
        moved.push_back(to + it->substr(from.size()));
        it = watched_.erase(it);
      } else {
        ++it;
      }
    }
    watched_.insert(moved.begin(), moved.end());
  }

  void parseLocked(const Top& t, DWORD bytes, std::vector<NotifyEvent>& out) {
    const auto* base = reinterpret_cast<const char*>(t.buf.data());
    // A folder that gave up its name, until the new name shows where it went;
    // one without the other left the tree.
    std::optional<std::string> renamedFrom;
    // A record is as long as its name: one with a one-letter name is shorter
    // than sizeof(FILE_NOTIFY_INFORMATION).
    constexpr size_t kHead = offsetof(FILE_NOTIFY_INFORMATION, FileName);
    for (size_t off = 0; off + kHead <= bytes;) {
      const auto* fni = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + off);
      if (off + kHead + fni->FileNameLength > bytes) break;
      std::string name = win32::Narrow(std::wstring_view(fni->FileName, fni->FileNameLength / sizeof(WCHAR)));
      for (char& c : name)
        if (c == '\\') c = '/';
      const size_t slash = name.rfind('/');
      const std::string holder = slash == std::string::npos ? t.path : join(t.path, name.substr(0, slash));
      const std::string path = join(t.path, name);
      const bool watchedDir = watched_.contains(path);
      const uint8_t kinds = kindsOf(fni->Action);
      if (kinds != 0 && (watched_.contains(holder) || watchedDir)) out.push_back({path, kinds});
      switch (fni->Action) {
        case FILE_ACTION_REMOVED:
          dropSubtreeLocked(path);
          break;
        case FILE_ACTION_RENAMED_OLD_NAME:
          if (renamedFrom) dropSubtreeLocked(*renamedFrom);
          renamedFrom = path;
          break;
        case FILE_ACTION_RENAMED_NEW_NAME:
          if (renamedFrom) renameSubtreeLocked(*renamedFrom, path);
          renamedFrom.reset();
          break;
        default:
          break;
      }
      if (fni->NextEntryOffset == 0) break;
      off += fni->NextEntryOffset;
    }
    if (renamedFrom) dropSubtreeLocked(*renamedFrom);
  }

  const HANDLE port_;
  std::mutex mu_;  // guards everything below, and the reads' buffers once completed
  bool closed_ = false;
  bool lost_ = false;
  ULONG_PTR nextKey_ = kWakeKey + 1;
  std::map<ULONG_PTR, std::unique_ptr<Top>> tops_;  // completion key -> recursive watch
  std::set<std::string> watched_;                   // the directories added, by path
};

}  // namespace

std::expected<std::unique_ptr<ChangeNotifier>, std::error_code> NewChangeNotifier() {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (port == nullptr) return std::unexpected(errnoCode(win32::LastErrno()));
  return std::make_unique<directoryNotifier>(port);
}

}  // namespace platform
