#include "clients.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "platform/fs.hpp"
#include "platform/root.hpp"
#include "platform/unicode.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parser.hpp>

#include <chrono>
#include <utility>

namespace syncsrv {

namespace {


int64_t systemNowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- RFC 3339 reading (registry files may have been edited by hand) ----

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)" as nanoseconds since the epoch
// in UTC; nullopt when malformed or outside the range that int64 nanoseconds hold.
std::optional<int64_t> parseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;  // digits past the ninth are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int64_t offsetSeconds = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offsetSeconds = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const int64_t secs = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
  // int64 nanoseconds reach from 1677-09-21 to 2262-04-11.
  constexpr int64_t kLimit = INT64_MAX / 1'000'000'000 - 1;
  if (secs < -kLimit || secs > kLimit) return std::nullopt;
  return secs * 1'000'000'000 + nanos;
}

// ---- registry files ----

// Object keys come back from the parser as raw bytes; invalid UTF-8 reads as
// U+FFFD, as in every other decoded text.
using json::ValidUTF8;

// The file's top-level object; anything else (invalid JSON, null, another
// kind of value) gives nothing.
std::optional<boost::json::object> parseTopObject(std::string_view text) {
  // The file is one document: an incomplete value or bytes after the value fail.
  auto v = json::ParseDocument(text, json::Extent::WholeText);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->get_object());
}

// Takes a decoded field when it is present and of the right type; a wrong type
// leaves the default, so one bad member costs only itself.
template <class T>
void take(std::expected<std::optional<T>, json::ReadError> got, T& into) {
  if (got && *got) into = std::move(**got);
}

void takeTime(const boost::json::object& o, std::string_view name, int64_t& into) {
  auto s = json::GetString(o, name);
  if (!s || !*s) return;
  if (auto t = parseRFC3339(**s)) into = *t;
}

clientInfo decodeClientInfo(const boost::json::object& o) {
  clientInfo c;
  takeTime(o, "first_seen", c.FirstSeen);
  takeTime(o, "last_seen", c.LastSeen);
  take(json::GetString(o, "version"), c.Version);
  take(json::GetString(o, "platform"), c.Platform);
  take(json::GetString(o, "language"), c.Language);
  take(json::GetInt(o, "count"), c.Count);
  take(json::GetString(o, "ip"), c.IP);
  take(json::GetBool(o, "autostart"), c.Autostart);
  take(json::GetBool(o, "auto_sync_enabled"), c.AutoSyncEnabled);
  take(json::GetStringList(o, "auto_sync_series"), c.AutoSyncSeries);
  take(json::GetBool(o, "configured"), c.Configured);
  return c;
}

// Whole valid UTF-8: every sequence complete, no overlong forms, surrogates or
// values above U+10FFFF.
bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = json::Utf8SequenceLength(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::expected<void, std::string> checkClientText(std::string_view name, std::string_view value) {
  if (value.size() > kMaxClientFieldBytes) {
    return std::unexpected(std::string(name) + ": longer than " + std::to_string(kMaxClientFieldBytes) + " bytes");
  }
  if (!isValidUTF8(value)) return std::unexpected(std::string(name) + ": not valid UTF-8");
  return {};
}

std::span<const std::string> seriesOf(const std::optional<std::vector<std::string>>& series) {
  return series ? std::span<const std::string>(*series) : std::span<const std::string>();
}

// Loads one registry file; a file that cannot be read loads nothing.
template <class Decode>
auto loadFile(const std::string& path, Decode decode) {
  auto text = platform::ReadFile(path);
  return decode(text ? std::string_view(*text) : std::string_view());
}

}  // namespace

std::string EncodeClients(const std::map<std::string, clientInfo>& clients) {
  std::string out;
  json::Writer w(out, json::Style::Indent2);
  w.beginObject();
  // std::map orders std::string keys by unsigned bytes, which is the file's order.
  for (const auto& [id, c] : clients) {
    w.key(id);
    w.beginObject();
    w.key("first_seen");
    w.string(json::FormatRFC3339Nano(c.FirstSeen));
    w.key("last_seen");
    w.string(json::FormatRFC3339Nano(c.LastSeen));
    if (!c.Version.empty()) {
      w.key("version");
      w.string(c.Version);
    }
    if (!c.Platform.empty()) {
      w.key("platform");
      w.string(c.Platform);
    }
    if (!c.Language.empty()) {
      w.key("language");
      w.string(c.Language);
    }
    w.key("count");
    w.number(c.Count);
    if (!c.IP.empty()) {
      w.key("ip");
      w.string(c.IP);
    }
    if (c.Autostart) {
      w.key("autostart");
      w.boolean(true);
    }
    if (c.AutoSyncEnabled) {
      w.key("auto_sync_enabled");
      w.boolean(true);
    }
    if (!c.AutoSyncSeries.empty()) {
      w.key("auto_sync_series");
      w.beginArray();
      for (const auto& s : c.AutoSyncSeries) w.string(s);
      w.endArray();
    }
    if (c.Configured) {
      w.key("configured");
      w.boolean(true);
    }
    w.endObject();
  }
  w.endObject();
  return out;
}

std::string EncodeDeletedClients(const std::map<std::string, int64_t>& deleted) {
  std::string out;
  json::Writer w(out, json::Style::Indent2);
  w.beginObject();
  for (const auto& [id, when] : deleted) {
    w.key(id);
    w.string(json::FormatRFC3339Nano(when));
  }
  w.endObject();
  return out;
}

std::map<std::string, clientInfo> DecodeClients(std::string_view text) {
  std::map<std::string, clientInfo> out;
  auto top = parseTopObject(text);
  if (!top) return out;
  for (const auto& kv : *top) {
    if (!kv.value().is_object()) continue;  // not a client record
    out[ValidUTF8(kv.key())] = decodeClientInfo(kv.value().get_object());
  }
  return out;
}

std::map<std::string, int64_t> DecodeDeletedClients(std::string_view text) {
  std::map<std::string, int64_t> out;
  auto top = parseTopObject(text);
  if (!top) return out;
  for (const auto& kv : *top) {
    if (!kv.value().is_string()) continue;
    if (auto t = parseRFC3339(kv.value().get_string())) out[ValidUTF8(kv.key())] = *t;
  }
  return out;
}

ClientStore::ClientStore(std::string dir, ClientClock now)
    : logsDir_(std::move(dir)),
      clientsPath_(platform::JoinPath({logsDir_, kClientsFile})),
      deletedClientsPath_(platform::JoinPath({logsDir_, kDeletedClientsFile})),
      now_(now ? std::move(now) : ClientClock(systemNowNanos)) {}

std::expected<std::shared_ptr<ClientStore>, std::string> NewClientStore(const std::string& logsDir) {
  return NewClientStore(logsDir, systemNowNanos);
}

std::expected<std::shared_ptr<ClientStore>, std::string> NewClientStore(const std::string& logsDir,
                                                                       ClientClock now) {
  const std::string dir(platform::TrimSpace(logsDir));
  if (dir.empty()) return std::unexpected("logs dir is empty");
  if (auto r = platform::MkdirAll(dir); !r) return std::unexpected(r.error().text());
  auto store = std::make_shared<ClientStore>(dir, std::move(now));
  store->clients_ = loadFile(store->clientsPath_, DecodeClients);
  store->deletedClients_ = loadFile(store->deletedClientsPath_, DecodeDeletedClients);
  return store;
}

std::expected<void, std::string> CheckClientFields(std::initializer_list<ClientField> texts,
                                                   std::span<const std::string> series) {
  for (const ClientField& f : texts) {
    if (auto ok = checkClientText(f.name, f.value); !ok) return ok;
  }
  if (series.size() > kMaxAutoSyncSeries) {
    return std::unexpected("auto_sync_series: more than " + std::to_string(kMaxAutoSyncSeries) + " entries");
  }
  for (const std::string& entry : series) {
    if (auto ok = checkClientText("auto_sync_series", entry); !ok) return ok;
  }
  return {};
}

std::expected<void, std::string> ClientStore::Ping(std::string_view ip, const clientPingReq& req) {
  if (auto ok = CheckClientFields({{"client_id", req.ClientID},
                                   {"version", req.Version},
                                   {"platform", req.Platform},
                                   {"language", req.Language},
                                   {"ts", req.TS}},
                                  seriesOf(req.AutoSyncSeries));
      !ok) {
    return ok;
  }
  const uint64_t seq = applyChange(req.ClientID, now_(), [&](clientInfo& c) {
    if (!req.Version.empty()) c.Version = req.Version;
    if (!req.Platform.empty()) c.Platform = req.Platform;
    if (!req.Language.empty()) c.Language = req.Language;
    ++c.Count;
    c.IP = ip;
    if (req.Autostart) c.Autostart = *req.Autostart;
    if (req.AutoSyncEnabled) c.AutoSyncEnabled = *req.AutoSyncEnabled;
    if (req.AutoSyncSeries) c.AutoSyncSeries = *req.AutoSyncSeries;
    if (req.Configured) c.Configured = *req.Configured;
  });
  return commitClients(seq);
}

std::expected<void, std::string> ClientStore::UpsertFromHeaders(
    std::string_view clientID, std::string_view ip, std::optional<bool> autostart,
    std::optional<bool> autoSyncEnabled, std::optional<bool> configured,
    const std::optional<std::vector<std::string>>& autoSyncSeries) {
  if (clientID.empty()) return {};
  if (!CheckClientFields({{"client_id", clientID}}, seriesOf(autoSyncSeries))) return {};
  const uint64_t seq = applyChange(clientID, now_(), [&](clientInfo& c) {
    c.IP = ip;
    if (autostart) c.Autostart = *autostart;
    if (autoSyncEnabled) c.AutoSyncEnabled = *autoSyncEnabled;
    if (configured) c.Configured = *configured;
    if (autoSyncSeries) c.AutoSyncSeries = *autoSyncSeries;
  });
  return commitClients(seq);
}

uint64_t ClientStore::applyChange(std::string_view clientID, int64_t now,
                                  const std::function<void(clientInfo&)>& change) {
  std::lock_guard lock(mu_);
  auto [it, created] = clients_.try_emplace(std::string(clientID));
  clientInfo& c = it->second;
  if (created) c.FirstSeen = now;
  c.LastSeen = now;
  change(c);
  return ++changes_;
}

std::expected<void, std::string> ClientStore::commitClients(uint64_t seq) {
  // Callers that queued here while another write was in flight usually find
  // their change covered by the next write: one rewrite serves them all.
  std::lock_guard wlock(writeMu_);
  if (written_ >= seq) return lastWrite_;
  return writeClientsNowLocked();
}

std::expected<void, std::string> ClientStore::writeClientsNowLocked() {
  std::string text;
  uint64_t covered = 0;
  {
    std::lock_guard lock(mu_);
    text = EncodeClients(clients_);
    covered = changes_;
  }
  lastWrite_ = writeFile(kClientsFile, text);
  written_ = covered;
  return lastWrite_;
}

std::expected<bool, std::string> ClientStore::Delete(std::string_view rawID) {
  const std::string id(platform::TrimSpace(rawID));
  if (id.empty()) return false;
  const int64_t now = now_();
  // Held throughout: no other write may land between the two files, and the
  // deletion map changes only here.
  std::lock_guard wlock(writeMu_);
  std::string clientsText;
  std::map<std::string, int64_t> deleted;
  uint64_t covered = 0;
  {
    std::lock_guard lock(mu_);
    if (!clients_.contains(id)) return false;
    auto without = clients_;
    without.erase(id);
    clientsText = EncodeClients(without);
    covered = changes_;
    deleted = deletedClients_;
  }
  deleted[id] = now;
  // Disk first, memory after: a failure needs no undo in memory, where pings
  // may have changed the record meanwhile.
  if (auto r = writeFile(kClientsFile, clientsText); !r) {
    // The old file may still be there whole; the next write makes it current.
    lastWrite_ = r;
    written_ = covered;
    return std::unexpected(r.error());
  }
  lastWrite_ = {};
  written_ = covered;
  if (auto r = writeFile(kDeletedClientsFile, EncodeDeletedClients(deleted)); !r) {
    // The clients file gets the record back on a best-effort basis.
    (void)writeClientsNowLocked();
    return std::unexpected(r.error());
  }
  std::lock_guard lock(mu_);
  // Pings that came in since the snapshot count as before the removal.
  clients_.erase(id);
  ++changes_;
  deletedClients_ = std::move(deleted);
  return true;
}

std::map<std::string, clientInfo> ClientStore::Clients() {
  std::lock_guard lock(mu_);
  return clients_;
}

size_t ClientStore::Size() {
  std::lock_guard lock(mu_);
  return clients_.size();
}

std::map<std::string, int64_t> ClientStore::DeletedClients() {
  std::lock_guard lock(mu_);
  return deletedClients_;
}

std::expected<void, std::string> ClientStore::writeFile(std::string_view name, std::string_view text) {
  // Opened for each write, so the files follow the logs directory's path as
  // configured, even when the folder there is replaced.
  auto root = platform::Root::Open(logsDir_);
  if (!root) return std::unexpected(root.error().text());
  const std::string path = platform::JoinPath({logsDir_, name});
  auto r = root->replace(name, platform::Root::ReplaceOptions{0644, std::string(name) + ".", ".tmp"},
                         [&](int fd) { return platform::WriteAll(fd, text, path); });
  if (!r) return std::unexpected(r.error().text());
  rewrites_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

}  // namespace syncsrv
