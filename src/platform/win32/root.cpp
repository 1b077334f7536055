// Windows: the root is a directory HANDLE, and a path below it is opened one
// element at a time relative to the handle of the element before (NtCreateFile
// with a root directory), never as a joined string, so that nothing renamed
// meanwhile can move a lookup elsewhere. Symbolic links and junctions are never
// followed, not even those that would stay inside (ELOOP; lstat and removal
// see the link itself). Names that Windows cannot keep as plain names (devices,
// streams, trailing dots and blanks) are refused before any call, and an 8.3
// short name must be the file's own long name. Permission bits (`mode`) have no
// Windows counterpart and are not applied.
#include "platform/root.hpp"

#include "platform/names.hpp"
#include "platform/tempfile.hpp"
#include "platform/win32/wide.hpp"

#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace platform {

namespace {

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// NTSTATUS values that are told apart here (ntstatus.h clashes with winnt.h).
constexpr NTSTATUS kStatusNotImplemented = static_cast<NTSTATUS>(0xC0000002);
constexpr NTSTATUS kStatusInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003);
constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS kStatusNameCollision = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS kStatusSharingViolation = static_cast<NTSTATUS>(0xC0000043);
constexpr NTSTATUS kStatusDeletePending = static_cast<NTSTATUS>(0xC0000056);
constexpr NTSTATUS kStatusFileIsADirectory = static_cast<NTSTATUS>(0xC00000BA);
constexpr NTSTATUS kStatusNotSupported = static_cast<NTSTATUS>(0xC00000BB);
constexpr NTSTATUS kStatusNotADirectory = static_cast<NTSTATUS>(0xC0000103);

// Information classes that mingw-w64's headers lack.
constexpr int kFileDispositionInformationEx = 64;
constexpr int kFileRenameInformationEx = 65;
constexpr ULONG kDispositionDelete = 0x1;
constexpr ULONG kDispositionPosixSemantics = 0x2;
constexpr ULONG kDispositionIgnoreReadOnly = 0x10;
constexpr ULONG kRenameReplaceIfExists = 0x1;
constexpr ULONG kRenamePosixSemantics = 0x2;
constexpr ULONG kRenameIgnoreReadOnly = 0x40;

int errnoOfStatus(NTSTATUS s) {
  switch (s) {
    case kStatusDeletePending:  // on its way out: gone for every new lookup
      return ENOENT;
    case kStatusFileIsADirectory:
      return EISDIR;
    case kStatusNotADirectory:
      return ENOTDIR;
    default:
      return win32::ErrnoFromWin32(RtlNtStatusToDosError(s));
  }
}

bool unsupportedStatus(NTSTATUS s) {
  return s == kStatusInvalidParameter || s == kStatusNotSupported || s == kStatusInvalidInfoClass ||
         s == kStatusNotImplemented;
}

HANDLE asHandle(FileHandle h) { return reinterpret_cast<HANDLE>(h); }

// An owned HANDLE, closed when the scope ends.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  [[nodiscard]] HANDLE get() const { return h_; }
  [[nodiscard]] bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset() {
    if (valid()) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Opens `name` (one element, or empty for `dir` itself) relative to the
// directory handle `dir`, never following a reparse point: the caller looks
// at what it got. Case-insensitive, as every Win32 open is.
std::expected<Handle, NTSTATUS> ntOpen(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG disposition,
                                       ULONG options) {
  if (name.size() > 32767) return std::unexpected(kStatusInvalidParameter);
  UNICODE_STRING us;
  us.Buffer = const_cast<PWSTR>(name.data());
  us.Length = us.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS s = NtCreateFile(&h, access | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, kShareAll,
                                  disposition, options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT,
                                  nullptr, 0);
  if (s < 0) return std::unexpected(s);
  return Handle(h);
}

std::expected<Handle, int> openAt(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG disposition,
                                  ULONG options) {
  auto h = ntOpen(dir, name, access, disposition, options);
  if (!h) return std::unexpected(errnoOfStatus(h.error()));
  return std::move(*h);
}

struct Attributes {
  DWORD attributes = 0;
  bool link = false;  // a symbolic link or a junction: a name for something elsewhere
  [[nodiscard]] bool directory() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
  [[nodiscard]] bool reparse() const { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
};

std::expected<Attributes, int> attributesOf(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
    return std::unexpected(win32::LastErrno());
  }
  Attributes a;
  a.attributes = tag.FileAttributes;
  a.link = a.reparse() && IsReparseTagNameSurrogate(tag.ReparseTag);
  return a;
}

// True when the file open at `h` has `name` as its long name (letter case aside):
// an 8.3 alias such as "PROGRA~1" reaches a file whose real name differs.
bool longNameIs(HANDLE h, std::string_view name) {
  std::wstring buf(512, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
  if (n >= buf.size()) {
    buf.assign(n + 1, L'\0');
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
  }
  if (n == 0 || n >= buf.size()) return false;
  buf.resize(n);
  while (!buf.empty() && buf.back() == L'\\') buf.pop_back();
  const std::wstring_view last = std::wstring_view(buf).substr(buf.find_last_of(L'\\') + 1);
  const std::wstring want = win32::Widen(name);
  return CompareStringOrdinal(last.data(), static_cast<int>(last.size()), want.data(), static_cast<int>(want.size()),
                              TRUE) == CSTR_EQUAL;
}

// Checks what an element opened: the errno that refuses it, or 0.
int refusal(HANDLE h, std::string_view name, bool allowLink) {
  auto a = attributesOf(h);
  if (!a) return a.error();
  if (a->link && !allowLink) return ELOOP;
  if (LooksLikeShortName(name) && !longNameIs(h, name)) return ENOENT;
  return 0;
}

// A request path checked and split into its elements (none for the root itself).
struct Request {
  std::vector<std::string> parts;
  std::string rel = ".";  // cleaned, "/"-separated
  [[nodiscard]] std::string_view last() const { return parts.back(); }
};

std::string slashed(std::string_view rel) {
  std::string s(rel);
  for (auto& c : s)
    if (c == '\\') c = '/';
  return s;
}

// The request path `rel` below `root` split into elements: no NUL (EINVAL), no
// name Windows cannot keep (`refusedCode`), not climbing out (outside).
std::expected<Request, PathError> request(const Root& root, std::string_view rel, std::string_view op,
                                          int refusedCode) {
  if (rel.find('\0') != std::string_view::npos) return std::unexpected(MakePathError(op, root.path(), EINVAL));
  if (WindowsRefusesPath(rel)) return std::unexpected(MakePathError(op, root.full(rel), refusedCode));
  Request r;
  const std::string s = slashed(rel);
  std::string_view rest = s;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (r.parts.empty()) {
        PathError e = MakePathError(op, root.full(rel), EXDEV);
        e.outside = true;
        return std::unexpected(std::move(e));
      }
      r.parts.pop_back();
      continue;
    }
    r.parts.emplace_back(part);
  }
  if (!r.parts.empty()) {
    r.rel.clear();
    for (const auto& p : r.parts) {
      if (!r.rel.empty()) r.rel.push_back('/');
      r.rel += p;
    }
  }
  return r;
}

// The directory reached by the first `count` elements of `parts`: an owned
// handle, or the root's own when there are none.
struct Dir {
  Handle owned;
  HANDLE root = nullptr;
  [[nodiscard]] HANDLE get() const { return owned.valid() ? owned.get() : root; }
};

constexpr ACCESS_MASK kDirAccess = FILE_TRAVERSE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;

std::expected<Dir, int> walk(HANDLE root, const std::vector<std::string>& parts, size_t count) {
  Dir d;
  d.root = root;
  for (size_t i = 0; i < count; ++i) {
    auto next = openAt(d.get(), win32::Widen(parts[i]), kDirAccess, FILE_OPEN, FILE_DIRECTORY_FILE);
    if (!next) return std::unexpected(next.error());
    if (const int err = refusal(next->get(), parts[i], false); err != 0) return std::unexpected(err);
    d.owned = std::move(*next);
  }
  return d;
}

// Opens the last element of `r` below `root` with `access`; a link is refused
// unless `allowLink`.
std::expected<Handle, int> openPath(HANDLE root, const Request& r, ACCESS_MASK access, ULONG disposition, ULONG options,
                                    bool allowLink) {
  auto dir = walk(root, r.parts, r.parts.size() - 1);
  if (!dir) return std::unexpected(dir.error());
  auto h = openAt(dir->get(), win32::Widen(r.last()), access, disposition, options);
  if (!h) return std::unexpected(h.error());
  if (const int err = refusal(h->get(), r.last(), allowLink); err != 0) return std::unexpected(err);
  auto a = attributesOf(h->get());
  if (!a) return std::unexpected(a.error());
  if (a->reparse() && !a->link && (access & FILE_READ_DATA) != 0 && !a->directory()) {
    // A reparse point that is the file itself (a cloud placeholder, a
    // deduplicated file) is read through its file system filter: open it again
    // following the point, and make sure that is still the same file.
    BY_HANDLE_FILE_INFORMATION before{};
    BY_HANDLE_FILE_INFORMATION after{};
    const std::wstring name = win32::Widen(r.last());
    UNICODE_STRING us;
    us.Buffer = const_cast<PWSTR>(name.data());
    us.Length = us.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir->get(), nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE raw = nullptr;
    const NTSTATUS s = NtCreateFile(&raw, access | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, kShareAll,
                                    FILE_OPEN, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (s < 0) return std::unexpected(errnoOfStatus(s));
    Handle followed(raw);
    if (!GetFileInformationByHandle(h->get(), &before) || !GetFileInformationByHandle(raw, &after)) {
      return std::unexpected(win32::LastErrno());
    }
    if (before.dwVolumeSerialNumber != after.dwVolumeSerialNumber || before.nFileIndexHigh != after.nFileIndexHigh ||
        before.nFileIndexLow != after.nFileIndexLow) {
      return std::unexpected(ELOOP);
    }
    return followed;
  }
  return std::move(*h);
}

// Before a name is made or replaced: an element that looks like an 8.3 alias
// must not reach an existing file with another long name.
int aliasRefusal(HANDLE dir, std::string_view name) {
  if (!LooksLikeShortName(name)) return 0;
  auto h = openAt(dir, win32::Widen(name), FILE_READ_ATTRIBUTES, FILE_OPEN, 0);
  if (!h) return 0;
  return longNameIs(h->get(), name) ? 0 : EINVAL;
}

// Deletes the file or empty folder open at `h` (with DELETE access) once the
// handle closes; at once where the file system has POSIX semantics.
int deleteOnClose(HANDLE h) {
  IO_STATUS_BLOCK io{};
  ULONG flags = kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly;
  NTSTATUS s = NtSetInformationFile(h, &io, &flags, sizeof flags,
                                    static_cast<FILE_INFORMATION_CLASS>(kFileDispositionInformationEx));
  if (s >= 0) return 0;
  if (!unsupportedStatus(s)) return errnoOfStatus(s);
  // Older systems: a read-only file can only be deleted once it is writable.
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    FILE_BASIC_INFO set{};
    set.FileAttributes = basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (set.FileAttributes == 0) set.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    (void)SetFileInformationByHandle(h, FileBasicInfo, &set, sizeof set);
  }
  FILE_DISPOSITION_INFO d{};
  d.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d)) return win32::LastErrno();
  return 0;
}

constexpr ACCESS_MASK kDeleteAccess = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;

// Removes `name` in `parent` with everything below it, never following a link.
int removeTree(HANDLE parent, const std::wstring& name) {
  auto h = openAt(parent, name, kDeleteAccess, FILE_OPEN, 0);
  if (!h) return h.error();
  auto a = attributesOf(h->get());
  if (!a) return a.error();
  if (a->directory() && !a->reparse()) {
    // The listing comes from the very folder opened above.
    auto list = openAt(h->get(), L"", FILE_LIST_DIRECTORY | FILE_TRAVERSE, FILE_OPEN, FILE_DIRECTORY_FILE);
    if (!list) return list.error();
    std::vector<std::wstring> names;
    std::vector<char> buf(64 * 1024);
    FILE_INFO_BY_HANDLE_CLASS cls = FileFullDirectoryRestartInfo;
    while (GetFileInformationByHandleEx(list->get(), cls, buf.data(), static_cast<DWORD>(buf.size()))) {
      cls = FileFullDirectoryInfo;
      for (size_t off = 0;;) {
        const auto* e = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buf.data() + off);
        const std::wstring_view n(e->FileName, e->FileNameLength / sizeof(wchar_t));
        if (n != L"." && n != L"..") names.emplace_back(n);
        if (e->NextEntryOffset == 0) break;
        off += e->NextEntryOffset;
      }
    }
    if (const DWORD err = GetLastError(); err != ERROR_NO_MORE_FILES && err != ERROR_FILE_NOT_FOUND) {
      return win32::ErrnoFromWin32(err);
    }
    for (const auto& n : names) {
      const int err = removeTree(list->get(), n);
      if (err != 0 && err != ENOENT) return err;  // ENOENT: gone meanwhile
    }
  }
  return deleteOnClose(h->get());
}

// Renames the file open at `h` (with DELETE access) to `name` in the folder
// `dir`, replacing a file there when `replace`. A sharing violation or a
// denial (a scanner or an indexer holding the file for a moment) is retried a
// few times, for well under a second in all.
std::atomic<bool> renameEx{true};  // cleared where the system has no FileRenameInformationEx

// A FILE_RENAME_INFORMATION (or FILE_LINK_INFORMATION, the same layout):
// flags (or the BOOLEAN ReplaceIfExists), the folder `dir` and `name` in it.
std::vector<std::byte> nameInfo(ULONG flags, HANDLE dir, std::wstring_view name) {
  const size_t at = offsetof(FILE_RENAME_INFO, FileName);
  std::vector<std::byte> buf(at + (name.size() + 1) * sizeof(wchar_t));
  const ULONG length = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::memcpy(buf.data(), &flags, sizeof flags);
  std::memcpy(buf.data() + offsetof(FILE_RENAME_INFO, RootDirectory), &dir, sizeof dir);
  std::memcpy(buf.data() + offsetof(FILE_RENAME_INFO, FileNameLength), &length, sizeof length);
  std::memcpy(buf.data() + at, name.data(), length);
  return buf;
}

NTSTATUS renameOnce(HANDLE h, HANDLE dir, std::wstring_view name, bool replace) {
  IO_STATUS_BLOCK io{};
  if (renameEx.load(std::memory_order_relaxed)) {
    // POSIX semantics: a target that another handle holds open is replaced too.
    auto buf = nameInfo(kRenamePosixSemantics | (replace ? kRenameReplaceIfExists | kRenameIgnoreReadOnly : 0), dir, name);
    const NTSTATUS s = NtSetInformationFile(h, &io, buf.data(), static_cast<ULONG>(buf.size()),
                                            static_cast<FILE_INFORMATION_CLASS>(kFileRenameInformationEx));
    if (!unsupportedStatus(s)) return s;
    renameEx.store(false, std::memory_order_relaxed);
  }
  auto buf = nameInfo(replace ? 1 : 0, dir, name);  // the BOOLEAN ReplaceIfExists, zero-padded
  return NtSetInformationFile(h, &io, buf.data(), static_cast<ULONG>(buf.size()), FileRenameInformation);
}

int renameTo(HANDLE h, HANDLE dir, std::string_view name, bool replace) {
  const std::wstring wide = win32::Widen(name);
  DWORD pause = 5;
  for (int attempt = 0;; ++attempt) {
    const NTSTATUS s = renameOnce(h, dir, wide, replace);
    if (s >= 0) return 0;
    if ((s != kStatusSharingViolation && s != kStatusAccessDenied) || attempt == 6) return errnoOfStatus(s);
    // A folder in the way denies the rename for good: no point in waiting.
    if (auto there = openAt(dir, wide, FILE_READ_ATTRIBUTES, FILE_OPEN, 0)) {
      if (auto a = attributesOf(there->get()); a && a->directory()) return EISDIR;
    }
    Sleep(pause);  // 5 + 10 + ... + 160 ms: 315 ms at most
    pause *= 2;
  }
}

// Makes the entries of the folder open at `dir` durable, as far as Windows
// lets a folder be flushed (it needs write access, and refuses where it has
// none: the entries are then as durable as the file system keeps them).
int syncFolder(HANDLE dir) {
  auto w = openAt(dir, L"", FILE_ADD_FILE, FILE_OPEN, FILE_DIRECTORY_FILE);
  if (!w) return w.error() == EACCES ? 0 : w.error();
  if (FlushFileBuffers(w->get())) return 0;
  const DWORD err = GetLastError();
  if (err == ERROR_ACCESS_DENIED || err == ERROR_INVALID_FUNCTION || err == ERROR_INVALID_PARAMETER) return 0;
  return win32::ErrnoFromWin32(err);
}

// Flushes the file open at `h`, through a second handle with write access
// when `h` has none (Windows flushes only what it may write).
int syncFile(HANDLE h) {
  if (FlushFileBuffers(h)) return 0;
  if (GetLastError() != ERROR_ACCESS_DENIED) return win32::LastErrno();
  Handle w(ReOpenFile(h, GENERIC_WRITE, kShareAll, 0));
  if (!w.valid()) return win32::LastErrno();
  return FlushFileBuffers(w.get()) ? 0 : win32::LastErrno();
}

std::expected<uint64_t, int> volumeOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return std::unexpected(win32::LastErrno());
  return info.dwVolumeSerialNumber;
}

std::string randomDecimal() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::to_string(static_cast<uint32_t>(rng()));
}

int64_t lastWriteOf(HANDLE h) {
  FILE_BASIC_INFO b{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &b, sizeof b)) return INT64_MIN;
  return b.LastWriteTime.QuadPart;
}

// Moves the modification time of `h` past `old` (FILETIME ticks) when the
// clock has not: by one tick of 100 ns where the file system keeps them, else
// by the smallest of a few coarser steps it does keep.
std::expected<void, PathError> advancePast(HANDLE h, int64_t old, const std::string& name) {
  if (lastWriteOf(h) > old) return {};
  constexpr int64_t kSteps[] = {1, 10, 10'000, 10'000'000, 20'000'000};
  for (const int64_t step : kSteps) {
    FILE_BASIC_INFO set{};  // zero: unchanged
    set.LastWriteTime.QuadPart = old + step;
    if (!SetFileInformationByHandle(h, FileBasicInfo, &set, sizeof set)) {
      return std::unexpected(MakePathError("chtimes", name, win32::LastErrno()));
    }
    if (lastWriteOf(h) > old) return {};
  }
  return std::unexpected(MakePathError("chtimes", name, EINVAL));
}

// A temporary file in a folder, open at `file`: deleted when the object goes,
// unless released once it has been renamed into place.
struct TempFileIn {
  Handle file;
  std::string name;
  ~TempFileIn() {
    if (file.valid() && !name.empty()) (void)deleteOnClose(file.get());
  }
};

}  // namespace

std::expected<Root, PathError> Root::Open(std::string_view dir, Resolver /*resolver*/) {
  if (dir.find('\0') != std::string_view::npos) return std::unexpected(MakePathError("open", "", EINVAL));
  auto abs = AbsPath(dir);
  if (!abs) return std::unexpected(MakePathError("open", dir, abs.error().value()));
  HANDLE h = CreateFileW(win32::Win32Path(*abs).c_str(), kDirAccess | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(MakePathError("open", *abs, win32::LastErrno()));
  Handle guard(h);
  auto a = attributesOf(h);
  if (!a) return std::unexpected(MakePathError("open", *abs, a.error()));
  if (!a->directory()) return std::unexpected(MakePathError("open", *abs, ENOTDIR));
  return Root(reinterpret_cast<FileHandle>(guard.release()), std::move(*abs), false);
}

Root::Root(Root&& other) noexcept
    : fd_(std::exchange(other.fd_, kNoFile)), path_(std::move(other.path_)), kernel_(other.kernel_) {}

Root& Root::operator=(Root&& other) noexcept {
  if (this != &other) {
    if (fd_ != kNoFile) CloseHandle(asHandle(fd_));
    fd_ = std::exchange(other.fd_, kNoFile);
    path_ = std::move(other.path_);
    kernel_ = other.kernel_;
  }
  return *this;
}

Root::~Root() {
  if (fd_ != kNoFile) CloseHandle(asHandle(fd_));
}

std::string Root::full(std::string_view rel) const {
  if (rel.find('\0') != std::string_view::npos) return path_;
  std::string s = slashed(rel);
  while (!s.empty() && s.front() == '/') s.erase(0, 1);
  if (s.empty()) return path_;
  std::string joined = JoinPath({path_, s});
  return joined.empty() || joined == "." ? path_ : joined;
}

namespace {

std::expected<PathInfo, PathError> statOf(const Root& root, HANDLE rootHandle, std::string_view rel,
                                          std::string_view op, bool allowLink) {
  auto r = request(root, rel, op, ENOENT);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->parts.empty()) return FileStat(reinterpret_cast<FileHandle>(rootHandle), root.path());
  auto h = openPath(rootHandle, *r, FILE_READ_ATTRIBUTES, FILE_OPEN, 0, allowLink);
  if (!h) return std::unexpected(MakePathError(op, root.full(rel), h.error()));
  return FileStat(reinterpret_cast<FileHandle>(h->get()), root.full(rel));
}

}  // namespace

std::expected<PathInfo, PathError> Root::stat(std::string_view rel) const {
  return statOf(*this, asHandle(fd_), rel, "stat", false);
}

std::expected<PathInfo, PathError> Root::lstat(std::string_view rel) const {
  return statOf(*this, asHandle(fd_), rel, "lstat", true);
}

std::expected<OpenedFile, PathError> Root::openRead(std::string_view rel) const {
  auto r = request(*this, rel, "open", ENOENT);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->parts.empty()) return std::unexpected(MakePathError("open", path_, EISDIR));
  auto h = openPath(asHandle(fd_), *r, GENERIC_READ, FILE_OPEN, 0, false);
  if (!h) return std::unexpected(MakePathError("open", full(rel), h.error()));
  return RegularOnly(File(reinterpret_cast<FileHandle>(h->release())), full(rel));
}

std::expected<void, PathError> Root::mkdirAll(std::string_view rel) const {
  auto r = request(*this, rel, "mkdir", EINVAL);
  if (!r) return std::unexpected(std::move(r.error()));
  Dir d;
  d.root = asHandle(fd_);
  std::string prefix;
  for (const auto& part : r->parts) {
    prefix = prefix.empty() ? part : prefix + "/" + part;
    // Opened when there, made when not: a name that differs only in letter
    // case reaches the folder that is there, and no second one is made.
    auto next = openAt(d.get(), win32::Widen(part), kDirAccess, FILE_OPEN_IF, FILE_DIRECTORY_FILE);
    if (!next) return std::unexpected(MakePathError("mkdir", full(prefix), next.error()));
    if (const int err = refusal(next->get(), part, false); err != 0) {
      return std::unexpected(MakePathError("mkdir", full(prefix), err));
    }
    d.owned = std::move(*next);
  }
  return {};
}

std::expected<void, PathError> Root::removeAll(std::string_view rel) const {
  auto r = request(*this, rel, "remove", ENOENT);
  if (!r) return std::unexpected(std::move(r.error()));
  // The root itself has no parent inside the root: it can be neither replaced nor removed.
  if (r->parts.empty()) return std::unexpected(MakePathError("remove", path_, EBUSY));
  auto dir = walk(asHandle(fd_), r->parts, r->parts.size() - 1);
  if (!dir) return std::unexpected(MakePathError("remove", full(r->rel), dir.error()));
  if (const int err = aliasRefusal(dir->get(), r->last()); err != 0) {
    return std::unexpected(MakePathError("remove", full(r->rel), ENOENT));
  }
  if (const int err = removeTree(dir->get(), win32::Widen(r->last())); err != 0) {
    return std::unexpected(MakePathError("remove", full(r->rel), err));
  }
  return {};
}

std::expected<void, PathError> Root::rename(std::string_view from, std::string_view to) const {
  // A failure names both paths, as the rename system call's error would.
  auto bothPaths = [&](PathError e) {
    if (!e.outside) e.path = full(from) + " " + full(to);
    return std::unexpected(std::move(e));
  };
  auto a = request(*this, from, "rename", ENOENT);
  if (!a) return bothPaths(std::move(a.error()));
  auto b = request(*this, to, "rename", EINVAL);
  if (!b) return bothPaths(std::move(b.error()));
  if (a->parts.empty() || b->parts.empty()) return bothPaths(MakePathError("rename", path_, EBUSY));
  auto src = openPath(asHandle(fd_), *a, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, 0, true);
  if (!src) return bothPaths(MakePathError("rename", "", src.error()));
  auto dir = walk(asHandle(fd_), b->parts, b->parts.size() - 1);
  if (!dir) return bothPaths(MakePathError("rename", "", dir.error()));
  int err = aliasRefusal(dir->get(), b->last());
  if (err == 0) err = renameTo(src->get(), dir->get(), b->last(), true);
  if (err != 0) return std::unexpected(MakePathError("rename", full(a->rel) + " " + full(b->rel), err));
  return {};
}

std::expected<void, PathError> Root::replace(std::string_view rel, const ReplaceOptions& options,
                                             const Fill& fill) const {
  auto r = request(*this, rel, "open", EINVAL);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->parts.empty()) return std::unexpected(MakePathError("open", path_, EBUSY));
  const std::string target = full(r->rel);
  auto dir = walk(asHandle(fd_), r->parts, r->parts.size() - 1);
  if (!dir) return std::unexpected(MakePathError("open", target, dir.error()));
  if (const int err = aliasRefusal(dir->get(), r->last()); err != 0) {
    return std::unexpected(MakePathError("open", target, err));
  }

  // A named temporary file in the folder, created exclusively; deleted by the
  // guard unless renamed into place.
  TempFileIn temp;
  for (int attempt = 0; attempt < 1000 && temp.name.empty(); ++attempt) {
    std::string fresh = options.tempPrefix + randomDecimal() + options.tempSuffix;
    auto h = openAt(dir->get(), win32::Widen(fresh), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_CREATE,
                    FILE_NON_DIRECTORY_FILE);
    if (h) {
      temp.file = std::move(*h);
      temp.name = std::move(fresh);
    } else if (h.error() != EEXIST) {
      return std::unexpected(MakePathError("open", target, h.error()));
    }
  }
  if (temp.name.empty()) return std::unexpected(MakePathError("open", target, EEXIST));
  // The replaced file's time, taken before the new content is written; none
  // when there is no file there yet.
  std::optional<int64_t> replacedTime;
  if (options.newerThanReplaced) {
    if (auto old = openAt(dir->get(), win32::Widen(r->last()), FILE_READ_ATTRIBUTES, FILE_OPEN, 0)) {
      if (const int64_t t = lastWriteOf(old->get()); t != INT64_MIN) replacedTime = t;
    }
  }
  if (auto f = fill(reinterpret_cast<FileHandle>(temp.file.get())); !f) return std::unexpected(std::move(f.error()));
  if (replacedTime) {
    if (auto a = advancePast(temp.file.get(), *replacedTime, target); !a) return a;
  }
  if (options.durable && !FlushFileBuffers(temp.file.get())) {
    return std::unexpected(MakePathError("sync", target, win32::LastErrno()));
  }
  if (const int err = renameTo(temp.file.get(), dir->get(), r->last(), true); err != 0) {
    return std::unexpected(MakePathError("rename", JoinPath({full(DirName(r->rel)), temp.name}) + " " + target, err));
  }
  temp.name.clear();
  temp.file.reset();
  // The new name is only durable once the folder's entry is.
  if (options.durable) {
    if (const int err = syncFolder(dir->get()); err != 0) {
      return std::unexpected(MakePathError("sync", full(DirName(r->rel)), err));
    }
  }
  return {};
}

std::expected<void, PathError> Root::linkIn(FileHandle fd, std::string_view rel, const ReplaceOptions& options) const {
  auto r = request(*this, rel, "open", EINVAL);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->parts.empty()) return std::unexpected(MakePathError("open", path_, EBUSY));
  const std::string target = full(r->rel);
  auto dir = walk(asHandle(fd_), r->parts, r->parts.size() - 1);
  if (!dir) return std::unexpected(MakePathError("open", target, dir.error()));
  if (const int err = aliasRefusal(dir->get(), r->last()); err != 0) {
    return std::unexpected(MakePathError("open", target, err));
  }
  auto srcVolume = volumeOf(asHandle(fd));
  auto dstVolume = volumeOf(dir->get());
  if (!srcVolume || !dstVolume) {
    return std::unexpected(MakePathError("stat", target, srcVolume ? dstVolume.error() : srcVolume.error()));
  }
  if (*srcVolume != *dstVolume) return std::unexpected(MakePathError("link", target, EXDEV));
  if (const int err = syncFile(asHandle(fd)); err != 0) return std::unexpected(MakePathError("sync", target, err));

  // A second name for the very file open at `fd` (a hard link made through
  // the handle, so no lookup of its old name can be raced), then the rename.
  std::string linked;
  NTSTATUS status = 0;
  for (int attempt = 0; attempt < 1000 && linked.empty(); ++attempt) {
    std::string fresh = options.tempPrefix + randomDecimal() + options.tempSuffix;
    const std::wstring wide = win32::Widen(fresh);
    auto buf = nameInfo(0, dir->get(), wide);
    IO_STATUS_BLOCK io{};
    status = NtSetInformationFile(asHandle(fd), &io, buf.data(), static_cast<ULONG>(buf.size()), FileLinkInformation);
    if (status >= 0) linked = std::move(fresh);
    else if (status != kStatusNameCollision) break;
  }
  if (linked.empty()) {
    if (status == kStatusNameCollision) return std::unexpected(MakePathError("link", target, EEXIST));
    // No hard links here (FAT, exFAT, some network shares): copy the content.
    auto size = FileStat(fd, target);
    if (!size) return std::unexpected(std::move(size.error()));
    return replace(rel, options, [&](FileHandle dst) {
      return CopyFileData(fd, 0, dst, static_cast<uint64_t>(size->size), target);
    });
  }
  TempFileIn temp;
  auto h = openAt(dir->get(), win32::Widen(linked), DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
  if (!h) return std::unexpected(MakePathError("open", JoinPath({full(DirName(r->rel)), linked}), h.error()));
  temp.file = std::move(*h);
  temp.name = linked;
  if (const int err = renameTo(temp.file.get(), dir->get(), r->last(), true); err != 0) {
    return std::unexpected(MakePathError("rename", JoinPath({full(DirName(r->rel)), linked}) + " " + target, err));
  }
  temp.name.clear();
  temp.file.reset();
  if (const int err = syncFolder(dir->get()); err != 0) {
    return std::unexpected(MakePathError("sync", full(DirName(r->rel)), err));
  }
  return {};
}

std::expected<void, PathError> Root::moveIn(const std::string& source, std::string_view rel, unsigned /*mode*/) const {
  auto r = request(*this, rel, "open", EINVAL);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->parts.empty()) return std::unexpected(MakePathError("open", path_, EBUSY));
  const std::string target = full(r->rel);
  auto dir = walk(asHandle(fd_), r->parts, r->parts.size() - 1);
  if (!dir) return std::unexpected(MakePathError("open", target, dir.error()));
  if (const int err = aliasRefusal(dir->get(), r->last()); err != 0) {
    return std::unexpected(MakePathError("open", target, err));
  }
  Handle src(CreateFileW(win32::Win32Path(source).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!src.valid()) return std::unexpected(MakePathError("open", source, win32::LastErrno()));
  auto a = attributesOf(src.get());
  if (!a) return std::unexpected(MakePathError("stat", source, a.error()));
  if (a->link) return std::unexpected(MakePathError("open", source, ELOOP));
  auto srcVolume = volumeOf(src.get());
  auto dstVolume = volumeOf(dir->get());
  if (!srcVolume || !dstVolume) {
    return std::unexpected(MakePathError("stat", source, srcVolume ? dstVolume.error() : srcVolume.error()));
  }
  if (*srcVolume != *dstVolume) return std::unexpected(MakePathError("rename", source + " " + target, EXDEV));
  if (!FlushFileBuffers(src.get())) return std::unexpected(MakePathError("sync", source, win32::LastErrno()));
  if (const int err = renameTo(src.get(), dir->get(), r->last(), true); err != 0) {
    return std::unexpected(MakePathError("rename", source + " " + target, err));
  }
  src.reset();
  if (const int err = syncFolder(dir->get()); err != 0) return std::unexpected(MakePathError("sync", target, err));
  return {};
}

std::expected<Root, PathError> Root::openDir(std::string_view rel) const {
  auto r = request(*this, rel, "open", ENOENT);
  if (!r) return std::unexpected(std::move(r.error()));
  std::expected<Handle, int> h = std::unexpected(0);
  if (r->parts.empty()) {
    h = openAt(asHandle(fd_), L"", kDirAccess, FILE_OPEN, FILE_DIRECTORY_FILE);
  } else {
    h = openPath(asHandle(fd_), *r, kDirAccess, FILE_OPEN, FILE_DIRECTORY_FILE, false);
  }
  if (!h) return std::unexpected(MakePathError("open", full(rel), h.error()));
  return Root(reinterpret_cast<FileHandle>(h->release()), full(rel), false);
}

std::expected<File, PathError> Root::openAppend(std::string_view rel, unsigned /*mode*/) const {
  auto r = request(*this, rel, "open", EINVAL);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->parts.empty()) return std::unexpected(MakePathError("open", path_, EBUSY));
  const std::string target = full(r->rel);
  // Append data without write data: every write lands at the end of the file.
  // A link planted at the name is refused, never written through.
  auto h = openPath(asHandle(fd_), *r, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE,
                    false);
  if (!h) return std::unexpected(MakePathError("open", target, h.error()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h->get()) != FILE_TYPE_DISK) return std::unexpected(MakePathError("open", target, ENXIO));
  if (!GetFileInformationByHandle(h->get(), &info)) return std::unexpected(MakePathError("stat", target, win32::LastErrno()));
  // A hard link would carry the writes to the file's other name, wherever that is.
  if (info.nNumberOfLinks != 1) return std::unexpected(MakePathError("open", target, EMLINK));
  return File(reinterpret_cast<FileHandle>(h->release()));
}

}  // namespace platform
