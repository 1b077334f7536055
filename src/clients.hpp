// Per-instance registry of the sync clients that contacted the server: what each
// reports about itself and its settings, kept in two JSON files in the instance's
// logs directory ("clients.json", "clients_deleted.json") that are rewritten
// whole after every change. Also the readers of the client headers and the ping
// and removal endpoints.
#pragma once


#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace syncsrv {

// The registry's two files in the logs directory.
inline constexpr std::string_view kClientsFile = "clients.json";
inline constexpr std::string_view kDeletedClientsFile = "clients_deleted.json";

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

class ClientStore {
 public:
  ClientStore(std::string logsDir, ClientClock now);

  // Records a ping: creates the client on first sight, counts, keeps stored
  // texts when the given ones are empty and stored settings when none is given.
  // Refused, changing nothing, when CheckClientFields refuses the id, a text or
  // the series. Returns once a write of the clients file that includes the
  // change has landed (concurrent changes share one write); when that write
  // failed the change stays in memory for the next one and the error is returned.
  [[nodiscard]] std::expected<void, std::string> Ping(std::string_view ip, const clientPingReq& req);

  // Records a file-list request's headers (address, last seen, given settings;
  // the count is left alone), written as Ping's change is. An empty id, or an
  // id or series that CheckClientFields refuses, does nothing and is no error.
  [[nodiscard]] std::expected<void, std::string> UpsertFromHeaders(
      std::string_view clientID, std::string_view ip, std::optional<bool> autostart,
      std::optional<bool> autoSyncEnabled, std::optional<bool> configured,
      const std::optional<std::vector<std::string>>& autoSyncSeries);

  // Removes the client registered under the trimmed id and notes the deletion
  // time; true when it was found. A failed write undoes everything and fails.
  // Both files are written before the maps change, so the maps never hold a
  // deletion that is not on disk.
  [[nodiscard]] std::expected<bool, std::string> Delete(std::string_view id);

  // Copies of the current maps, for inspection.
  [[nodiscard]] std::map<std::string, clientInfo> Clients();
  [[nodiscard]] std::map<std::string, int64_t> DeletedClients();
  // How many clients are registered.
  [[nodiscard]] size_t Size();
  [[nodiscard]] const std::string& ClientsPath() const { return clientsPath_; }
  [[nodiscard]] const std::string& DeletedClientsPath() const { return deletedClientsPath_; }
  // How many times either file has been rewritten successfully since the store
  // was opened.
  [[nodiscard]] uint64_t Rewrites() const { return rewrites_.load(std::memory_order_relaxed); }

 private:
  friend std::expected<std::shared_ptr<ClientStore>, std::string> NewClientStore(const std::string& logsDir,
                                                                                 ClientClock now);
  // Applies `change` to the record of `clientID` (created on first sight with
  // the given time) under mu_; returns the change's number.
  uint64_t applyChange(std::string_view clientID, int64_t now, const std::function<void(clientInfo&)>& change);
  // Waits until a write of the clients file that covers change `seq` has landed,
  // writing it unless another caller's write already covered it; that write's result.
  [[nodiscard]] std::expected<void, std::string> commitClients(uint64_t seq);
  // Replaces one file of the logs directory with `text` (durably); needs writeMu_.
  [[nodiscard]] std::expected<void, std::string> writeFile(std::string_view name, std::string_view text);
  // Writes the clients file from the map as it is now and records it as the
  // last write; needs writeMu_, takes mu_ to take the snapshot.
  [[nodiscard]] std::expected<void, std::string> writeClientsNowLocked();

  // Lock order: writeMu_ before mu_, never the other way round.
  //
  // writeMu_: one writer of either file at a time, held for a whole write
  // (snapshot, file replacement, bookkeeping) and for all of Delete. Guards
  // written_ and lastWrite_. Its holder may take mu_ briefly for a snapshot.
  std::mutex writeMu_;
  uint64_t written_ = 0;  // highest change number the last clients-file write covered
  std::expected<void, std::string> lastWrite_;  // that write's result
  // mu_: the maps and the change counter; held only for in-memory work (applying
  // a change, encoding a snapshot), never while a file is written and never
  // while waiting for writeMu_.
  std::mutex mu_;
  uint64_t changes_ = 0;  // number of the latest change to clients_
  std::map<std::string, clientInfo> clients_;
  std::map<std::string, int64_t> deletedClients_;  // id -> deletion time

  std::atomic<uint64_t> rewrites_{0};
  std::string logsDir_;
  std::string clientsPath_;
  std::string deletedClientsPath_;
  ClientClock now_;
};

// Creates the logs directory (with parents, 0755) and loads both registry files
// there; unreadable or undecodable content loads what it can and is no error.
[[nodiscard]] std::expected<std::shared_ptr<ClientStore>, std::string> NewClientStore(const std::string& logsDir);
[[nodiscard]] std::expected<std::shared_ptr<ClientStore>, std::string> NewClientStore(const std::string& logsDir,
                                                                                       ClientClock now);

// The registry files' text: keys sorted, two-space indentation, no final line feed.
[[nodiscard]] std::string EncodeClients(const std::map<std::string, clientInfo>& clients);
[[nodiscard]] std::string EncodeDeletedClients(const std::map<std::string, int64_t>& deleted);
// Tolerant decoding of those texts: invalid JSON or null gives an empty map, a
// member of the wrong type is skipped.
[[nodiscard]] std::map<std::string, clientInfo> DecodeClients(std::string_view text);
[[nodiscard]] std::map<std::string, int64_t> DecodeDeletedClients(std::string_view text);

}  // namespace syncsrv
