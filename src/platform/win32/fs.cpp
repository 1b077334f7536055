#include "platform/fs.hpp"

#include "platform/file.hpp"
#include "platform/limits.hpp"
#include "platform/win32/wide.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <windows.h>

namespace platform {

namespace {

// Windows paths inside the program: both "/" and "\" separate, output uses
// "/". A path may start with a volume, either a drive ("C:") or a UNC share
// ("//server/share"); the share belongs to the root, so a UNC path is always
// absolute. A drive without a separator after it ("C:x") is relative to that
// drive's working directory, and a path starting with one separator ("/x") is
// relative to the working directory's volume.

bool isSep(char c) { return c == '/' || c == '\\'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of the volume at the start of `p`: 2 for a drive, the length of
// "//server/share" for a UNC share, else 0. A "//server" without a share is no
// volume (its name cannot be opened as a folder).
size_t volumeLen(std::string_view p) {
  if (p.size() >= 2 && isLetter(p[0]) && p[1] == ':') return 2;
  if (p.size() < 5 || !isSep(p[0]) || !isSep(p[1]) || isSep(p[2])) return 0;
  size_t i = 3;
  while (i < p.size() && !isSep(p[i])) ++i;  // the server
  if (i + 1 >= p.size() || isSep(p[i + 1])) return 0;
  ++i;
  while (i < p.size() && !isSep(p[i])) ++i;  // the share
  return i;
}

// The normal form of `vol` (a volume as volumeLen found it, or empty) followed
// by `rest`, which is cleaned lexically as a POSIX path is.
std::string cleanParts(std::string_view vol, std::string_view rest) {
  const bool unc = vol.size() > 2;
  const bool rooted = unc || (!rest.empty() && isSep(rest.front()));
  std::string out;
  out.reserve(vol.size() + rest.size() + 2);
  for (char c : vol) out.push_back(c == '\\' ? '/' : c);
  const size_t base = out.size();
  if (rooted) out.push_back('/');
  size_t dotdot = out.size();  // out before this index holds the root or leading ".." that cannot be undone
  const size_t n = rest.size();
  size_t r = 0;
  while (r < n) {
    if (isSep(rest[r])) {
      ++r;
    } else if (rest[r] == '.' && (r + 1 == n || isSep(rest[r + 1]))) {
      ++r;
    } else if (rest[r] == '.' && rest[r + 1] == '.' && (r + 2 == n || isSep(rest[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (out.size() > base) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if (out.size() > (rooted ? base + 1 : base)) out.push_back('/');
      for (; r < n && !isSep(rest[r]); ++r) out.push_back(rest[r]);
    }
  }
  if (out.size() == base) out.push_back('.');
  // A relative result whose first element holds a colon would read as a
  // drive ("a/../c:/x" must not become the absolute "c:/x"): keep it relative.
  if (vol.empty() && !rooted) {
    const size_t first = out.find('/');
    if (std::string_view(out).substr(0, first).find(':') != std::string_view::npos) out.insert(0, "./");
  }
  return out;
}

// A path Windows reported (backslashes, perhaps in the long "\\?\" form) in
// the program's form.
std::string programPath(std::wstring_view native) {
  std::string p = win32::Narrow(native);
  if (p.starts_with("\\\\?\\UNC\\")) {
    p.replace(0, 8, "//");
  } else if (p.starts_with("\\\\?\\")) {
    p.erase(0, 4);
  }
  return CleanPath(p);
}

// The form a Win32 call takes: absolute paths cleaned first, since the long
// form that Win32Path gives them takes "." and ".." literally.
std::wstring nativePath(std::string_view path) {
  if (IsAbsPath(path)) return win32::Win32Path(CleanPath(path));
  return win32::Win32Path(path);
}

std::error_code lastError() { return {win32::LastErrno(), std::generic_category()}; }

PathError pathError(std::string_view op, std::string_view path, int err) { return MakePathError(op, path, err); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Writes and reads go in pieces a DWORD can count.
constexpr size_t kMaxIo = size_t{1} << 30;

struct HandleCloser {
  HANDLE h;
  ~HandleCloser() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const size_t vol = volumeLen(path);
  return cleanParts(path.substr(0, vol), path.substr(vol));
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) {
      if (isSep(joined.back())) {
        // Separators would otherwise add up to a UNC prefix ("/" + "/server/share").
        while (!e.empty() && isSep(e.front())) e.remove_prefix(1);
      } else if (joined.back() != ':') {
        // After a bare drive ("C:") the next element stays drive-relative.
        joined.push_back('/');
      }
    }
    joined.append(e);
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

bool IsAbsPath(std::string_view path) {
  const size_t vol = volumeLen(path);
  if (vol == 2) return path.size() > 2 && isSep(path[2]);
  return vol > 2;
}

std::expected<std::string, std::error_code> AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  auto wd = WorkingDir();
  if (!wd) return std::unexpected(wd.error());
  const size_t vol = volumeLen(path);
  if (vol == 2) {
    // "C:x": relative to drive C's working directory, which is the process's
    // own when that is on C, else the one cmd.exe leaves in "=C:" (else the root).
    const std::string_view rest = path.substr(2);
    if (volumeLen(*wd) == 2 && (((*wd)[0] ^ path[0]) & ~0x20) == 0) return JoinPath({*wd, rest});
    const std::string drive(path.substr(0, 2));
    if (auto cwd = GetEnv("=" + drive); cwd && IsAbsPath(*cwd)) return JoinPath({*cwd, rest});
    return JoinPath({drive + "/", rest});
  }
  if (!path.empty() && isSep(path.front())) {
    return cleanParts(std::string_view(*wd).substr(0, volumeLen(*wd)), path);
  }
  return JoinPath({*wd, path});
}

std::string DirName(std::string_view path) {
  const size_t vol = volumeLen(path);
  size_t i = path.size();
  while (i > vol && !isSep(path[i - 1])) --i;
  return cleanParts(path.substr(0, vol), path.substr(vol, i - vol));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  const size_t full = path.size();
  while (!path.empty() && isSep(path.back())) path.remove_suffix(1);
  const size_t vol = volumeLen(path);
  path.remove_prefix(vol);
  // Nothing but a volume: the root, or a drive's working directory ("C:").
  if (path.empty()) return vol == 2 && full == 2 ? "." : "/";
  size_t i = path.size();
  while (i > 0 && !isSep(path[i - 1])) --i;
  return std::string(path.substr(i));
}

// Windows keeps the spelling the directory was entered with, so there is no
// $PWD to prefer.
std::expected<std::string, std::error_code> WorkingDir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return std::unexpected(lastError());
    if (n < buf.size()) return programPath(std::wstring_view(buf.data(), n));
    buf.resize(n);  // n counts the terminating NUL here
  }
}

std::expected<std::string, std::error_code> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(lastError());
    if (n < buf.size()) return programPath(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);  // truncated: try again with more room
  }
}

std::expected<std::string, std::error_code> ResolveSymlinks(std::string_view path) {
  HandleCloser h{CreateFileW(nativePath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (h.h == INVALID_HANDLE_VALUE) return std::unexpected(lastError());
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h.h, buf.data(), static_cast<DWORD>(buf.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::unexpected(lastError());
    if (n < buf.size()) return programPath(std::wstring_view(buf.data(), n));
    buf.resize(n);  // n counts the terminating NUL here
  }
}

std::string HomeDir() {
  if (auto profile = GetEnv("USERPROFILE"); profile && !profile->empty()) return CleanPath(*profile);
  auto drive = GetEnv("HOMEDRIVE");
  auto dir = GetEnv("HOMEPATH");
  if (drive && dir && !drive->empty() && !dir->empty()) return CleanPath(*drive + *dir);
  return "";
}

std::optional<std::string> GetEnv(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  // "=C:" names a drive's working directory; any other "=" cannot be in a name.
  if (name.find('=', 1) != std::string_view::npos) return std::nullopt;
  const std::wstring wname = win32::Widen(name);
  std::wstring buf(128, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, but empty
    }
    if (n < buf.size()) return win32::Narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);  // n counts the terminating NUL here
  }
}

FileKind KindOf(std::string_view path) {
  auto info = Stat(path);
  if (!info) return FileKind::Missing;
  switch (info->type) {
    case EntryType::Directory: return FileKind::Directory;
    case EntryType::Regular: return FileKind::Regular;
    default: return FileKind::Other;
  }
}

std::expected<FileBytes, PathError> ReadWholeFile(std::string_view path) {
  const std::string p(path);
  auto opened = OpenRegular(p);
  if (!opened) return std::unexpected(std::move(opened.error()));
  HANDLE h = reinterpret_cast<HANDLE>(opened->file.handle());
  // Sized from the metadata so that large files are read straight into place;
  // the loop still copes with files that grow.
  const size_t first = opened->info.size > 0 ? static_cast<size_t>(opened->info.size) + 1 : 64 * 1024;
  FileBytes t;
  for (;;) {
    if (t.size_ == t.room_) {
      FileBytes bigger;
      bigger.room_ = std::max(first, t.room_ * 2);
      bigger.data_ = static_cast<char*>(AllocateBig(bigger.room_));
      if (t.size_ > 0) std::memcpy(bigger.data_, t.data_, t.size_);
      bigger.size_ = t.size_;
      t = std::move(bigger);
    }
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min(t.room_ - t.size_, kMaxIo));
    if (!::ReadFile(h, t.data_ + t.size_, want, &n, nullptr)) {
      const DWORD err = GetLastError();
      if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) break;
      return std::unexpected(pathError("read", p, win32::ErrnoFromWin32(err)));
    }
    if (n == 0) break;
    t.size_ += n;
  }
  return t;
}

std::expected<std::string, PathError> ReadFile(std::string_view path) {
  auto bytes = ReadWholeFile(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(bytes->view());
}

namespace {

// The attributes of `path` itself, or INVALID_FILE_ATTRIBUTES.
DWORD attributesOf(std::string_view path) { return GetFileAttributesW(nativePath(path).c_str()); }

}  // namespace

// Windows has no permission bits to give: a new folder inherits its parent's
// access control list.
std::expected<void, PathError> MkdirAll(std::string_view path) {
  const std::string p(path);
  if (p.empty()) return std::unexpected(pathError("mkdir", p, ENOENT));
  if (const DWORD a = attributesOf(p); a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return {};
    return std::unexpected(pathError("mkdir", p, ENOTDIR));
  }
  // Parents first (never the volume itself); the last element is created below.
  const size_t vol = volumeLen(p);
  size_t end = p.size();
  while (end > vol + 1 && isSep(p[end - 1])) --end;
  size_t slash = end;
  while (slash > vol && !isSep(p[slash - 1])) --slash;
  if (slash > vol + 1) {
    if (auto r = MkdirAll(std::string_view(p).substr(0, slash - 1)); !r) return r;
  }
  if (!CreateDirectoryW(nativePath(p).c_str(), nullptr)) {
    const DWORD err = GetLastError();
    // Another process (or a racing call) may have created it meanwhile.
    if (err == ERROR_ALREADY_EXISTS) {
      if (const DWORD a = attributesOf(p); a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return {};
    }
    return std::unexpected(pathError("mkdir", p, win32::ErrnoFromWin32(err)));
  }
  return {};
}

namespace {

// Name-surrogate reparse points (symbolic links, junctions, WSL links) name
// another file and count as links; other reparse points (deduplicated or
// cloud files) are the files they appear to be.
bool isLink(DWORD attributes, DWORD reparseTag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(reparseTag);
}

EntryType typeOf(DWORD attributes, DWORD reparseTag) {
  if (isLink(attributes, reparseTag)) return EntryType::Symlink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryType::Directory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryType::Other;
  return EntryType::Regular;
}

int64_t nanosOf(const FILETIME& t) {
  return win32::UnixNanosFromFileTime((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

int64_t sizeOf(DWORD high, DWORD low) { return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low); }

// A name as the program spells it, or nullopt for a name that UTF-8 cannot
// spell (an unpaired surrogate): such an entry could not be opened again.
std::optional<std::string> entryName(const wchar_t* name) {
  const std::wstring_view w(name);
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] >= 0xD800 && w[i] <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      ++i;
    } else if (w[i] >= 0xD800 && w[i] <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return win32::Narrow(w);
}

struct Found {
  std::string name;
  PathInfo info;  // without device and inode: a listing does not carry them
};

// The entries of `dir` without "." and "..", unsorted; the errno on failure.
// Entries are listed with the basic information only (no short names) and in
// large batches.
std::expected<std::vector<Found>, int> listDir(std::string_view dir) {
  if (dir.empty()) return std::unexpected(ENOENT);
  std::wstring pattern = nativePath(dir);
  if (!pattern.empty() && pattern.back() != L'\\') pattern.push_back(L'\\');
  pattern.push_back(L'*');
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  std::vector<Found> out;
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // The root of an empty drive has no "." and ".." to find.
    if (err == ERROR_FILE_NOT_FOUND) return out;
    // A file where a folder was expected reads as POSIX says it.
    if (const DWORD a = attributesOf(dir); a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) {
      return std::unexpected(ENOTDIR);
    }
    return std::unexpected(win32::ErrnoFromWin32(err));
  }
  do {
    const wchar_t* n = fd.cFileName;
    if (n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0))) continue;
    auto name = entryName(n);
    if (!name) continue;
    // dwReserved0 holds the reparse tag when the entry is a reparse point.
    const EntryType type = typeOf(fd.dwFileAttributes, fd.dwReserved0);
    const int64_t size = type == EntryType::Directory ? 0 : sizeOf(fd.nFileSizeHigh, fd.nFileSizeLow);
    out.push_back({std::move(*name), PathInfo{type, size, nanosOf(fd.ftLastWriteTime), 0, 0}});
  } while (FindNextFileW(h, &fd));
  const DWORD err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return std::unexpected(win32::ErrnoFromWin32(err));
  return out;
}

// Metadata through a handle opened for attributes only (which no sharing mode
// of another opener can refuse), so that the volume serial number and the file
// index give the file's identity.
std::expected<PathInfo, PathError> statPath(std::string_view path, bool follow, std::string_view op) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HandleCloser h{CreateFileW(nativePath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags,
                             nullptr)};
  if (h.h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // A few system files cannot be opened at all; their directory entry still
    // tells what they are (it does not follow links, so only without follow).
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!follow && err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND &&
        GetFileAttributesExW(nativePath(path).c_str(), GetFileExInfoStandard, &data)) {
      const EntryType type = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryType::Directory
                             : (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? EntryType::Symlink
                                                                                      : EntryType::Regular;
      return PathInfo{type, sizeOf(data.nFileSizeHigh, data.nFileSizeLow), nanosOf(data.ftLastWriteTime), 0, 0};
    }
    return std::unexpected(pathError(op, path, win32::ErrnoFromWin32(err)));
  }
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!GetFileInformationByHandle(h.h, &fi)) return std::unexpected(pathError(op, path, win32::LastErrno()));
  DWORD tag = 0;
  if (!follow && (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    FILE_ATTRIBUTE_TAG_INFO tagInfo{};
    if (GetFileInformationByHandleEx(h.h, FileAttributeTagInfo, &tagInfo, sizeof tagInfo)) tag = tagInfo.ReparseTag;
  }
  EntryType type = typeOf(fi.dwFileAttributes, tag);
  // Devices and pipes opened by name ("NUL", "//./pipe/x") are no regular files.
  if (type == EntryType::Regular && GetFileType(h.h) != FILE_TYPE_DISK) type = EntryType::Other;
  const int64_t size = type == EntryType::Directory ? 0 : sizeOf(fi.nFileSizeHigh, fi.nFileSizeLow);
  return PathInfo{type, size, nanosOf(fi.ftLastWriteTime), fi.dwVolumeSerialNumber,
                  (static_cast<uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow};
}

// Mirrors the POSIX walker: a directory's key carries a "/" at its end, so that
// visiting siblings in key order yields the paths in byte order.
void walkDir(std::string& full, std::string& rel, const PathInfo& self, const WalkOptions& options,
             const WalkVisitor& visit) {
  auto listed = listDir(full);
  if (!listed) return;
  if (options.directories) visit(std::string_view(rel).substr(0, rel.empty() ? 0 : rel.size() - 1), self);
  std::vector<Found>& entries = *listed;
  if (!options.files) {
    std::erase_if(entries, [](const Found& e) { return e.info.type != EntryType::Directory; });
  }
  for (Found& e : entries) {
    if (e.info.type == EntryType::Directory) e.name.push_back('/');
  }
  std::sort(entries.begin(), entries.end(), [](const Found& a, const Found& b) { return a.name < b.name; });
  const size_t fullLen = full.size();
  const size_t relLen = rel.size();
  for (const Found& e : entries) {
    if (e.info.type == EntryType::Directory) {
      // Links (reparse points) are entries of their own kind and never entered.
      if (!isSep(full.back())) full.push_back('/');
      full.append(e.name, 0, e.name.size() - 1);
      rel.append(e.name);
      walkDir(full, rel, e.info, options, visit);
    } else {
      rel.append(e.name);
      visit(rel, e.info);
    }
    full.resize(fullLen);
    rel.resize(relLen);
  }
}

}  // namespace

std::expected<std::vector<DirEntry>, PathError> ReadDirSorted(std::string_view path) {
  auto listed = listDir(path);
  if (!listed) return std::unexpected(pathError("open", path, listed.error()));
  std::vector<DirEntry> entries;
  entries.reserve(listed->size());
  for (Found& f : *listed) entries.push_back({std::move(f.name), f.info.type});
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

std::expected<PathInfo, PathError> Stat(std::string_view path) { return statPath(path, true, "stat"); }

std::expected<PathInfo, PathError> Lstat(std::string_view path) { return statPath(path, false, "lstat"); }

// Entries below the root carry what their directory listing tells, which is
// everything but device and inode (both 0): reading those would cost opening
// every file.
void Walk(std::string_view root, const WalkOptions& options, const WalkVisitor& visit) {
  // Absolute, so that deep trees are reached in the long form past 260 characters.
  std::string full = AbsPath(root).value_or(std::string(root));
  auto info = options.followRoot ? Stat(full) : Lstat(full);
  if (!info) return;
  if (info->type != EntryType::Directory) {
    if (options.files) visit("", *info);
    return;
  }
  std::string rel;
  full.reserve(full.size() + 256);
  rel.reserve(256);
  walkDir(full, rel, *info, options, visit);
}

void WalkNoFollow(std::string_view root, const WalkVisitor& visit) { Walk(root, WalkOptions{}, visit); }

std::expected<void, PathError> WriteAll(FileHandle fd, std::string_view data, std::string_view path) {
  HANDLE h = reinterpret_cast<HANDLE>(fd);
  while (!data.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, data.data(), static_cast<DWORD>(std::min(data.size(), kMaxIo)), &n, nullptr)) {
      return std::unexpected(pathError("write", path, win32::LastErrno()));
    }
    data.remove_prefix(n);
  }
  return {};
}

// A read-only attribute stops DeleteFileW and RemoveDirectoryW where POSIX
// would remove the entry (its directory being writable): it is cleared first,
// and put back if the removal fails all the same.
std::expected<void, PathError> Remove(std::string_view path) {
  const std::wstring native = nativePath(path);
  const DWORD a = GetFileAttributesW(native.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return std::unexpected(pathError("remove", path, win32::LastErrno()));
  // A link to a folder is a folder entry: RemoveDirectoryW removes the link only.
  const bool dir = (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  auto removeIt = [&] { return dir ? RemoveDirectoryW(native.c_str()) : DeleteFileW(native.c_str()); };
  if (removeIt()) return {};
  DWORD err = GetLastError();
  constexpr DWORD kSettable = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                              FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM |
                              FILE_ATTRIBUTE_TEMPORARY;
  if (err == ERROR_ACCESS_DENIED && (a & FILE_ATTRIBUTE_READONLY)) {
    const DWORD writable = a & kSettable & ~FILE_ATTRIBUTE_READONLY;
    if (SetFileAttributesW(native.c_str(), writable != 0 ? writable : FILE_ATTRIBUTE_NORMAL)) {
      if (removeIt()) return {};
      err = GetLastError();
      SetFileAttributesW(native.c_str(), a & kSettable);
    }
  }
  return std::unexpected(pathError("remove", path, win32::ErrnoFromWin32(err)));
}

}  // namespace platform
