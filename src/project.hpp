// Project index files: SHA-256 of every file below a project's "content"
// folder, one JSON index file per project, the instance-wide index "..json" and
// the full refresh. Everything here blocks on disk and hashing: run it on a
// worker thread, never on an io thread.
#pragma once

#include "config.hpp"
#include "platform/fs.hpp"
#include "platform/root.hpp"
#include "project_access.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace syncsrv {

// One file of a project index.
struct FileInfo {
  std::string RelativePath;  // from the project folder, "/"-separated, starts with "content"
  int64_t Size = 0;
  double Mtime = 0;  // seconds since the epoch: double(nanoseconds) / 1e9
  std::string Hash;  // 64 lower-case hex digits; empty when the file could not be read
};

// One file of the instance-wide index: a FileInfo tagged with its project's public name.
struct AllFileInfo {
  std::string RelativePath;
  int64_t Size = 0;
  double Mtime = 0;
  std::string Hash;
  std::string Series;
};

// SHA-256 of the file's content as 64 lower-case hex digits. Only a regular
// file is read: a pipe or a device fails at once instead of blocking.
[[nodiscard]] std::expected<std::string, platform::PathError> ComputeSHA256(const std::string& path);
// The same for `rel` below `root`; a link that leads out of the root fails.
[[nodiscard]] std::expected<std::string, platform::PathError> ComputeSHA256(const platform::Root& root,
                                                                            std::string_view rel);

struct hashJob {
  int64_t Idx = 0;
  std::string Path;  // relative to the root when runHashJobs is given one
  // Non-empty: also cut the file into its chunk list on the same read, and
  // keep the list in this index folder (see ReindexCutting).
  std::string CutInto;
};

// Test seam: when set, each hashing worker calls it with a job's path before
// opening the file, so a test can hold a build open. Unset (empty) in production.
void SetHashStartHookForTesting(std::function<void(std::string_view path)> hook);

// Workers for a batch of n jobs: n below 2 as it is, else SYNC_HASH_WORKERS
// (1..128, read on every call) or the processor count held to 2..16, at most n.
[[nodiscard]] int64_t hashWorkerCount(int64_t n);

struct hashBatchResult {
  std::unordered_map<int64_t, std::string> digests;  // Idx -> digest, successes only
  int64_t failed = 0;
};

// Hashes jobs while they are still being added: a walk hands each file over as
// it finds it, and the workers (hashWorkerCount of the jobs added so far,
// started as the jobs come) hash meanwhile. With `within`, the jobs' paths are
// below that root, which must outlive the pipeline.
class hashPipeline {
 public:
  explicit hashPipeline(const platform::Root* within = nullptr);
  ~hashPipeline();  // finishes if finish() was not called
  hashPipeline(const hashPipeline&) = delete;
  hashPipeline& operator=(const hashPipeline&) = delete;

  void add(hashJob job);
  // Waits for every job; all workers have ended on return. Call once.
  [[nodiscard]] hashBatchResult finish();

 private:
  struct slot;
  void work();

  const platform::Root* within_;
  std::function<void(std::string_view)> hook_;
  const int64_t workerLimit_;
  std::mutex mu_;  // guards slots_, next_ and closed_; held only to add or take one job
  std::condition_variable ready_;
  std::deque<slot> slots_;  // a deque: a slot taken by a worker stays put while more are added
  size_t next_ = 0;
  bool closed_ = false;
  std::vector<std::thread> workers_;  // started and joined by the owner's thread only
};

// Hashes every job on hashWorkerCount(jobs.size()) threads, all ended on return;
// with `within`, the jobs' paths are below that root.
[[nodiscard]] hashBatchResult runHashJobs(const std::vector<hashJob>& jobs, const platform::Root* within = nullptr);

// Index file text (four-space indentation, final line feed) read back; null gives
// an empty list. Keys match exactly or without regard to case, unknown keys are
// ignored, a value of the wrong type fails the whole text.
[[nodiscard]] std::expected<std::vector<FileInfo>, std::string> ParseFileInfoList(std::string_view text);

// Writes `entries` as an index file at `target`: a fresh exclusively created
// temporary file in the same directory, renamed over the target. On failure the
// old target stays and no temporary file is left behind.
[[nodiscard]] std::expected<void, ProjectError> atomicWriteJSONFile(const std::string& target,
                                                                    std::span<const FileInfo> entries);
[[nodiscard]] std::expected<void, ProjectError> atomicWriteJSONFile(const std::string& target,
                                                                    std::span<const AllFileInfo> entries);

// Builds the index file of the project `name` (folder or public name); a
// project without an index file (ProjectIndexFileName) is not found. A call
// made while a build of the same sync root and index file runs waits for it and then
// shares the next build with every other call made meanwhile, so the index it
// returns after was begun after the call.
[[nodiscard]] std::expected<void, ProjectError> GenerateProjectJSONFor(const PathsConfig& paths,
                                                                       std::string_view name);
// The same, awaited: a build this caller begins runs on `pool`, and while it
// waits for a shared build it holds no thread; it resumes on its own executor.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ProjectError>> AsyncGenerateProjectJSONFor(
    boost::asio::any_io_executor pool, PathsConfig paths, std::string name);

// Project index builds since the process started, for monitoring.
struct IndexBuildStats {
  uint64_t builds = 0;    // builds run (callers that shared a build not counted)
  uint64_t failures = 0;
  uint64_t hashedBytes = 0;  // file content read for digests, by any build
  int64_t durationNsSum = 0;
  std::vector<uint64_t> durationBuckets;  // per bound of IndexBuildDurationBounds, then one past the last; not cumulative
};
// Upper bounds of the build-duration buckets in nanoseconds, ascending.
[[nodiscard]] std::span<const int64_t> IndexBuildDurationBounds();
[[nodiscard]] IndexBuildStats ReadIndexBuildStats();

// How many callers wait for a build of `name` (those of a queued run; 0 when none runs).
[[nodiscard]] int64_t projectBuildWaiters(const PathsConfig& paths, std::string_view name);

// A build of project `d` is going now (its own, or one it shares).
[[nodiscard]] bool projectBuildRunning(const PathsConfig& paths, const ProjectDescriptor& d);

// What the stored index of a project says of it, for operators; all absent
// when the project has no readable index file (nothing is built to get them).
struct StoredIndexFigures {
  std::optional<int64_t> files;
  std::optional<int64_t> bytes;         // the sum of the listed sizes
  std::optional<int64_t> writtenNanos;  // the index file's modification time
};
// Reads the index file of `d` as it stands; blocks on disk: run it on a worker thread.
[[nodiscard]] StoredIndexFigures storedIndexFigures(const PathsConfig& paths, const ProjectDescriptor& d);

// The stored index of project `name`, rebuilt once when it is missing or damaged.
// Resolution failures come back unchanged (NotFound, Ambiguous).
[[nodiscard]] std::expected<std::vector<FileInfo>, ProjectError> loadProjectIndexFor(const PathsConfig& paths,
                                                                                     std::string_view name);

// Writes "..json": every project's entries tagged with its public name, sorted by
// series, then path. Instance-wide builds of the whole process run one at a
// time; a call made while one for the same index directory runs shares the
// next one, as for project builds.
[[nodiscard]] std::expected<void, ProjectError> GenerateAllJSONFor(const PathsConfig& paths);
// The same, awaited, as AsyncGenerateProjectJSONFor.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ProjectError>> AsyncGenerateAllJSONFor(
    boost::asio::any_io_executor pool, PathsConfig paths);

// Removes the top-level "*.json" files of the index directory (any case of the
// extension) that are neither "..json" nor in `keep`; failures are ignored.
[[nodiscard]] std::expected<void, ProjectError> cleanupStaleProjectJSONFor(const PathsConfig& paths,
                                                                           const std::unordered_set<std::string>& keep);

// Full refresh: drop stale index files, rebuild every project index, then "..json".
[[nodiscard]] std::expected<void, ProjectError> RefreshAllJSONFor(const PathsConfig& paths);

}  // namespace syncsrv
