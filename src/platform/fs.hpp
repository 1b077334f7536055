// The few file-system and process facts that start-up needs: where the program
// lives, the working and home directories, environment variables, lexical path
// handling with "/" as separator, and whole-file reads.
#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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

// The whole content of a file.
[[nodiscard]] std::expected<std::string, std::error_code> ReadFile(std::string_view path);

// Creates `path` and its missing parents with permission bits 0755; an existing
// directory is fine. The error reads like "mkdir /a/b: permission denied".
[[nodiscard]] std::expected<void, std::string> MkdirAll(std::string_view path);

// The operating system's text for an errno value, lower-case as in "no such file or directory".
[[nodiscard]] std::string ErrnoText(int err);

}  // namespace platform
