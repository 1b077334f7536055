// Per-instance registry of the sync clients that contacted the server: what each
// reports about itself and its settings, kept in two JSON files in the instance's
// logs directory ("clients.json", "clients_deleted.json") that are rewritten
// whole after every change. Also the readers of the client headers and the ping
// and removal endpoints.
#pragma once


#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace syncsrv {

// The registry's two files in the logs directory.
inline constexpr std::string_view kClientsFile = "clients.json";
inline constexpr std::string_view kDeletedClientsFile = "clients_deleted.json";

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
  std::string ClientID;
  std::string Version;
  std::string Platform;
  std::string Language;
  std::string TS;  // accepted, not used
  std::optional<bool> Autostart;
  std::optional<bool> AutoSyncEnabled;
  std::optional<std::vector<std::string>> AutoSyncSeries;
  std::optional<bool> Configured;
};

// The wall clock as nanoseconds since the Unix epoch; injectable for tests.
using ClientClock = std::function<int64_t()>;

class ClientStore {
 public:
  ClientStore(std::string logsDir, ClientClock now);

  // Records a ping: creates the client on first sight, counts, keeps stored
  // texts when the given ones are empty and stored settings when none is given.
  // Writes the clients file; on a write failure the change stays in memory.
  [[nodiscard]] std::expected<void, std::string> Ping(
      std::string_view ip, std::string_view clientID, std::string_view version, std::string_view platform,
      std::string_view language, std::string_view ts, std::optional<bool> autostart,
      std::optional<bool> autoSyncEnabled, const std::optional<std::vector<std::string>>& autoSyncSeries,
      std::optional<bool> configured);

  // Records a file-list request's headers (address, last seen, given settings;
  // the count is left alone). An empty id does nothing.
  [[nodiscard]] std::expected<void, std::string> UpsertFromHeaders(
      std::string_view clientID, std::string_view ip, std::optional<bool> autostart,
      std::optional<bool> autoSyncEnabled, std::optional<bool> configured,
      const std::optional<std::vector<std::string>>& autoSyncSeries);

  // Removes the client registered under the trimmed id and notes the deletion
  // time; true when it was found. A failed write undoes everything and fails.
  [[nodiscard]] std::expected<bool, std::string> Delete(std::string_view id);

  // Copies of the current maps, for inspection.
  [[nodiscard]] std::map<std::string, clientInfo> Clients();
  [[nodiscard]] std::map<std::string, int64_t> DeletedClients();
  [[nodiscard]] const std::string& ClientsPath() const { return clientsPath; }
  [[nodiscard]] const std::string& DeletedClientsPath() const { return deletedClientsPath; }

 private:
  friend std::expected<std::shared_ptr<ClientStore>, std::string> NewClientStore(const std::string& logsDir,
                                                                                 ClientClock now);
  [[nodiscard]] std::expected<void, std::string> saveClientsLocked();
  [[nodiscard]] std::expected<void, std::string> saveDeletedLocked();

  // Guards both maps and every write of the two files, for a whole operation.
  std::mutex mu;
  std::string logsDir;
  std::string clientsPath;
  std::map<std::string, clientInfo> clientsMap;
  std::string deletedClientsPath;
  std::map<std::string, int64_t> deletedClients;  // id -> deletion time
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
