// Storage below an instance's sync root. A request path is confined twice:
// lexically by SecureJoin, then by the platform::Root every operation goes
// through, which no ".." or symbolic link can leave.
#pragma once

#include "platform/root.hpp"
#include "project_access.hpp"

#include <atomic>
#include <expected>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace http {
class FilePart;
}  // namespace http

namespace syncsrv {

// The public names of ListProjectDescriptors(syncRoot), in its order, or its failure.
[[nodiscard]] std::expected<std::vector<std::string>, ProjectError> ListProjects(std::string_view syncRoot);

// Confines the request path `rel` (slash or backslash separated) to `base`: the
// absolute, cleaned joined path, or "path outside base" (also when either
// holds a NUL byte). The base itself is a valid result; the test is lexical
// (links below the base are not resolved).
[[nodiscard]] std::expected<std::string, std::string> SecureJoin(std::string_view base, std::string_view rel);

// The request path `rel` in the form a platform::Root takes: backslashes as
// "/", cleaned. Confine it with SecureJoin first.
[[nodiscard]] std::string RootRelative(std::string_view rel);

// The text of a refused path: "path outside base" when it would leave the
// root, the operating system's text otherwise.
[[nodiscard]] std::string StorageErrorText(const platform::PathError& e);

// Creates the confined folder `rel` with its parents (0755).
[[nodiscard]] std::expected<void, std::string> Mkdir(std::string_view base, std::string_view rel);

// Writes an uploaded file to `rel` below `root` (already confined; its folder
// exists). The content replaces the file only when complete and synced, so a
// failed upload never leaves a partial or damaged file; a directory there is
// refused.
[[nodiscard]] std::expected<void, platform::PathError> SaveUploadedFile(const platform::Root& root,
                                                                        const http::FilePart& part,
                                                                        std::string_view rel);

// Deletes the confined file, or folder with everything below it. The base
// itself is refused like a path outside it; a link is removed, never what it
// points to.
[[nodiscard]] std::expected<void, std::string> DeletePath(std::string_view base, std::string_view rel);

// Renames one confined path to another, replacing an existing file. Neither may
// be the base itself.
[[nodiscard]] std::expected<void, std::string> RenamePath(std::string_view base, std::string_view oldRel,
                                                         std::string_view newRel);

// Names of the server's own temporary files, as a crash may leave them: the
// atomic writer's "<name>.<digits>.tmp" and the registry's older "<name>.tmp"
// in the server's own directories.
[[nodiscard]] bool IsWriterTempName(std::string_view name);

// An upload's content is named ".syncsrv.<tag>.<digits>.upload" in the target
// folder between its last sync and its rename. The folder is the user's: a
// clean-up may remove such a name only when its tag is that of a run of this
// server, recorded in the instance's index directory. The tag of this process.
[[nodiscard]] const std::string& UploadRunTag();
// The temporary-name options for an upload made by this process.
[[nodiscard]] platform::Root::ReplaceOptions UploadTempOptions(unsigned mode);
// True for the temporary name of an upload made by a run with one of `tags`.
[[nodiscard]] bool IsUploadTempName(std::string_view name, std::span<const std::string> tags);

// Removes the server's temporary files (regular files with the names above)
// that a crash left directly in `dir` (the index or logs directory). Failures
// are skipped; the number removed is returned.
size_t RemoveWriterLeftovers(std::string_view dir);
// Records this process's upload tag in `indexDir` beside the runs recorded
// there (a record that exists but cannot be read is left alone: an error).
[[nodiscard]] std::expected<void, std::string> RecordUploadRun(std::string_view indexDir);

// Whether this run's upload tag is on record in one index directory. An
// upload may use the tag only once it is: the leftovers of a run that is not
// recorded would never be known as the server's.
class UploadRunRecord {
 public:
  explicit UploadRunRecord(std::string indexDir) : indexDir_(std::move(indexDir)) {}
  // Records the tag unless it is on record already (then no file is touched).
  [[nodiscard]] std::expected<void, std::string> ensure();
  // Without touching the disk.
  [[nodiscard]] bool recorded() const { return recorded_.load(); }

 private:
  const std::string indexDir_;
  std::mutex mu_;  // one recording at a time
  std::atomic<bool> recorded_{false};
};

// Records this process's upload tag in `indexDir`, then removes anywhere below
// `syncRoot` the uploads left by the earlier runs recorded there, and forgets
// those runs once all of theirs are gone. Failures are skipped; the number
// removed is returned. Run before the first refresh.
size_t RemoveUploadLeftovers(std::string_view syncRoot, std::string_view indexDir);
// After a clean stop (every upload has ended, renamed or removed): this
// process's tag leaves the record, so the next start has nothing to look for.
void ForgetUploadRun(std::string_view indexDir);

}  // namespace syncsrv
