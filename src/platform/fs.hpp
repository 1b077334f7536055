// Files and folders by name, for paths the server itself chose (configuration,
// index and logs folders); a path from a request goes through platform::Root
// instead. Lexical path handling with "/" as separator; where the program
// lives, the working and home directories, environment variables; metadata,
// sorted listings and the one directory walker; the one whole-file reader;
// folder creation, whole-buffer writes and removal.
#pragma once

#include "platform/file.hpp"
#include "platform/path_error.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

// Lexical normal form: one separator between elements, no "." elements, ".."
// resolved against the element before it (and dropped right after the root).
// Ends in "/" only for the root; the empty path gives ".".
[[nodiscard]] std::string CleanPath(std::string_view path);

// Non-empty elements joined with "/" and cleaned; "" when all are empty.
[[nodiscard]] std::string JoinPath(std::initializer_list<std::string_view> elems);

// True when `path` starts at the root.
[[nodiscard]] bool IsAbsPath(std::string_view path);

// `path` cleaned, relative ones first joined to WorkingDir().
[[nodiscard]] std::expected<std::string, std::error_code> AbsPath(std::string_view path);

// Everything before the last element, cleaned ("." when there is none).
[[nodiscard]] std::string DirName(std::string_view path);

// The last element after trailing separators are dropped ("." for "", "/" for the root).
[[nodiscard]] std::string BaseName(std::string_view path);

// The working directory; $PWD when it names the same directory (so a path
// entered through a symbolic link keeps its spelling), else the kernel's answer.
[[nodiscard]] std::expected<std::string, std::error_code> WorkingDir();

// The running program's file as the kernel names it (without " (deleted)").
[[nodiscard]] std::expected<std::string, std::error_code> ExecutablePath();

// `path` with every symbolic link resolved; the path must exist.
[[nodiscard]] std::expected<std::string, std::error_code> ResolveSymlinks(std::string_view path);

// The user's home directory: $HOME, else the account database; "" when unknown.
[[nodiscard]] std::string HomeDir();

// The value of an environment variable, nullopt when it is not set.
[[nodiscard]] std::optional<std::string> GetEnv(std::string_view name);

// What a path names after following links.
enum class FileKind { Missing, Directory, Regular, Other };
[[nodiscard]] FileKind KindOf(std::string_view path);

// A whole file's bytes, held in memory from AllocateBig (large files in mapped
// memory that goes back to the system when the object goes away).
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(FileBytes&& o) noexcept;
  FileBytes& operator=(FileBytes&& o) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes();
  [[nodiscard]] std::string_view view() const { return {data_, size_}; }

 private:
  friend std::expected<FileBytes, PathError> ReadWholeFile(std::string_view path);
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t room_ = 0;
};

// The whole content of a regular file (read to its end, also when it grows or
// reports no size, as /proc files do). A pipe, a device or a directory is
// refused without waiting ("open <path>: is a directory" and the like).
[[nodiscard]] std::expected<FileBytes, PathError> ReadWholeFile(std::string_view path);

// The same as a string, for small files.
[[nodiscard]] std::expected<std::string, PathError> ReadFile(std::string_view path);

// Creates `path` and its missing parents with permission bits 0755; an existing
// directory is fine. The error reads like "mkdir /a/b: permission denied".
[[nodiscard]] std::expected<void, PathError> MkdirAll(std::string_view path);

struct DirEntry {
  std::string name;
  EntryType type;
};

// The entries of `dir` without "." and "..", sorted by name in byte order.
[[nodiscard]] std::expected<std::vector<DirEntry>, PathError> ReadDirSorted(std::string_view dir);


// Metadata of `path` after following links (Stat) or of the path itself (Lstat).
[[nodiscard]] std::expected<PathInfo, PathError> Stat(std::string_view path);
[[nodiscard]] std::expected<PathInfo, PathError> Lstat(std::string_view path);

// The one directory walker. Calls `visit` for the entries below `root` with
// their path relative to `root` ("/" as separator) and their own metadata, in
// byte order of those paths: every non-directory (files, links, fifos ...) with
// `files`, every directory (the root itself first, as "") with `directories`.
// Links are never followed below the root; `followRoot` lets the root itself be
// reached through one. Entries and directories that cannot be read are skipped
// with everything below them. A root that is not a directory (a link, say) is
// reported once with an empty path when `files` is on. Without `files`, other
// entries cost nothing beyond their directory entry.
struct WalkOptions {
  bool files = true;
  bool directories = false;
  bool followRoot = false;
};
using WalkVisitor = std::function<void(std::string_view rel, const PathInfo& info)>;
void Walk(std::string_view root, const WalkOptions& options, const WalkVisitor& visit);

// Walk with the default options: the files below `root`, no link followed.
void WalkNoFollow(std::string_view root, const WalkVisitor& visit);

// Writes all of `data` to `fd`; `path` only names the file in the error text.
[[nodiscard]] std::expected<void, PathError> WriteAll(FileHandle fd, std::string_view data, std::string_view path);

// Removes a file, a link or an empty directory.
[[nodiscard]] std::expected<void, PathError> Remove(std::string_view path);

}  // namespace platform
