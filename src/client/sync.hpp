// One sync of a project into a folder: fetch the file list (revalidated with
// its entity tag), compare it with the folder, download what differs N at a
// time with resume and digest checks, optionally delete what the list dropped;
// and the watch loop that repeats it whenever the change feed names the project.
#pragma once

#include "client/chunk_store.hpp"
#include "client/http_client.hpp"
#include "client/options.hpp"
#include "client/progress.hpp"
#include "client/state.hpp"
#include "platform/root.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace client {

struct SyncSettings {
  std::shared_ptr<Remote> remote;  // the server, and the limits on what it may make the client do
  std::string project;             // as the user named it: public name or folder name
  std::string password;
  std::string clientId;
  std::string version;  // sent in the ping
  bool watch = false;
  bool deleteExtra = false;
  bool delta = true;  // big files that changed: fetch only the chunks not held locally
  int jobs = 4;
};

struct SyncReport {
  std::string project;
  int64_t files = 0;       // entries of the file list that may be synced
  int64_t downloaded = 0;  // files put in place by this sync
  int64_t bytes = 0;       // body bytes received for them (chunk lists and ranges included)
  int64_t delivered = 0;   // bytes of the files put in place
  int64_t reused = 0;      // of those, bytes taken from local files by delta transfer
  int64_t deltaFiles = 0;  // files put in place by delta transfer
  int64_t deleted = 0;
  int64_t resumed = 0;     // downloads continued with a range request
  int64_t unverified = 0;  // entries listed without a digest: checked by size alone
  bool notModified = false;  // the file list answered 304
  std::vector<std::string> failed;   // paths that could not be brought up to date
  std::vector<std::string> refused;  // entries refused: paths leaving the folder, conflicting duplicates (the first 1000)
  int64_t refusedMore = 0;           // refusals beyond those listed
  std::vector<std::string> messages; // one line per failure or refusal, with its reason
  uint64_t revision = 0;
  std::string error;  // why the sync could not run at all; empty when it ran
  [[nodiscard]] bool clean() const { return error.empty() && failed.empty() && refused.empty(); }
};

// The report as one JSON object (one line, no line feed).
[[nodiscard]] std::string ReportJson(const SyncReport& r);

// The folder being synced, opened once: DIR, its state folder and the state.
class SyncFolder {
 public:
  // Creates DIR and DIR/.syncsrv-client/parts when missing.
  [[nodiscard]] static std::expected<SyncFolder, std::string> Open(const std::string& dir);
  platform::Root& root() { return root_; }
  platform::Root& stateDir() { return stateDir_; }
  State& state() { return state_; }
  ChunkStore& chunks() { return chunks_; }

 private:
  SyncFolder(platform::Root root, platform::Root stateDir) : root_(std::move(root)), stateDir_(std::move(stateDir)) {}
  platform::Root root_;
  platform::Root stateDir_;
  State state_;
  ChunkStore chunks_;
};

// Where an unfinished download of `rel` is kept below the state folder (all
// relative to it): the bytes so far, and the expected digest and the
// Last-Modified of the answer they came from, one per line (written whole);
// and the file a delta transfer assembles (never resumed).
struct PartFiles {
  std::string data;
  std::string meta;
  std::string delta;
};
[[nodiscard]] PartFiles PartFilesFor(std::string_view rel);

// One sync. Never throws; what went wrong is in the report.
[[nodiscard]] asio::awaitable<SyncReport> SyncOnce(const SyncSettings& settings, SyncFolder& folder,
                                                   Progress& progress);

// Reports the client to the server's registry.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> SendPing(const SyncSettings& settings);

// The ping (when `ping`), then the sync. A server that let the ping's whole
// head deadline pass without an answer gets no second one: the sync is not
// tried, and its report carries the ping's failure.
struct PingedSync {
  bool pinged = false;    // the ping was answered
  std::string pingError;  // why it was not; empty when answered or not sent
  SyncReport report;
};
[[nodiscard]] asio::awaitable<PingedSync> PingThenSync(const SyncSettings& settings, SyncFolder& folder,
                                                       Progress& progress, bool ping);

// Pings (once the server answers), syncs, then follows the change feed and
// syncs again whenever the project (by its public name) is named or a full
// resync is announced with a new revision. Backs off (1 s doubling to 30 s)
// while the server is away or answers a poll early with nothing new or with
// the same revision again; syncs are at least a second apart. Runs until
// its io_context stops; each report goes to `onReport`.
[[nodiscard]] asio::awaitable<void> Watch(const SyncSettings& settings, SyncFolder& folder, Progress& progress,
                                          std::function<void(const SyncReport&)> onReport);

}  // namespace client
