// Scratch files: exclusive creation in a temp directory, and file-to-file
// copies that stay in the kernel where it can.
#pragma once

#include "platform/file.hpp"
#include "platform/path_error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// A file this process created for scratch data; closed and removed when the object goes away.
class TempFile {
 public:
  TempFile() = default;
  TempFile(FileHandle handle, std::string path) : fd_(handle), path_(std::move(path)) {}
  ~TempFile() { remove(); }
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  [[nodiscard]] FileHandle handle() const { return fd_; }  // kNoFile once closed
  [[nodiscard]] const std::string& path() const { return path_; }  // empty when there is no file, or no name
  // Closes the descriptor; the file stays until remove() or destruction.
  void close();
  // Closes and unlinks the file now; afterwards the object is empty.
  void remove();
  // Gives the file up without removing it (it has been moved elsewhere).
  // Afterwards the object is empty and removes nothing.
  void disown();

 private:
  FileHandle fd_ = kNoFile;
  std::string path_;
};

// The system temp directory: $TMPDIR when set, else "/tmp".
[[nodiscard]] std::string SystemTempDir();

// Creates "<dir>/<prefix>XXXXXX" that did not exist before, mode 0600, open for
// writing (close-on-exec); `dir` empty means SystemTempDir().
[[nodiscard]] std::expected<TempFile, PathError> CreateTempFile(std::string_view dir, std::string_view prefix);

// Creates a file in `dir` that has no name at all (mode 0600, open for reading
// and writing, close-on-exec): nothing is left of it when the process dies.
// Fails where the file system cannot (then use CreateTempFile); `dir` empty
// means SystemTempDir(). It can be given a name with Root::linkIn. Windows
// has no such file (ENOSYS).
[[nodiscard]] std::expected<TempFile, PathError> CreateUnnamedTempFile(std::string_view dir);

// Copies `length` bytes of `src` from `srcOffset` to `dst` at its position
// (which advances): copy_file_range, then sendfile, then read/write where the
// kernel refuses the faster way. A source shorter than `length` is an EIO
// error; `name` names the destination in errors.
[[nodiscard]] std::expected<void, PathError> CopyFileData(FileHandle src, uint64_t srcOffset, FileHandle dst, uint64_t length,
                                                          std::string_view name = {});

}  // namespace platform
