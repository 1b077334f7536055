// An open directory that confines every path handed to it. Paths are relative
// to it ("/"-separated; a leading "/" stays below it), and neither ".." nor a
// symbolic link can lead out: links that stay inside work, a path that would
// leave fails with `outside` set. Every file the server touches on behalf of a
// request goes through one of these, opened on the instance's sync root.
// On Windows no link or junction is followed at all (ELOOP), and a name
// Windows cannot keep as a plain name (WindowsRefusesPath) is refused.
#pragma once

#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/path_error.hpp"

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// How paths are resolved: the kernel's confined lookup (openat2 with
// RESOLVE_BENEATH, Linux 5.6+) when it has one, else a walk of one element at a
// time that reads each link itself. Walk is there so tests can check the fallback.
enum class Resolver { Auto, Walk };

class Root {
 public:
  // Opens the directory `dir` (links in `dir` itself are followed: it is the operator's choice).
  [[nodiscard]] static std::expected<Root, PathError> Open(std::string_view dir, Resolver resolver = Resolver::Auto);

  Root(Root&& other) noexcept;
  Root& operator=(Root&& other) noexcept;
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  ~Root();

  // The folder `rel` below this root as a root of its own, resolved beneath
  // this one; a link in its place is refused.
  [[nodiscard]] std::expected<Root, PathError> openDir(std::string_view rel) const;

  // The directory as opened, absolute and clean; error texts name paths below it.
  [[nodiscard]] const std::string& path() const { return path_; }
  // path() joined with `rel` cleaned, for messages.
  [[nodiscard]] std::string full(std::string_view rel) const;

  // Metadata, following links (stat) or of the last element itself (lstat).
  [[nodiscard]] std::expected<PathInfo, PathError> stat(std::string_view rel) const;
  [[nodiscard]] std::expected<PathInfo, PathError> lstat(std::string_view rel) const;

  // Opens a regular file for reading without ever blocking: a pipe, a device or
  // a directory is refused (code EISDIR for a directory, ENXIO for the others).
  [[nodiscard]] std::expected<OpenedFile, PathError> openRead(std::string_view rel) const;

  // Opens the regular file `rel` for appending, creating it with `mode` when
  // missing. A link at `rel` is refused (ELOOP), and so is a file with other
  // names (EMLINK): whatever is written lands in a file below the root only.
  [[nodiscard]] std::expected<File, PathError> openAppend(std::string_view rel, unsigned mode) const;

  // Creates the folder and its missing parents (0755); an existing folder is fine.
  [[nodiscard]] std::expected<void, PathError> mkdirAll(std::string_view rel) const;

  // Removes a file, a link (never what it points to) or a folder with
  // everything below it. A missing path is an error.
  [[nodiscard]] std::expected<void, PathError> removeAll(std::string_view rel) const;

  // Renames in one step, replacing an existing file at `to`.
  [[nodiscard]] std::expected<void, PathError> rename(std::string_view from, std::string_view to) const;

  // Writes the content to a fresh file, or fails. Called once, with the open descriptor.
  using Fill = std::function<std::expected<void, PathError>(FileHandle fd)>;

  // Replaces the file `rel` (its folder must exist) durably: the content goes to
  // an unnamed file in the same folder (or, where the file system has none, to
  // "<prefix><random><suffix>" there), which is synced, given its name in one
  // rename, and the folder synced. Readers see the old file or the new one,
  // never a part; a crash leaves the old file (and at worst the named temp).
  struct ReplaceOptions {
    unsigned mode = 0600;       // permission bits, not masked by the umask
    std::string tempPrefix;     // hidden name while linked, before the rename
    std::string tempSuffix = ".tmp";
    // The new file's modification time is made later than the replaced file's
    // (by the smallest step the file system keeps), so that size and time, which
    // validators are made of, never name two contents of the file.
    bool newerThanReplaced = false;
    // Without it, neither the file nor its folder is synced: for caches that
    // may be lost in a crash (readers still see the old file or the new one,
    // or after a power loss possibly an empty one), never for data.
    bool durable = true;
  };
  [[nodiscard]] std::expected<void, PathError> replace(std::string_view rel, const ReplaceOptions& options,
                                                       const Fill& fill) const;

  // Gives the complete unnamed file `fd` (opened with O_TMPFILE elsewhere on the
  // same file system) the name `rel` durably, as replace() would, through a
  // temporary name made by `options`. EXDEV when it lies on another file
  // system; nothing has changed then.
  [[nodiscard]] std::expected<void, PathError> linkIn(FileHandle fd, std::string_view rel,
                                                      const ReplaceOptions& options) const;

  // Moves the complete file `source` (an absolute path outside this root, on the
  // same file system) to `rel` durably, as replace() would. EXDEV when it lies
  // on another file system; nothing has changed then.
  [[nodiscard]] std::expected<void, PathError> moveIn(const std::string& source, std::string_view rel,
                                                      unsigned mode) const;

 private:
  Root(FileHandle fd, std::string path, bool kernel) : fd_(fd), path_(std::move(path)), kernel_(kernel) {}
  // `rel` cleaned ("." for the root itself) and checked: no NUL (EINVAL), not
  // climbing out (outside).
  [[nodiscard]] std::expected<std::string, PathError> confined(std::string_view rel, std::string_view op) const;
  [[nodiscard]] std::expected<FileHandle, PathError> resolve(std::string_view rel, int flags, bool followLast,
                                                      std::string_view op) const;
  struct Parent;
  [[nodiscard]] std::expected<Parent, PathError> parentOf(std::string_view rel, std::string_view op,
                                                          bool forSync) const;

  FileHandle fd_ = kNoFile;
  std::string path_;
  bool kernel_ = true;  // openat2 is there (cleared at the first ENOSYS)
};

}  // namespace platform
