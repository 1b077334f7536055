#include "platform/notify.hpp"

#include <cerrno>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <unordered_map>

namespace platform {

namespace {

// Everything the watcher distinguishes; open, access and close events are noise.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM |
                                IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;

uint8_t kindsOf(uint32_t mask) {
  uint8_t k = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) k |= NotifyCreate;
  if (mask & IN_MODIFY) k |= NotifyWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) k |= NotifyRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) k |= NotifyRename;
  if (mask & IN_ATTRIB) k |= NotifyAttribute;
  return k;
}

std::string trimTrailingSlashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

class inotifyNotifier final : public ChangeNotifier {
 public:
  inotifyNotifier(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd), buf_(64 * 1024) {}
  ~inotifyNotifier() override {
    ::close(fd_);
    ::close(wakeFd_);
  }
  inotifyNotifier(const inotifyNotifier&) = delete;
  inotifyNotifier& operator=(const inotifyNotifier&) = delete;

  std::expected<void, std::error_code> Add(std::string_view dir) override {
    std::string path = trimTrailingSlashes(dir);
    std::lock_guard lk(mu_);
    if (closed_) return std::unexpected(std::error_code(EBADF, std::system_category()));
    const int wd = ::inotify_add_watch(fd_, path.c_str(), kWatchMask);
    if (wd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    // The same directory reached under a new name keeps its descriptor; report the new name.
    paths_[wd] = std::move(path);
    return {};
  }

  std::expected<std::vector<NotifyEvent>, NotifyError> Next() override {
    for (;;) {
      if (lost_) {
        lost_ = false;
        return std::unexpected(NotifyError::LostEvents);
      }
      {
        std::lock_guard lk(mu_);
        if (closed_) return std::unexpected(NotifyError::Closed);
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return failed();
      }
      if (fds[1].revents != 0) continue;  // Close woke us; the check above answers
      const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return failed();
      }
      auto events = parse(static_cast<size_t>(n));
      if (!events.empty()) return events;
    }
  }

  std::expected<void, std::error_code> Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    // The descriptors stay open until destruction so that a concurrent Next never
    // polls a number the process may already have reused.
    const uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof one) < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return {};
  }

 private:
  // A queue that cannot be read will not recover: report once, then behave as closed.
  std::unexpected<NotifyError> failed() {
    std::lock_guard lk(mu_);
    closed_ = true;
    return std::unexpected(NotifyError::ReadFailed);
  }

  // True when `path` is `dir` or lies below it.
  static bool within(const std::string& path, const std::string& dir) {
    return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
  }

  // A watched folder moved within the watched tree: its watches and those below
  // it report the new path from now on.
  void renameSubtreeLocked(const std::string& from, const std::string& to) {
    for (auto& [wd, path] : paths_) {
      if (within(path, from)) path = to + path.substr(from.size());
    }
  }

  // A watched folder moved out of the watched tree: its watches and those
  // below it go, instead of reporting changes out there under its old path.
  void dropSubtreeLocked(const std::string& dir) {
    for (auto it = paths_.begin(); it != paths_.end();) {
      if (within(it->second, dir)) {
        (void)::inotify_rm_watch(fd_, it->first);
        it = paths_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::vector<NotifyEvent> parse(size_t n) {
    std::vector<NotifyEvent> out;
    // Folders that left a watched directory by a rename, by the rename's cookie,
    // until the other half of the rename shows where they went. The kernel
    // queues both halves together; one without the other in a batch went out
    // of sight (or came from outside).
    std::unordered_map<uint32_t, std::string> movedFrom;
    std::lock_guard lk(mu_);
    for (size_t off = 0; off + sizeof(inotify_event) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf_.data() + off);
      off += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        lost_ = true;
        continue;
      }
      auto it = paths_.find(ev->wd);
      if (it == paths_.end()) continue;
      if (ev->mask & IN_IGNORED) {  // the watch is gone (directory deleted or unmounted)
        paths_.erase(it);
        continue;
      }
      const uint8_t kinds = kindsOf(ev->mask);
      if (kinds == 0) continue;
      NotifyEvent e;
      e.kinds = kinds;
      e.path = it->second;
      if (ev->len > 0 && ev->name[0] != '\0') {
        if (e.path != "/") e.path.push_back('/');
        e.path += ev->name;
        if ((ev->mask & IN_ISDIR) && (ev->mask & IN_MOVED_FROM)) movedFrom[ev->cookie] = e.path;
        if ((ev->mask & IN_ISDIR) && (ev->mask & IN_MOVED_TO)) {
          if (auto m = movedFrom.find(ev->cookie); m != movedFrom.end()) {
            renameSubtreeLocked(m->second, e.path);
            movedFrom.erase(m);
          }
        }
      }
      out.push_back(std::move(e));
    }
    for (const auto& [cookie, dir] : movedFrom) dropSubtreeLocked(dir);
    return out;
  }

  const int fd_;
  const int wakeFd_;
  std::mutex mu_;  // guards closed_ and paths_, and adding watches
  bool closed_ = false;
  std::unordered_map<int, std::string> paths_;  // watch descriptor -> directory path
  // Used only by the thread in Next.
  std::vector<char> buf_;
  bool lost_ = false;
};

}  // namespace

std::expected<std::unique_ptr<ChangeNotifier>, std::error_code> NewChangeNotifier() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(std::error_code(err, std::system_category()));
  }
  return std::make_unique<inotifyNotifier>(fd, wake);
}

}  // namespace platform
