#include "platform/root.hpp"

#include "platform/posix/posix_stat.hpp"
#include "platform/tempfile.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

// Cleared at the first sign that the kernel (or a sandbox in front of it) has no openat2.
std::atomic<bool> kernelResolves{true};

constexpr int kMaxLinks = 40;  // as the kernel's own limit on links in one lookup

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Closes a descriptor when the scope ends.
struct FdGuard {
  int fd = -1;
  FdGuard() = default;
  explicit FdGuard(int f) : fd(f) {}
  FdGuard(FdGuard&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  FdGuard& operator=(FdGuard&&) = delete;
  ~FdGuard() { closeFd(fd); }
  int release() { return std::exchange(fd, -1); }
};

// The request path in the form the resolvers take: no NUL, "/"-separated,
// cleaned, relative ("." for the root itself); nullopt when it climbs out.
struct Normalized {
  std::string rel;
  bool nul = false;
};
Normalized normalize(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return {{}, true};
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return {CleanPath(rel), false};
}

bool climbsOut(const std::string& cleaned) { return cleaned == ".." || cleaned.starts_with("../"); }

std::vector<std::string> splitPath(std::string_view p) {
  std::vector<std::string> out;
  while (!p.empty()) {
    const size_t slash = p.find('/');
    std::string_view part = p.substr(0, slash);
    if (!part.empty()) out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

long openat2Call(int dirfd, const char* path, int flags) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

// The lookup of `rel` below `base` one element at a time, reading each link
// itself, for kernels without openat2. ".." and relative link targets move
// through a stack of the directories passed, so they cannot climb above
// `base`; an absolute link target leaves it by definition.
std::expected<int, int> walkResolve(int base, const std::string& rel, int flags, bool followLast, bool& outside) {
  std::deque<std::string> todo;
  for (auto& part : splitPath(rel)) todo.push_back(std::move(part));
  std::vector<int> dirs;  // descriptors of the directories passed, innermost last
  struct Closer {
    std::vector<int>& d;
    ~Closer() {
      for (int fd : d) closeFd(fd);
    }
  } closer{dirs};
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    const int cur = dirs.empty() ? base : dirs.back();
    if (name == ".") continue;
    if (name == "..") {
      if (dirs.empty()) {
        outside = true;
        return std::unexpected(EXDEV);
      }
      closeFd(dirs.back());
      dirs.pop_back();
      continue;
    }
    const bool last = todo.empty();
    struct stat st {};
    if (::fstatat(cur, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    if (S_ISLNK(st.st_mode) && (!last || followLast)) {
      if (++links > kMaxLinks) return std::unexpected(ELOOP);
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
      const ssize_t n = ::readlinkat(cur, name.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(errno);
      target.resize(static_cast<size_t>(n));
      if (target.starts_with('/')) {
        outside = true;
        return std::unexpected(EXDEV);
      }
      auto parts = splitPath(target);
      todo.insert(todo.begin(), parts.begin(), parts.end());
      continue;
    }
    if (!last) {
      const int fd = ::openat(cur, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return std::unexpected(errno);
      dirs.push_back(fd);
      continue;
    }
    const int fd = ::openat(cur, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno);
    return fd;
  }
  // Nothing left to name: the directory reached is the result.
  const int fd = ::openat(dirs.empty() ? base : dirs.back(), ".", flags | O_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

std::string randomDecimal() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::to_string(static_cast<uint32_t>(rng()));
}

bool syncFd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Removes the directory `name` in `parent` with everything below it, never following links.
std::expected<void, int> removeTree(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  std::vector<std::string> names;
  while (const struct dirent* de = ::readdir(dir)) {
    const char* n = de->d_name;
    if (!(n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))) names.emplace_back(n);
  }
  std::expected<void, int> result;
  for (const auto& n : names) {
    struct stat st {};
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      result = std::unexpected(errno);
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto r = removeTree(fd, n.c_str()); !r) {
        result = r;
        break;
      }
    } else if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) {
      result = std::unexpected(errno);
      break;
    }
  }
  ::closedir(dir);
  if (!result) return result;
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return std::unexpected(errno);
  return {};
}

}  // namespace

struct Root::Parent {
  FdGuard dir;
  std::string name;    // the last element
  std::string rel;     // the whole path, cleaned
  std::string folder;  // the parent's path, cleaned
};

std::expected<Root, PathError> Root::Open(std::string_view dir, Resolver resolver) {
  if (dir.find('\0') != std::string_view::npos) return std::unexpected(MakePathError("open", "", EINVAL));
  auto abs = AbsPath(dir);
  if (!abs) return std::unexpected(MakePathError("open", dir, abs.error().value()));
  const int fd = ::open(abs->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(MakePathError("open", *abs, errno));
  return Root(fd, std::move(*abs), resolver == Resolver::Auto);
}

Root::Root(Root&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), kernel_(other.kernel_) {}

Root& Root::operator=(Root&& other) noexcept {
  if (this != &other) {
    closeFd(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    kernel_ = other.kernel_;
  }
  return *this;
}

Root::~Root() { closeFd(fd_); }

std::string Root::full(std::string_view rel) const {
  const Normalized n = normalize(rel);
  if (n.nul || n.rel == ".") return path_;
  return JoinPath({path_, n.rel});
}

std::expected<std::string, PathError> Root::confined(std::string_view rel, std::string_view op) const {
  Normalized n = normalize(rel);
  if (n.nul) return std::unexpected(MakePathError(op, path_, EINVAL));
  if (climbsOut(n.rel)) {
    PathError e = MakePathError(op, full(rel), EXDEV);
    e.outside = true;
    return std::unexpected(std::move(e));
  }
  return std::move(n.rel);
}

std::expected<FileHandle, PathError> Root::resolve(std::string_view rel, int flags, bool followLast,
                                            std::string_view op) const {
  auto checked = confined(rel, op);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const std::string& cleaned = *checked;
  const int openFlags = flags | (followLast ? 0 : O_NOFOLLOW);
  if (kernel_ && kernelResolves.load(std::memory_order_relaxed)) {
    for (int attempt = 0; attempt < 64; ++attempt) {
      const long fd = openat2Call(fd_, cleaned.c_str(), openFlags);
      if (fd >= 0) return static_cast<int>(fd);
      const int err = errno;
      // EAGAIN: a rename elsewhere raced the lookup; the kernel asks for a retry.
      if (err == EINTR || err == EAGAIN) continue;
      if (err == ENOSYS || err == EPERM || err == E2BIG) {
        kernelResolves.store(false, std::memory_order_relaxed);
        break;
      }
      PathError e = MakePathError(op, full(rel), err);
      e.outside = err == EXDEV;
      return std::unexpected(std::move(e));
    }
  }
  bool outside = false;
  auto fd = walkResolve(fd_, cleaned, openFlags & ~O_NOFOLLOW, followLast, outside);
  if (!fd) {
    PathError e = MakePathError(op, full(rel), fd.error());
    e.outside = outside;
    return std::unexpected(std::move(e));
  }
  return *fd;
}

std::expected<Root::Parent, PathError> Root::parentOf(std::string_view rel, std::string_view op, bool forSync) const {
  auto checked = confined(rel, op);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const std::string& cleaned = *checked;
  // The root itself has no parent inside the root: it can be neither replaced nor removed.
  if (cleaned == ".") return std::unexpected(MakePathError(op, path_, EBUSY));
  const size_t slash = cleaned.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : cleaned.substr(0, slash);
  auto fd = resolve(parent, (forSync ? O_RDONLY : O_PATH) | O_DIRECTORY, true, op);
  if (!fd) {
    // Name the path asked for, as a direct system call on it would.
    fd.error().path = full(rel);
    return std::unexpected(std::move(fd.error()));
  }
  Parent p;
  p.dir.fd = *fd;
  p.name = slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
  p.rel = cleaned;
  p.folder = parent;
  return p;
}

namespace {

// Metadata of a descriptor just resolved for `op` (closed here).
std::expected<PathInfo, PathError> statResolved(std::expected<FileHandle, PathError> fd, std::string_view op,
                                                const std::string& name) {
  if (!fd) return std::unexpected(std::move(fd.error()));
  FdGuard g(*fd);
  struct stat st {};
  if (::fstat(*fd, &st) != 0) return std::unexpected(MakePathError(op, name, errno));
  return PathInfoOf(st);
}

}  // namespace

std::expected<PathInfo, PathError> Root::stat(std::string_view rel) const {
  return statResolved(resolve(rel, O_PATH, true, "stat"), "stat", full(rel));
}

std::expected<PathInfo, PathError> Root::lstat(std::string_view rel) const {
  return statResolved(resolve(rel, O_PATH, false, "lstat"), "lstat", full(rel));
}

std::expected<OpenedFile, PathError> Root::openRead(std::string_view rel) const {
  // O_NONBLOCK: opening a pipe without a writer, or a device, must not wait.
  auto fd = resolve(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, true, "open");
  if (!fd) return std::unexpected(std::move(fd.error()));
  return RegularOnly(File(*fd), full(rel));
}

std::expected<void, PathError> Root::mkdirAll(std::string_view rel) const {
  const Normalized n = normalize(rel);
  if (n.nul) return std::unexpected(MakePathError("mkdir", path_, EINVAL));
  // The common case: it is there already.
  if (auto fd = resolve(n.rel, O_PATH | O_DIRECTORY, true, "mkdir")) {
    closeFd(*fd);
    return {};
  } else if (fd.error().outside || (fd.error().code != ENOENT && fd.error().code != ENOTDIR)) {
    return std::unexpected(std::move(fd.error()));
  }
  // Element by element, so that an error names the element where it arose.
  const auto parts = splitPath(n.rel);
  std::string prefix;
  for (const auto& part : parts) {
    const std::string parent = prefix.empty() ? "." : prefix;
    prefix = prefix.empty() ? part : prefix + "/" + part;
    if (auto fd = resolve(prefix, O_PATH | O_DIRECTORY, true, "mkdir")) {
      closeFd(*fd);
      continue;
    } else if (fd.error().outside || fd.error().code != ENOENT) {
      return std::unexpected(std::move(fd.error()));
    }
    auto dir = resolve(parent, O_PATH | O_DIRECTORY, true, "mkdir");
    if (!dir) return std::unexpected(std::move(dir.error()));
    FdGuard g(*dir);
    if (::mkdirat(*dir, part.c_str(), 0755) != 0) {
      const int err = errno;
      if (err == EEXIST) {
        // Made meanwhile by someone else: fine when it is a folder.
        if (auto again = resolve(prefix, O_PATH | O_DIRECTORY, true, "mkdir")) {
          closeFd(*again);
          continue;
        }
      }
      return std::unexpected(MakePathError("mkdir", full(prefix), err == EEXIST ? ENOTDIR : err));
    }
  }
  return {};
}

std::expected<void, PathError> Root::removeAll(std::string_view rel) const {
  auto p = parentOf(rel, "remove", false);
  if (!p) return std::unexpected(std::move(p.error()));
  struct stat st {};
  if (::fstatat(p->dir.fd, p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(MakePathError("remove", full(p->rel), errno));
  }
  if (S_ISDIR(st.st_mode)) {
    if (auto r = removeTree(p->dir.fd, p->name.c_str()); !r) {
      return std::unexpected(MakePathError("remove", full(p->rel), r.error()));
    }
    return {};
  }
  if (::unlinkat(p->dir.fd, p->name.c_str(), 0) != 0) {
    return std::unexpected(MakePathError("remove", full(p->rel), errno));
  }
  return {};
}

std::expected<void, PathError> Root::rename(std::string_view from, std::string_view to) const {
  // A failure names both paths, as the rename system call's error would.
  auto bothPaths = [&](PathError e) {
    if (!e.outside) e.path = full(from) + " " + full(to);
    return std::unexpected(std::move(e));
  };
  auto a = parentOf(from, "rename", false);
  if (!a) return bothPaths(std::move(a.error()));
  auto b = parentOf(to, "rename", false);
  if (!b) return bothPaths(std::move(b.error()));
  if (::renameat(a->dir.fd, a->name.c_str(), b->dir.fd, b->name.c_str()) != 0) {
    return std::unexpected(MakePathError("rename", full(a->rel) + " " + full(b->rel), errno));
  }
  return {};
}

namespace {

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Moves the modification time of `fd` past `old` when the clock has not: by
// one nanosecond where the file system keeps them, else by the smallest of a
// few coarser steps it does keep.
std::expected<void, PathError> advancePast(int fd, const timespec& old, const std::string& name) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return std::unexpected(MakePathError("stat", name, errno));
  if (later(now.st_mtim, old)) return {};
  constexpr long kSteps[] = {1, 1'000, 1'000'000, 1'000'000'000, 2'000'000'000};
  for (const long step : kSteps) {
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;  // the access time stays
    times[1].tv_sec = old.tv_sec + (old.tv_nsec + step) / 1'000'000'000;
    times[1].tv_nsec = (old.tv_nsec + step) % 1'000'000'000;
    if (::futimens(fd, times) != 0) return std::unexpected(MakePathError("chtimes", name, errno));
    if (::fstat(fd, &now) != 0) return std::unexpected(MakePathError("stat", name, errno));
    if (later(now.st_mtim, old)) return {};
  }
  return std::unexpected(MakePathError("chtimes", name, EINVAL));
}

}  // namespace

namespace {

// A temporary name in a folder: removed when the object goes, unless cleared
// once the file has been renamed into place.
struct TempName {
  int dir;
  std::string name;
  ~TempName() {
    if (!name.empty()) ::unlinkat(dir, name.c_str(), 0);
  }
  // Tries fresh names with `take(name)` (0 when it took the name, else the
  // errno) until one is free; 0 or the errno.
  template <class Take>
  int takeFresh(const Root::ReplaceOptions& options, Take take) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      std::string fresh = options.tempPrefix + randomDecimal() + options.tempSuffix;
      const int err = take(fresh);
      if (err == 0) {
        name = std::move(fresh);
        return 0;
      }
      if (err != EEXIST) return err;
    }
    return EEXIST;
  }
  // Gives the open unnamed file `fd` a fresh name in the folder: 0 or the errno.
  int link(const Root::ReplaceOptions& options, int fd) {
    return takeFresh(options, [&](const std::string& fresh) {
      if (::linkat(fd, "", dir, fresh.c_str(), AT_EMPTY_PATH) == 0) return 0;
      if (errno != ENOENT && errno != EPERM && errno != EINVAL) return errno;
      // Linking by descriptor needs a capability; /proc's name for it does not.
      const std::string proc = "/proc/self/fd/" + std::to_string(fd);
      return ::linkat(AT_FDCWD, proc.c_str(), dir, fresh.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    });
  }
};

}  // namespace

std::expected<void, PathError> Root::linkIn(FileHandle fd, std::string_view rel, const ReplaceOptions& options) const {
  auto p = parentOf(rel, "open", true);
  if (!p) return std::unexpected(std::move(p.error()));
  const std::string target = full(p->rel);
  struct stat src {};
  struct stat dst {};
  if (::fstat(fd, &src) != 0 || ::fstat(p->dir.fd, &dst) != 0) return std::unexpected(MakePathError("stat", target, errno));
  if (src.st_dev != dst.st_dev) return std::unexpected(MakePathError("link", target, EXDEV));
  if (::fchmod(fd, options.mode) != 0) return std::unexpected(MakePathError("chmod", target, errno));
  if (!syncFd(fd)) return std::unexpected(MakePathError("sync", target, errno));
  TempName named{p->dir.fd, {}};
  if (const int err = named.link(options, fd); err != 0) return std::unexpected(MakePathError("link", target, err));
  if (::renameat(p->dir.fd, named.name.c_str(), p->dir.fd, p->name.c_str()) != 0) {
    return std::unexpected(MakePathError("rename", JoinPath({full(p->folder), named.name}) + " " + target, errno));
  }
  named.name.clear();
  if (!syncFd(p->dir.fd)) return std::unexpected(MakePathError("sync", full(p->folder), errno));
  return {};
}

std::expected<void, PathError> Root::replace(std::string_view rel, const ReplaceOptions& options,
                                             const Fill& fill) const {
  auto p = parentOf(rel, "open", true);
  if (!p) return std::unexpected(std::move(p.error()));
  const std::string target = full(p->rel);
  const int dir = p->dir.fd;

  // A named temporary file in the folder, created exclusively; removed by the
  // guard unless renamed into place.
  TempName named{dir, {}};
  auto createNamed = [&]() -> std::expected<int, PathError> {
    int fd = -1;
    const int err = named.takeFresh(options, [&](const std::string& name) {
      fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      return fd >= 0 ? 0 : errno;
    });
    if (err != 0) return std::unexpected(MakePathError("open", target, err));
    return fd;
  };
  auto linkNamed = [&](int fd) { return named.link(options, fd) == 0; };

  // Read-write: where it cannot be linked, it is copied to a named file.
  FdGuard file(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  const bool unnamed = file.fd >= 0;
  if (!unnamed) {
    auto fd = createNamed();
    if (!fd) return std::unexpected(std::move(fd.error()));
    file.fd = *fd;
  }
  // The replaced file's time, taken before the new content is written; none
  // when there is no file there yet.
  std::optional<timespec> replacedTime;
  if (options.newerThanReplaced) {
    struct stat old {};
    if (::fstatat(dir, p->name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) replacedTime = old.st_mtim;
  }
  if (::fchmod(file.fd, options.mode) != 0) return std::unexpected(MakePathError("chmod", target, errno));
  if (auto r = fill(file.fd); !r) return std::unexpected(std::move(r.error()));
  if (replacedTime) {
    if (auto r = advancePast(file.fd, *replacedTime, target); !r) return r;
  }
  if (options.durable && !syncFd(file.fd)) return std::unexpected(MakePathError("sync", target, errno));
  if (unnamed && !linkNamed(file.fd)) {
    // No way to name an unnamed file here (no /proc): copy it to a named one.
    auto fd = createNamed();
    if (!fd) return std::unexpected(std::move(fd.error()));
    FdGuard copy(*fd);
    if (::fchmod(copy.fd, options.mode) != 0) return std::unexpected(MakePathError("chmod", target, errno));
    auto size = FileStat(file.fd, target);
    if (!size) return std::unexpected(std::move(size.error()));
    if (auto r = CopyFileData(file.fd, 0, copy.fd, static_cast<uint64_t>(size->size), target); !r) return r;
    if (replacedTime) {
      if (auto r = advancePast(copy.fd, *replacedTime, target); !r) return r;
    }
    if (options.durable && !syncFd(copy.fd)) return std::unexpected(MakePathError("sync", target, errno));
  }
  if (::close(file.release()) != 0 && errno != EINTR) return std::unexpected(MakePathError("close", target, errno));
  if (::renameat(dir, named.name.c_str(), dir, p->name.c_str()) != 0) {
    return std::unexpected(MakePathError("rename", JoinPath({full(p->folder), named.name}) + " " + target, errno));
  }
  named.name.clear();
  // The new name is only durable once the folder's entry is.
  if (options.durable && !syncFd(dir)) return std::unexpected(MakePathError("sync", full(p->folder), errno));
  return {};
}

std::expected<void, PathError> Root::moveIn(const std::string& source, std::string_view rel, unsigned mode) const {
  auto p = parentOf(rel, "open", true);
  if (!p) return std::unexpected(std::move(p.error()));
  const std::string target = full(p->rel);
  FdGuard src(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (src.fd < 0) return std::unexpected(MakePathError("open", source, errno));
  struct stat sst {};
  struct stat dst {};
  if (::fstat(src.fd, &sst) != 0 || ::fstat(p->dir.fd, &dst) != 0) {
    return std::unexpected(MakePathError("stat", source, errno));
  }
  if (sst.st_dev != dst.st_dev) return std::unexpected(MakePathError("rename", source + " " + target, EXDEV));
  if (::fchmod(src.fd, mode) != 0) return std::unexpected(MakePathError("chmod", source, errno));
  if (!syncFd(src.fd)) return std::unexpected(MakePathError("sync", source, errno));
  if (::renameat(AT_FDCWD, source.c_str(), p->dir.fd, p->name.c_str()) != 0) {
    return std::unexpected(MakePathError("rename", source + " " + target, errno));
  }
  if (!syncFd(p->dir.fd)) return std::unexpected(MakePathError("sync", target, errno));
  return {};
}

std::expected<Root, PathError> Root::openDir(std::string_view rel) const {
  auto fd = resolve(rel, O_PATH | O_DIRECTORY, false, "open");
  if (!fd) return std::unexpected(std::move(fd.error()));
  return Root(*fd, full(rel), kernel_);
}

std::expected<File, PathError> Root::openAppend(std::string_view rel, unsigned mode) const {
  auto p = parentOf(rel, "open", false);
  if (!p) return std::unexpected(std::move(p.error()));
  const std::string target = full(p->rel);
  // O_NOFOLLOW: a link planted at the name is refused, never written through.
  // O_NONBLOCK: a pipe planted there cannot hold the caller.
  File file(::openat(p->dir.fd, p->name.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!file.isOpen()) return std::unexpected(MakePathError("open", target, errno));
  struct stat st {};
  if (::fstat(file.handle(), &st) != 0) return std::unexpected(MakePathError("stat", target, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(MakePathError("open", target, ENXIO));
  // A hard link would carry the writes to the file's other name, wherever that is.
  if (st.st_nlink != 1) return std::unexpected(MakePathError("open", target, EMLINK));
  return file;
}

}  // namespace platform
