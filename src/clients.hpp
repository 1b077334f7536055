// Per-instance registry of the sync clients that contacted the server: what each
// reports about itself and its settings, kept in two JSON files in the instance's
// logs directory ("clients.json", "clients_deleted.json") and a journal of the
// changes not yet folded into the first. Also the readers of the client headers
// and the ping and removal endpoints.
#pragma once


#include "json/writer.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace syncsrv {

// The registry's two files in the logs directory.
inline constexpr std::string_view kClientsFile = "clients.json";
inline constexpr std::string_view kDeletedClientsFile = "clients_deleted.json";
// The changes since the clients file was last rewritten, one line per write.
// Its name ends in neither ".json" nor ".tmp", so no clean-up takes it for an
// index or a writer's leftover.
inline constexpr std::string_view kClientsJournalFile = "clients.journal";

// What one client may have kept: the id and every text it reports (each series
// entry too) at most this many bytes, and at most this many series entries.
// Anyone can ping, so without a bound one client could grow the file that is
// rewritten on every change without limit.
inline constexpr size_t kMaxClientFieldBytes = 256;
inline constexpr size_t kMaxAutoSyncSeries = 256;

// A named text a client sent, for CheckClientFields.
struct ClientField {
  std::string_view name;
  std::string_view value;
};

// Nothing when what a client sent may be stored: every text (and series entry)
// is valid UTF-8 of at most kMaxClientFieldBytes bytes and the series has at
// most kMaxAutoSyncSeries entries; otherwise why not, naming the field. Check
// the bytes as received: readers that repair invalid UTF-8 would hide it.
[[nodiscard]] std::expected<void, std::string> CheckClientFields(std::initializer_list<ClientField> texts,
                                                                 std::span<const std::string> series = {});

// One registered client. Times are nanoseconds since the Unix epoch (UTC).
struct clientInfo {
  int64_t FirstSeen = 0;
  int64_t LastSeen = 0;
  std::string Version{};
  std::string Platform{};
  std::string Language{};
  int64_t Count = 0;
  std::string IP{};
  bool Autostart = false;
  bool AutoSyncEnabled = false;
  std::vector<std::string> AutoSyncSeries{};
  bool Configured = false;

  bool operator==(const clientInfo&) const = default;
};

// The body of a ping. An unset optional (key absent or null) is distinct from a
// given false or a given empty list.
struct clientPingReq {
  std::string ClientID{};
  std::string Version{};
  std::string Platform{};
  std::string Language{};
  std::string TS{};  // accepted, not used
  std::optional<bool> Autostart{};
  std::optional<bool> AutoSyncEnabled{};
  std::optional<std::vector<std::string>> AutoSyncSeries{};
  std::optional<bool> Configured{};
};

// The wall clock as nanoseconds since the Unix epoch; injectable for tests.
using ClientClock = std::function<int64_t()>;

// How much one instance's registry may hold. Anyone can ping, so both bound
// what a stranger can make the server keep and write.
inline constexpr size_t kDefaultMaxClients = 100'000;
inline constexpr size_t kDefaultMaxClientRecordBytes = 8192;
// A second of quiet, so that the file is current within two seconds of the
// last change however the fold and the disk are scheduled.
inline constexpr std::chrono::milliseconds kDefaultFoldDelay{1'000};
inline constexpr std::chrono::milliseconds kDefaultFoldMaxWait{30'000};
// While folds fail the journal grows; beyond this many times the size that
// makes a fold due, changes are refused as failed writes.
inline constexpr uint64_t kJournalLimitFactor = 64;
struct ClientStoreOptions {
  // Registered clients; a new one beyond it drops the least recently seen.
  size_t MaxClients = kDefaultMaxClients;
  // One client's member of the clients file (id, record and indentation); a
  // change that would make it larger is refused.
  size_t MaxRecordBytes = kDefaultMaxClientRecordBytes;
  // The clients file is rewritten once changes have been quiet for FoldDelay,
  // and FoldMaxWait after the first change it lacks at the latest, so that it
  // stays current for the operators who read it. Zero means the default.
  std::chrono::milliseconds FoldDelay = kDefaultFoldDelay;
  std::chrono::milliseconds FoldMaxWait = kDefaultFoldMaxWait;
};

// Why a change was not recorded: refused (a field or the whole record over its
// cap: the client's fault) or not written (the server's).
enum class ClientStoreErrc { Refused, WriteFailed };
struct ClientStoreError {
  ClientStoreErrc code = ClientStoreErrc::WriteFailed;
  std::string text;
};

// One client's record as the clients file and the journal write it: members
// in the file's order, left-out members skipped.
void WriteClientInfo(json::Writer& w, const clientInfo& c);

// A clients file's member for one client, as many bytes as it takes there.
[[nodiscard]] size_t ClientEntryBytes(std::string_view id, const clientInfo& c);

// The registry kept in memory and on disk. On disk it is the clients file with
// the journal beside it ("clients.journal") applied: every change appends the
// records it touched to the journal, and the journal is folded into the clients
// file (rewritten whole, its format unchanged) at start, whenever it has grown
// as large as that file (so the cost of a change does not grow with the
// registry), on a timer after changes (FoldDelay, FoldMaxWait) and by FoldNow.
// A fold that fails is reported on standard error once per run of failures and
// counted; the journal then grows up to kJournalLimitFactor times the fold size
// and refuses changes beyond. One committer at a time applies queued changes,
// appends them in one write (group commit) and answers the callers; callers
// that run in a coroutine wait for it without holding a thread.
//
// Client ids are compared with surrounding blanks removed: a ping or a header
// registers the trimmed id, and a removal takes every stored record whose
// trimmed id matches (records kept with blanks by older versions included).
class ClientStore : public std::enable_shared_from_this<ClientStore> {
 public:
  using Executor = boost::asio::any_io_executor;

  ClientStore(std::string logsDir, ClientClock now, ClientStoreOptions options);

  // Records a ping: creates the client on first sight, counts, keeps stored
  // texts when the given ones are empty and stored settings when none is given.
  // Refused, changing nothing, when CheckClientFields refuses the id, a text or
  // the series, or the record would exceed MaxRecordBytes. Completes once a
  // journal write that includes the change has landed (concurrent changes share
  // one write); when that write failed the change stays in memory for the next
  // one and the error is returned. The committer runs on `pool` when none is
  // running, and so do timed folds; the caller resumes on its own executor.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, ClientStoreError>> AsyncPing(Executor pool, std::string ip,
                                                                                        clientPingReq req);
  // Records a file-list request's headers (address, last seen, given settings;
  // the count is left alone) without waiting for it to be written. An empty id,
  // or an id, series or record that would be refused, does nothing.
  void NoteHeaders(Executor pool, std::string clientID, std::string ip, std::optional<bool> autostart,
                   std::optional<bool> autoSyncEnabled, std::optional<bool> configured,
                   std::optional<std::vector<std::string>> autoSyncSeries);
  // Removes the clients whose trimmed id is the trimmed `id` and notes the
  // deletion time of each; true when one was found. Its removal is journalled and the deletion
  // file rewritten before the maps change; a failed write undoes everything and fails.
  [[nodiscard]] boost::asio::awaitable<std::expected<bool, std::string>> AsyncDelete(Executor pool, std::string id);

  // The same three on the calling thread, which commits itself when no
  // committer is running and otherwise waits for the running one: for tools and
  // tests, never on a server thread. UpsertFromHeaders waits for the write.
  [[nodiscard]] std::expected<void, ClientStoreError> Ping(std::string_view ip, const clientPingReq& req);
  [[nodiscard]] std::expected<void, ClientStoreError> UpsertFromHeaders(
      std::string_view clientID, std::string_view ip, std::optional<bool> autostart,
      std::optional<bool> autoSyncEnabled, std::optional<bool> configured,
      const std::optional<std::vector<std::string>>& autoSyncSeries);
  [[nodiscard]] std::expected<bool, std::string> Delete(std::string_view id);
  // Folds the journal into the clients file now when it holds anything, on the
  // calling thread or after the running committer: for a clean stop.
  [[nodiscard]] std::expected<void, std::string> FoldNow();

  // Notes `since` as the last revision the registered client `id` named on the
  // change feed; an id not registered is ignored. Kept in memory only, as long
  // as the client is registered.
  void NoteSince(const std::string& id, uint64_t since);
  // One page of the registry: up to `limit` clients in id order (unsigned
  // bytes), those after `after` when given. Copied out under the registry's
  // lock, held for this page only.
  struct PageEntry {
    std::string id;
    clientInfo record;
    std::optional<uint64_t> since;  // NoteSince's last value, if any
  };
  struct Page {
    std::vector<PageEntry> entries;
    size_t total = 0;   // clients registered
    bool more = false;  // clients after the last entry
  };
  [[nodiscard]] Page ClientsPage(const std::optional<std::string>& after, size_t limit);

  // Copies of the current maps, for inspection.
  [[nodiscard]] std::map<std::string, clientInfo> Clients();
  [[nodiscard]] std::map<std::string, int64_t> DeletedClients();
  // How many clients are registered.
  [[nodiscard]] size_t Size();
  [[nodiscard]] const std::string& ClientsPath() const { return clientsPath_; }
  [[nodiscard]] const std::string& DeletedClientsPath() const { return deletedClientsPath_; }
  [[nodiscard]] const std::string& JournalPath() const { return journalPath_; }
  // Successful writes to disk since the store was opened: journal appends and
  // file replacements (a fold counts once).
  [[nodiscard]] uint64_t Writes() const { return writes_.load(std::memory_order_relaxed); }
  // Clients dropped to stay within MaxClients since the store was opened.
  [[nodiscard]] uint64_t Evicted() const { return evicted_.load(std::memory_order_relaxed); }
  // Folds that failed since the store was opened, and whether the last one did.
  [[nodiscard]] uint64_t FoldFailures() const { return foldFailures_.load(std::memory_order_relaxed); }
  [[nodiscard]] bool FoldFailing() const { return foldFailing_.load(std::memory_order_relaxed); }
  // Changes queued and not yet taken by the committer.
  [[nodiscard]] size_t Queued();
  // Called by the committer before it takes each batch of queued changes; a
  // seam for tests that need changes to arrive together. Set before use.
  void SetBeforeBatch(std::function<void()> hook) { beforeBatch_ = std::move(hook); }

 private:
  friend std::expected<std::shared_ptr<ClientStore>, std::string> NewClientStore(const std::string& logsDir,
                                                                                 ClientClock now,
                                                                                 ClientStoreOptions options);
  using Result = std::expected<bool, ClientStoreError>;  // found, for a removal
  // One queued request. `change` owns what it needs; `done` may be empty.
  // FoldDue comes from the fold timer, FoldNow from FoldNow().
  enum class OpKind { Change, Remove, FoldDue, FoldNow };
  struct Op {
    OpKind kind = OpKind::Change;
    std::string id;
    int64_t now = 0;
    std::function<void(clientInfo&)> change;
    std::function<void(Result)> done;
  };
  // The requests as queued: checked, stamped with the time, owning their data.
  [[nodiscard]] std::expected<Op, ClientStoreError> pingOp(std::string ip, clientPingReq req);
  // Nothing for an empty id or one whose fields are refused.
  [[nodiscard]] std::optional<Op> headersOp(std::string_view clientID, std::string_view ip,
                                            std::optional<bool> autostart, std::optional<bool> autoSyncEnabled,
                                            std::optional<bool> configured,
                                            std::optional<std::vector<std::string>> autoSyncSeries);
  // Nothing when the trimmed id is empty.
  [[nodiscard]] std::optional<Op> removalOp(std::string_view id);
  // Queues `op`; true when the caller has to run the committer (none runs).
  bool enqueue(Op op);
  // The committer: takes and commits batches until the queue is empty.
  void commitAll();
  // A run of changes: applied under mu_, then one journal write for all.
  void commitChanges(std::span<Op> ops);
  // A removal: journal, deletion file, then the maps.
  Result commitRemoval(const Op& op);
  // Fold requests of a batch: the timer's and FoldNow's; committer only.
  void commitFolds(std::span<Op> ops);
  // Arms the fold timer for the journal's content when it is not armed; committer only.
  void scheduleFold();
  // Applies one change to the maps; needs mu_. Adds what it touched to `touched`.
  Result applyLocked(const Op& op, std::set<std::string>& touched);
  // Drops the least recently seen client; needs mu_.
  void evictOldestLocked(std::set<std::string>& touched);
  // Appends one journal line (the records of `ids` as they are now, a removed
  // one as null) and syncs it; committer only.
  [[nodiscard]] std::expected<void, std::string> appendJournal(const std::set<std::string>& ids,
                                                               const std::set<std::string>* removing = nullptr);
  // Rewrites the clients file from the map and empties the journal, reporting
  // the first failure of a run of them; committer only.
  std::expected<void, std::string> fold();
  // Replaces one file of the logs directory with `text` (durably); committer only.
  [[nodiscard]] std::expected<void, std::string> writeFile(std::string_view name, std::string_view text);
  // Synchronous form of the three requests: commits on this thread when it can.
  Result runHere(Op op);
  // Asynchronous form: the committer on `pool`, the caller resumed on its executor.
  boost::asio::awaitable<Result> runOn(Executor pool, Op op);

  // Lock order: queueMu_ and mu_ are never held together.
  //
  // queueMu_: the queue of requests, whether a committer runs and the timer's
  // executor; held only to add or take requests.
  std::mutex queueMu_;
  std::vector<Op> queue_;
  bool committing_ = false;
  std::optional<Executor> timerExecutor_;  // the asynchronous calls' pool, for the fold timer
  // mu_: the maps and the recency index. Only the committer changes them, under
  // mu_ and only for in-memory work; it reads them without mu_ (no one else
  // writes), so encoding a whole file never holds up a reader. Others only read, under mu_.
  std::mutex mu_;
  std::map<std::string, clientInfo> clients_;
  std::map<std::string, int64_t> deletedClients_;  // id -> deletion time
  // (LastSeen, id) of every client, the least recently seen first; the ids
  // point into clients_' keys.
  std::set<std::pair<int64_t, std::string_view>> byLastSeen_;
  // id -> the last `since` it named on the change feed, for registered ids
  // only: a subset of clients_, so bounded as it is.
  std::map<std::string, uint64_t> since_;

  // The committer's own state, touched by it alone (committing_ hands it from
  // one committer to the next under queueMu_).
  std::set<std::string> unjournaled_;  // ids whose records the journal may not hold as they are
  bool tornTail_ = false;              // the journal may end in part of a line
  uint64_t journalBytes_ = 0;
  uint64_t foldAt_ = 0;                // journal size that makes the next fold due
  uint64_t clientsFileBytes_ = 0;
  uint64_t foldStep_ = 0;  // journal growth that makes a fold due; the journal limit's unit
  // The fold timer: when the first change the clients file lacks and the last
  // change were made, whether a timer is armed, and no try before retryAt_
  // after a failed fold.
  using SteadyTime = std::chrono::steady_clock::time_point;
  std::optional<SteadyTime> unfoldedSince_;
  SteadyTime lastChange_{};
  SteadyTime retryAt_{};
  bool timerArmed_ = false;
  // The journal file whose directory entry was synced (device, inode).
  std::pair<uint64_t, uint64_t> journalSynced_{};

  std::atomic<uint64_t> writes_{0};
  std::atomic<uint64_t> evicted_{0};
  std::atomic<uint64_t> foldFailures_{0};
  std::atomic<bool> foldFailing_{false};
  std::function<void()> beforeBatch_;
  std::string logsDir_;
  std::string clientsPath_;
  std::string deletedClientsPath_;
  std::string journalPath_;
  ClientClock now_;
  ClientStoreOptions options_;
};

// What the registry files in `logsDir` hold: the clients file with the journal
// applied (a torn last line ignored), and the deletion file. Reads only. A
// missing file, a blank one or one holding null holds no entry.
struct LoadedClients {
  std::map<std::string, clientInfo> clients;
  std::map<std::string, int64_t> deleted;
  uint64_t journalBytes = 0;
  bool tornTail = false;  // the journal does not end with a complete line
  uint64_t clientsFileBytes = 0;
  // Why a file that exists could not be read (the first such), naming it.
  std::optional<std::string> unreadable;
  // The clients or deletion file when its text is not a registry (not JSON, or
  // not an object): loaded as holding no entry.
  std::vector<std::string_view> undecodable;
};
[[nodiscard]] LoadedClients LoadClients(const std::string& logsDir);

// Creates the logs directory (with parents, 0755) and loads the registry there
// (LoadClients). A file that exists and cannot be read is an error naming it:
// the store would write over it. A clients or deletion file that does not
// decode is renamed "<name>.unreadable-<UTC time>" (one line on standard
// error) and the registry starts without it. Beyond MaxClients the least
// recently seen are dropped. A journal with content is folded into the clients
// file (a failure leaves it to the next fold).
[[nodiscard]] std::expected<std::shared_ptr<ClientStore>, std::string> NewClientStore(const std::string& logsDir);
[[nodiscard]] std::expected<std::shared_ptr<ClientStore>, std::string> NewClientStore(
    const std::string& logsDir, ClientClock now, ClientStoreOptions options = {});

// The registry files' text: keys sorted, two-space indentation, no final line feed.
[[nodiscard]] std::string EncodeClients(const std::map<std::string, clientInfo>& clients);
[[nodiscard]] std::string EncodeDeletedClients(const std::map<std::string, int64_t>& deleted);
// Tolerant decoding of those texts: invalid JSON or null gives an empty map, a
// member of the wrong type is skipped.
[[nodiscard]] std::map<std::string, clientInfo> DecodeClients(std::string_view text);
[[nodiscard]] std::map<std::string, int64_t> DecodeDeletedClients(std::string_view text);

}  // namespace syncsrv
