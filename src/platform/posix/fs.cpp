/*
 * Handles paths as text and reads, lists, walks and changes the file system behind them. CleanPath
 * is the base of the text functions: JoinPath, DirName and AbsPath all end in it, and none of them
 * resolves symbolic links. Walk checks the root and then leaves the recursion to walkDir, which
 * reuses two path buffers and visits entries in byte order of their paths. Most operations report
 * a PathError, but a walk passes silently over what it cannot open or stat.
 */
#include "platform/fs.hpp"

#include "platform/file.hpp"
#include "platform/limits.hpp"
#include "platform/posix/posix_stat.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace

// Shortens a path by its text only, in one pass: "a/./b//../c" builds "a", then "a/b", falls back
// to "a" at the "..", and ends as "a/c". Because links are not looked at, "link/.." becomes "."
// wherever the link points.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out before this index holds the root or leading ".." that cannot be undone
  if (rooted) {
    out.push_back('/');
    // Starting both behind the root means ".." can never remove it: "/../a" gives "/a".
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // The branch before has already taken a "." that ends the path, so path[r + 1] exists when
      // this test reads it.
      r += 2;
      if (out.size() > dotdot) {
        // Drops the last element with the slash before it: "a/b" becomes "a", and "a" becomes
        // empty.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // A leading ".." has to stay, so the limit moves past it. For "../.." the limit is 2 after
        // the first element, which makes the second append rather than undo, leaving "../..".
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// Empty elements are skipped, and an absolute one does not start over: "/a" and "/b" join to
// "/a/b". With nothing to join the result is empty, not ".".
std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::expected<std::string, std::error_code> AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  auto wd = WorkingDir();
  if (!wd) return std::unexpected(wd.error());
  return JoinPath({*wd, path});
}

// Cuts after the last slash, then cleans: "/a/b" gives "/a", and "file" gives ".". A trailing
// slash counts, so "/a/" gives "/a".
std::string DirName(std::string_view path) {
  size_t i = path.size();
  while (i > 0 && path[i - 1] != '/') --i;
  return CleanPath(path.substr(0, i));
}

// Trailing slashes are ignored here, so "/a/b/" gives "b"; a path of slashes alone gives "/".
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::expected<std::string, std::error_code> WorkingDir() {
  struct stat dot {};
  if (::stat(".", &dot) != 0) return std::unexpected(lastError());
  // PWD may name the directory through a symbolic link, a spelling that getcwd would lose. It is
  // used only when its device and inode match those of ".", since the variable can be stale.
  if (auto pwd = GetEnv("PWD"); pwd && IsAbsPath(*pwd)) {
    struct stat named {};
    if (::stat(pwd->c_str(), &named) == 0 && named.st_dev == dot.st_dev && named.st_ino == dot.st_ino) {
      return *pwd;
    }
  }
  std::vector<char> buf(256);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    // ERANGE only means that the buffer is too small, so the loop doubles it and tries again.
    if (errno != ERANGE) return std::unexpected(lastError());
    buf.resize(buf.size() * 2);
  }
}

std::expected<std::string, std::error_code> ExecutablePath() {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(lastError());
    // readlink neither terminates the text nor reports truncation. A result that fills the buffer
    // exactly may have been cut, so only a shorter one is accepted.
    if (static_cast<size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<size_t>(n));
      // The kernel marks a program whose file was replaced or removed while running.
      constexpr std::string_view deleted = " (deleted)";
      if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
      return path;
    }
    buf.resize(buf.size() * 2);  // possibly truncated: try again with more room
  }
}

std::expected<std::string, std::error_code> ResolveSymlinks(std::string_view path) {
  // Given a null buffer, realpath allocates the result with malloc, so it has to be released with
  // free. The path must exist, or an error is returned.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(std::string(path).c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(lastError());
  return std::string(real.get());
}

std::string HomeDir() {
  // An empty HOME counts as unset, and the user database is asked instead.
  if (auto home = GetEnv("HOME"); home && !home->empty()) return *home;
  std::vector<char> buf(4096);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  // A user without an entry leaves `found` null, as does a failed lookup; both give an empty
  // string.
  if (found == nullptr || found->pw_dir == nullptr) return "";
  return found->pw_dir;
}

std::optional<std::string> GetEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

FileKind KindOf(std::string_view path) {
  struct stat st {};
  // stat follows links, so a link to a directory counts as a directory. Any failure counts as
  // Missing, including a dangling link.
  if (::stat(std::string(path).c_str(), &st) != 0) return FileKind::Missing;
  if (S_ISDIR(st.st_mode)) return FileKind::Directory;
  if (S_ISREG(st.st_mode)) return FileKind::Regular;
  return FileKind::Other;
}

std::expected<FileBytes, PathError> ReadWholeFile(std::string_view path) {
  const std::string p(path);
  auto opened = OpenRegular(p);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Sized from the metadata so that large files (index files of 100k entries)
  // are read straight into place; the loop still copes with files that grow.
  const size_t first = opened->info.size > 0 ? static_cast<size_t>(opened->info.size) + 1 : 64 * 1024;
  FileBytes t;
  for (;;) {
    // The extra byte in `first` saves a reallocation: a 10-byte file gets room for 11, so after
    // reading 10 the buffer is not full and the next read can return 0. Files that report size 0,
    // as those under /proc do, start with 64 KiB and double from there.
    if (t.size_ == t.room_) {
      FileBytes bigger;
      bigger.room_ = std::max(first, t.room_ * 2);
      bigger.data_ = static_cast<char*>(AllocateBig(bigger.room_));
      if (t.size_ > 0) std::memcpy(bigger.data_, t.data_, t.size_);
      bigger.size_ = t.size_;
      t = std::move(bigger);
    }
    const ssize_t n = ::read(opened->file.handle(), t.data_ + t.size_, t.room_ - t.size_);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(MakePathError("read", p, errno));
    }
    t.size_ += static_cast<size_t>(n);
  }
  return t;
}

std::expected<std::string, PathError> ReadFile(std::string_view path) {
  auto bytes = ReadWholeFile(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(bytes->view());
}

// Creates missing parents by recursion: for "/a/b/" the trailing slash is passed over, the slash
// at index 2 is found, and "/a" is made first. The recursion stops at a directory that exists or
// at a path with no parent left to make. Parents already created stay in place when a later step
// fails.
std::expected<void, PathError> MkdirAll(std::string_view path) {
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(MakePathError("mkdir", p, ENOTDIR));
  }
  // Parents first; the last element is created below.
  size_t end = p.size();
  while (end > 1 && p[end - 1] == '/') --end;
  size_t slash = p.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MkdirAll(std::string_view(p).substr(0, slash)); !r) return r;
  }
  if (::mkdir(p.c_str(), 0755) != 0) {
    // Saved because the stat below may overwrite errno.
    int err = errno;
    // Another process (or a racing call) may have created it meanwhile.
    if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(MakePathError("mkdir", p, err));
  }
  return {};
}

namespace {

PathError pathError(std::string_view op, std::string_view path, int err) { return MakePathError(op, path, err); }

bool isDotOrDotDot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

// One directory's entries with their metadata, read through the directory's own
// descriptor so that every entry costs one fstatat and no path lookup.
struct WalkEntry {
  std::string key;  // the name, with "/" appended for directories (see walkDir)
  PathInfo info;
};

// Visits one directory and everything below it. `full` is the path to open and `rel` the path
// reported; both are shared by all levels, extended before a descent and cut back after it. Below
// the top, `rel` ends with "/". Only the root may be a symbolic link, and only with followRoot:
// O_NOFOLLOW keeps the walk from entering a directory that was replaced by a link after it was
// listed.
void walkDir(std::string& full, std::string& rel, bool top, const WalkOptions& options, const WalkVisitor& visit) {
  const int follow = top && options.followRoot ? 0 : O_NOFOLLOW;
  const int fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | follow | O_CLOEXEC);
  // A directory that cannot be opened is left out entirely, without a visit of its own.
  if (fd < 0) return;
  if (options.directories) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      // Directories' paths carry a "/" at the end while walking (see below).
      visit(std::string_view(rel).substr(0, rel.empty() ? 0 : rel.size() - 1), PathInfoOf(st));
    }
  }
  DIR* dir = ::fdopendir(fd);
  // fdopendir takes over the descriptor only when it succeeds; after that closedir closes it, and
  // here it must be closed by hand.
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<WalkEntry> entries;
  while (const struct dirent* de = ::readdir(dir)) {
    if (isDotOrDotDot(de->d_name)) continue;
    // Directories only: other entries need no stat when the type is known.
    if (!options.files && de->d_type != DT_DIR && de->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished meanwhile
    // Catches entries whose type readdir did not know and the stat has now settled.
    if (!options.files && !S_ISDIR(st.st_mode)) continue;
    WalkEntry& e = entries.emplace_back(WalkEntry{de->d_name, PathInfoOf(st)});
    // A directory's name followed by "/" sorts exactly where the paths below it
    // sort, so visiting siblings in key order yields paths in byte order.
    if (e.info.type == EntryType::Directory) e.key.push_back('/');
  }
  ::closedir(dir);  // one descriptor at a time, however deep the tree
  // For a directory "a" beside a file "a.txt", the keys are "a/" and "a.txt". As '.' sorts before
  // '/', the file comes first and "a/b" after it, just as the full paths compare; the bare name
  // "a" would reverse them.
  std::sort(entries.begin(), entries.end(), [](const WalkEntry& a, const WalkEntry& b) { return a.key < b.key; });
  const size_t fullLen = full.size();
  const size_t relLen = rel.size();
  for (const WalkEntry& e : entries) {
    if (e.info.type == EntryType::Directory) {
      full.push_back('/');
      // The key's final "/" is left out of the path to open but kept in `rel`, ready for the names
      // below.
      full.append(e.key, 0, e.key.size() - 1);
      rel.append(e.key);
      walkDir(full, rel, false, options, visit);
    } else {
      rel.append(e.key);
      visit(rel, e.info);
    }
    // Removes what this entry appended, so the next sibling starts from the directory's own path
    // again.
    full.resize(fullLen);
    rel.resize(relLen);
  }
}

}  // namespace

std::expected<std::vector<DirEntry>, PathError> ReadDirSorted(std::string_view path) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(pathError("open", p, errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved before close, which may change errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(pathError("fdopendir", p, err));
  }
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure. Clearing errno before each call is what
    // tells the two apart.
    errno = 0;
    const struct dirent* de = ::readdir(dir);
    if (de == nullptr) {
      if (errno != 0) {
        const int err = errno;
        ::closedir(dir);
        return std::unexpected(pathError("readdirent", p, err));
      }
      break;
    }
    if (isDotOrDotDot(de->d_name)) continue;
    EntryType type = EntryType::Other;
    switch (de->d_type) {
      case DT_DIR: type = EntryType::Directory; break;
      case DT_REG: type = EntryType::Regular; break;
      case DT_LNK: type = EntryType::Symlink; break;
      case DT_UNKNOWN: {
        // Some file systems leave the type to a stat of the entry itself.
        struct stat st {};
        // An entry that vanished since it was listed is skipped, not reported as an error.
        if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = EntryTypeOfMode(st.st_mode);
        break;
      }
      default: break;
    }
    entries.push_back({de->d_name, type});
  }
  ::closedir(dir);
  // Sorts by bare name, so unlike in a walk a directory "a" comes before a file "a.txt".
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

std::expected<PathInfo, PathError> Stat(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(pathError("stat", p, errno));
  return PathInfoOf(st);
}

// Describes a symbolic link itself, where Stat describes what it points to.
std::expected<PathInfo, PathError> Lstat(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(pathError("lstat", p, errno));
  return PathInfoOf(st);
}

void Walk(std::string_view root, const WalkOptions& options, const WalkVisitor& visit) {
  std::string full(root);
  auto info = options.followRoot ? Stat(full) : Lstat(full);
  // A root that cannot be examined yields no visits, which the caller cannot tell from a root with
  // nothing to report.
  if (!info) return;
  if (info->type != EntryType::Directory) {
    // A root that is not a directory is reported once, with an empty relative path.
    if (options.files) visit("", *info);
    return;
  }
  std::string rel;
  full.reserve(full.size() + 256);
  rel.reserve(256);
  walkDir(full, rel, true, options, visit);
}

void WalkNoFollow(std::string_view root, const WalkVisitor& visit) { Walk(root, WalkOptions{}, visit); }

std::expected<void, PathError> WriteAll(FileHandle fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pathError("write", path, errno));
    }
    // write may take only part of the data; the loop goes on with the rest. When a later write
    // fails, the earlier parts are already in the file.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Tries unlink first and rmdir second, so the type need not be looked up beforehand. When a file
// cannot be unlinked, rmdir answers ENOTDIR and unlink's reason is reported; for a directory that
// still has entries, rmdir's own reason is. Nothing is removed recursively.
std::expected<void, PathError> Remove(std::string_view path) {
  const std::string p(path);
  if (::unlink(p.c_str()) == 0) return {};
  const int unlinkErr = errno;
  if (::rmdir(p.c_str()) == 0) return {};
  // Report the reason that fits what the path is: a directory's from rmdir.
  const int err = errno == ENOTDIR ? unlinkErr : errno;
  return std::unexpected(pathError("remove", p, err));
}

}  // namespace platform
