#include "clients.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "platform/calendar.hpp"
#include "platform/fs.hpp"
#include "platform/root.hpp"
#include "platform/unicode.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parser.hpp>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <iostream>
#include <utility>

namespace syncsrv {

namespace asio = boost::asio;

namespace {

// Below this size a journal is not folded however small the clients file: a
// fold costs a few syncs, a journal line one.
constexpr uint64_t kMinFoldBytes = 64 * 1024;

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

}  // namespace

void WriteClientInfo(json::Writer& w, const clientInfo& c) {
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

namespace {

// Applies the journal's complete lines to `clients` in order: a member whose
// value is an object sets that record, null removes it. A line that does not
// decode (the part of a write that a crash cut short) is skipped; the text
// after the last line feed is an unfinished write and ignored.
void replayJournal(std::string_view text, std::map<std::string, clientInfo>& clients) {
  for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n')) {
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line.empty()) continue;
    auto top = parseTopObject(line);
    if (!top) continue;
    for (const auto& kv : *top) {
      if (kv.value().is_null()) {
        clients.erase(ValidUTF8(kv.key()));
      } else if (kv.value().is_object()) {
        clients[ValidUTF8(kv.key())] = decodeClientInfo(kv.value().get_object());
      }
    }
  }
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

// One registry file's text: nothing when it does not exist, an error naming it
// when it exists and cannot be read.
std::expected<std::optional<std::string>, std::string> readRegistryFile(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().code == ENOENT) return std::nullopt;
  return std::unexpected(text.error().text());
}

// Whether a registry file's text is one: a JSON object, or nothing yet (blank,
// or null). A hand edit's trailing comma, a byte-order mark or any other
// damage is not, and the file must not be written over.
bool isRegistryText(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return true;
  auto v = json::ParseDocument(text, json::Extent::WholeText);
  return v && (v->is_object() || v->is_null());
}

// "20261218T123456Z": the UTC time for a set-aside file's name.
std::string compactUtc(int64_t nanos) {
  const std::tm tm = platform::UtcCalendar(static_cast<std::time_t>(nanos / 1'000'000'000));
  char out[64];  // room for any int the format could print
  std::snprintf(out, sizeof out, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

// Renames the file `name` of `dir` to "<name>.unreadable-<UTC time>" (with
// "-<n>" added when that name is taken) and returns the new name.
std::expected<std::string, std::string> setAside(const std::string& dir, std::string_view name, int64_t now) {
  auto root = platform::Root::Open(dir);
  if (!root) return std::unexpected(root.error().text());
  const std::string base = std::string(name) + ".unreadable-" + compactUtc(now);
  for (int n = 0; n < 1000; ++n) {
    std::string aside = n == 0 ? base : base + "-" + std::to_string(n);
    auto taken = root->lstat(aside);
    if (taken) continue;
    if (taken.error().code != ENOENT) return std::unexpected(taken.error().text());
    if (auto r = root->rename(name, aside); !r) return std::unexpected(r.error().text());
    return aside;
  }
  return std::unexpected("no free name for " + base);
}

}  // namespace

std::string EncodeClients(const std::map<std::string, clientInfo>& clients) {
  std::string out;
  json::Writer w(out, json::Style::Indent2);
  w.beginObject();
  // std::map orders std::string keys by unsigned bytes, which is the file's order.
  for (const auto& [id, c] : clients) {
    w.key(id);
    WriteClientInfo(w, c);
  }
  w.endObject();
  return out;
}

size_t ClientEntryBytes(std::string_view id, const clientInfo& c) {
  std::string out;
  json::Writer w(out, json::Style::Indent2);
  w.beginObject();
  w.key(id);
  WriteClientInfo(w, c);
  w.endObject();
  return out.size() - 4;  // the file's "{\n" and "\n}"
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

ClientStore::ClientStore(std::string dir, ClientClock now, ClientStoreOptions options)
    : logsDir_(std::move(dir)),
      clientsPath_(platform::JoinPath({logsDir_, kClientsFile})),
      deletedClientsPath_(platform::JoinPath({logsDir_, kDeletedClientsFile})),
      journalPath_(platform::JoinPath({logsDir_, kClientsJournalFile})),
      now_(now ? std::move(now) : ClientClock(systemNowNanos)),
      options_(options) {
  if (options_.MaxClients == 0) options_.MaxClients = kDefaultMaxClients;
  if (options_.MaxRecordBytes == 0) options_.MaxRecordBytes = kDefaultMaxClientRecordBytes;
}

LoadedClients LoadClients(const std::string& logsDir) {
  LoadedClients out;
  const std::string dir(platform::TrimSpace(logsDir));
  auto read = [&](std::string_view name) -> std::optional<std::string> {
    auto text = readRegistryFile(platform::JoinPath({dir, name}));
    if (!text) {
      if (!out.unreadable) out.unreadable = std::move(text.error());
      return std::nullopt;
    }
    return std::move(*text);
  };
  if (auto text = read(kClientsFile)) {
    if (isRegistryText(*text)) {
      out.clients = DecodeClients(*text);
      out.clientsFileBytes = text->size();
    } else {
      out.undecodable.push_back(kClientsFile);
    }
  }
  if (auto text = read(kDeletedClientsFile)) {
    if (isRegistryText(*text)) {
      out.deleted = DecodeDeletedClients(*text);
    } else {
      out.undecodable.push_back(kDeletedClientsFile);
    }
  }
  if (auto journal = read(kClientsJournalFile)) {
    out.journalBytes = journal->size();
    out.tornTail = !journal->empty() && journal->back() != '\n';
    replayJournal(*journal, out.clients);
  }
  return out;
}

std::expected<std::shared_ptr<ClientStore>, std::string> NewClientStore(const std::string& logsDir) {
  return NewClientStore(logsDir, systemNowNanos);
}

std::expected<std::shared_ptr<ClientStore>, std::string> NewClientStore(const std::string& logsDir,
                                                                       ClientClock now,
                                                                       ClientStoreOptions options) {
  const std::string dir(platform::TrimSpace(logsDir));
  if (dir.empty()) return std::unexpected("logs dir is empty");
  if (auto r = platform::MkdirAll(dir); !r) return std::unexpected(r.error().text());
  auto store = std::make_shared<ClientStore>(dir, std::move(now), options);
  LoadedClients loaded = LoadClients(dir);
  // Whatever the store writes would replace a file it could not read.
  if (loaded.unreadable) {
    return std::unexpected("client registry: " + *loaded.unreadable +
                           " (the server writes over no file it cannot read)");
  }
  for (const std::string_view name : loaded.undecodable) {
    const std::string path = platform::JoinPath({dir, name});
    auto aside = setAside(dir, name, store->now_());
    if (!aside) return std::unexpected("client registry: " + path + " does not decode; setting it aside: " + aside.error());
    std::cerr << "client registry: " << platform::DisplayPath(path) << " is not valid JSON of the registry; kept as "
              << *aside << ", its entries are not loaded\n";
  }
  // Not shared yet: no lock is needed, and this thread is the committer.
  store->clients_ = std::move(loaded.clients);
  store->deletedClients_ = std::move(loaded.deleted);
  for (const auto& [id, c] : store->clients_) store->byLastSeen_.emplace(c.LastSeen, id);
  std::set<std::string> dropped;
  while (store->clients_.size() > store->options_.MaxClients) store->evictOldestLocked(dropped);
  store->journalBytes_ = loaded.journalBytes;
  store->tornTail_ = loaded.tornTail;
  store->clientsFileBytes_ = loaded.clientsFileBytes;
  store->foldStep_ = std::max(loaded.clientsFileBytes, kMinFoldBytes);
  store->foldAt_ = store->foldStep_;
  // Start-up folds what the last run journalled, so a restart begins with an
  // empty journal and a clients file that holds the whole registry.
  if (store->journalBytes_ > 0 || !dropped.empty()) (void)store->fold();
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

namespace {

// The three requests' failures as the synchronous forms report them.
std::expected<void, ClientStoreError> asChange(const std::expected<bool, ClientStoreError>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<bool, std::string> asRemoval(std::expected<bool, ClientStoreError> r) {
  if (!r) return std::unexpected(std::move(r.error().text));
  return *r;
}

}  // namespace

std::expected<ClientStore::Op, ClientStoreError> ClientStore::pingOp(std::string ip, clientPingReq req) {
  if (auto ok = CheckClientFields({{"client_id", req.ClientID},
                                   {"version", req.Version},
                                   {"platform", req.Platform},
                                   {"language", req.Language},
                                   {"ts", req.TS}},
                                  seriesOf(req.AutoSyncSeries));
      !ok) {
    return std::unexpected(ClientStoreError{ClientStoreErrc::Refused, ok.error()});
  }
  // One id however a client pads it: removals and headers trim it too.
  std::string id(platform::TrimSpace(req.ClientID));
  if (id.empty()) return std::unexpected(ClientStoreError{ClientStoreErrc::Refused, "client_id: empty"});
  Op op;
  op.id = std::move(id);
  op.now = now_();
  op.change = [ip = std::move(ip), req = std::move(req)](clientInfo& c) {
    if (!req.Version.empty()) c.Version = req.Version;
    if (!req.Platform.empty()) c.Platform = req.Platform;
    if (!req.Language.empty()) c.Language = req.Language;
    ++c.Count;
    c.IP = ip;
    if (req.Autostart) c.Autostart = *req.Autostart;
    if (req.AutoSyncEnabled) c.AutoSyncEnabled = *req.AutoSyncEnabled;
    if (req.AutoSyncSeries) c.AutoSyncSeries = *req.AutoSyncSeries;
    if (req.Configured) c.Configured = *req.Configured;
  };
  return op;
}

std::optional<ClientStore::Op> ClientStore::headersOp(std::string_view clientID, std::string_view ip,
                                                      std::optional<bool> autostart,
                                                      std::optional<bool> autoSyncEnabled,
                                                      std::optional<bool> configured,
                                                      std::optional<std::vector<std::string>> autoSyncSeries) {
  clientID = platform::TrimSpace(clientID);
  if (clientID.empty()) return std::nullopt;
  if (!CheckClientFields({{"client_id", clientID}}, seriesOf(autoSyncSeries))) return std::nullopt;
  Op op;
  op.id = std::string(clientID);
  op.now = now_();
  op.change = [ip = std::string(ip), autostart, autoSyncEnabled, configured,
               series = std::move(autoSyncSeries)](clientInfo& c) {
    c.IP = ip;
    if (autostart) c.Autostart = *autostart;
    if (autoSyncEnabled) c.AutoSyncEnabled = *autoSyncEnabled;
    if (configured) c.Configured = *configured;
    if (series) c.AutoSyncSeries = *series;
  };
  return op;
}

std::optional<ClientStore::Op> ClientStore::removalOp(std::string_view rawID) {
  const std::string_view id = platform::TrimSpace(rawID);
  if (id.empty()) return std::nullopt;
  Op op;
  op.kind = OpKind::Remove;
  op.id = std::string(id);
  op.now = now_();
  return op;
}

boost::asio::awaitable<std::expected<void, ClientStoreError>> ClientStore::AsyncPing(Executor pool, std::string ip,
                                                                                     clientPingReq req) {
  auto op = pingOp(std::move(ip), std::move(req));
  if (!op) co_return std::unexpected(std::move(op.error()));
  const Result r = co_await runOn(std::move(pool), std::move(*op));
  co_return asChange(r);
}

void ClientStore::NoteHeaders(Executor pool, std::string clientID, std::string ip, std::optional<bool> autostart,
                              std::optional<bool> autoSyncEnabled, std::optional<bool> configured,
                              std::optional<std::vector<std::string>> autoSyncSeries) {
  auto op = headersOp(clientID, ip, autostart, autoSyncEnabled, configured, std::move(autoSyncSeries));
  if (!op) return;
  {
    std::lock_guard lock(queueMu_);
    if (!timerExecutor_) timerExecutor_ = pool;
  }
  if (enqueue(std::move(*op))) asio::post(pool, [self = shared_from_this()] { self->commitAll(); });
}

boost::asio::awaitable<std::expected<bool, std::string>> ClientStore::AsyncDelete(Executor pool, std::string id) {
  auto op = removalOp(id);
  if (!op) co_return false;
  Result r = co_await runOn(std::move(pool), std::move(*op));
  co_return asRemoval(std::move(r));
}

std::expected<void, ClientStoreError> ClientStore::Ping(std::string_view ip, const clientPingReq& req) {
  auto op = pingOp(std::string(ip), req);
  if (!op) return std::unexpected(std::move(op.error()));
  return asChange(runHere(std::move(*op)));
}

std::expected<void, ClientStoreError> ClientStore::UpsertFromHeaders(
    std::string_view clientID, std::string_view ip, std::optional<bool> autostart,
    std::optional<bool> autoSyncEnabled, std::optional<bool> configured,
    const std::optional<std::vector<std::string>>& autoSyncSeries) {
  auto op = headersOp(clientID, ip, autostart, autoSyncEnabled, configured, autoSyncSeries);
  if (!op) return {};
  const Result r = runHere(std::move(*op));
  // Refused records are skipped without an error, as refused fields are.
  if (!r && r.error().code == ClientStoreErrc::Refused) return {};
  return asChange(r);
}

std::expected<bool, std::string> ClientStore::Delete(std::string_view id) {
  auto op = removalOp(id);
  if (!op) return false;
  return asRemoval(runHere(std::move(*op)));
}

std::expected<void, std::string> ClientStore::FoldNow() {
  Op op;
  op.kind = OpKind::FoldNow;
  Result r = runHere(std::move(op));
  if (!r) return std::unexpected(std::move(r.error().text));
  return {};
}

ClientStore::Result ClientStore::runHere(Op op) {
  std::promise<Result> promise;
  std::future<Result> result = promise.get_future();
  op.done = [&promise](Result r) { promise.set_value(std::move(r)); };
  if (enqueue(std::move(op))) commitAll();
  return result.get();
}

boost::asio::awaitable<ClientStore::Result> ClientStore::runOn(Executor pool, Op op) {
  auto self = shared_from_this();
  auto initiate = [self, pool, &op](auto handler) {
    // The answer is delivered on the caller's executor, which the caller keeps
    // running (the server's io contexts hold work of their own).
    auto ex = asio::get_associated_executor(handler);
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    op.done = [h, ex](Result r) {
      asio::post(ex, [h, r = std::move(r)]() mutable { std::move(*h)(std::move(r)); });
    };
    {
      std::lock_guard lock(self->queueMu_);
      if (!self->timerExecutor_) self->timerExecutor_ = pool;
    }
    if (self->enqueue(std::move(op))) asio::post(pool, [self] { self->commitAll(); });
  };
  Result r = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(std::move(initiate),
                                                                                         asio::use_awaitable);
  co_return r;
}

bool ClientStore::enqueue(Op op) {
  std::lock_guard lock(queueMu_);
  queue_.push_back(std::move(op));
  if (committing_) return false;
  committing_ = true;
  return true;
}

size_t ClientStore::Queued() {
  std::lock_guard lock(queueMu_);
  return queue_.size();
}

void ClientStore::commitAll() {
  for (;;) {
    if (beforeBatch_) beforeBatch_();
    std::vector<Op> batch;
    {
      std::lock_guard lock(queueMu_);
      if (queue_.empty()) {
        committing_ = false;
        return;
      }
      batch.swap(queue_);
    }
    // Fold requests go last: a fold then holds the batch's changes.
    const auto folds = std::stable_partition(batch.begin(), batch.end(), [](const Op& op) {
      return op.kind == OpKind::Change || op.kind == OpKind::Remove;
    });
    const size_t changes = static_cast<size_t>(folds - batch.begin());
    // Changes between two removals share one journal write; a removal is
    // written on its own, in its place in the order.
    for (size_t i = 0; i < changes;) {
      if (batch[i].kind == OpKind::Remove) {
        Result r = commitRemoval(batch[i]);
        if (batch[i].done) batch[i].done(std::move(r));
        ++i;
        continue;
      }
      size_t j = i + 1;
      while (j < changes && batch[j].kind != OpKind::Remove) ++j;
      commitChanges(std::span<Op>(batch).subspan(i, j - i));
      i = j;
    }
    if (changes > 0 && (journalBytes_ > 0 || !unjournaled_.empty())) {
      lastChange_ = std::chrono::steady_clock::now();
      if (!unfoldedSince_) unfoldedSince_ = lastChange_;
    }
    // Only while the journal holds the registry as it is in memory: then
    // replaying it over the new clients file (a crash before it is emptied)
    // changes nothing.
    if (unjournaled_.empty() && journalBytes_ > 0 && journalBytes_ >= foldAt_) (void)fold();
    commitFolds(std::span<Op>(batch).subspan(changes));
    scheduleFold();
  }
}

void ClientStore::commitFolds(std::span<Op> ops) {
  for (Op& op : ops) {
    if (op.kind == OpKind::FoldDue) timerArmed_ = false;
  }
  const bool now = std::any_of(ops.begin(), ops.end(), [](const Op& op) { return op.kind == OpKind::FoldNow; });
  std::expected<void, std::string> folded;
  if (unfoldedSince_ || journalBytes_ > 0 || !unjournaled_.empty()) {
    const auto t = std::chrono::steady_clock::now();
    const bool due = t >= std::max(retryAt_, std::min(lastChange_ + options_.FoldDelay,
                                                     unfoldedSince_.value_or(t) + options_.FoldMaxWait));
    if (now || (due && !ops.empty())) folded = fold();
  }
  for (Op& op : ops) {
    if (!op.done) continue;
    if (folded) {
      op.done(true);
    } else {
      op.done(std::unexpected(ClientStoreError{ClientStoreErrc::WriteFailed, folded.error()}));
    }
  }
}

void ClientStore::scheduleFold() {
  if (timerArmed_ || !unfoldedSince_) return;
  std::optional<Executor> ex;
  {
    std::lock_guard lock(queueMu_);
    ex = timerExecutor_;
  }
  if (!ex) return;  // only the synchronous calls so far: no executor to wait on
  const auto at = std::max(retryAt_, std::min(lastChange_ + options_.FoldDelay, *unfoldedSince_ + options_.FoldMaxWait));
  // The wait owns its timer; a store gone by then is not kept for it.
  auto timer = std::make_shared<asio::steady_timer>(*ex, at);
  timer->async_wait([timer, weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    Op op;
    op.kind = OpKind::FoldDue;
    if (self->enqueue(std::move(op))) self->commitAll();
  });
  timerArmed_ = true;
}

void ClientStore::commitChanges(std::span<Op> ops) {
  // A failed write's records are owed: this write carries them too.
  std::set<std::string> touched = std::exchange(unjournaled_, {});
  std::vector<Result> results;
  results.reserve(ops.size());
  {
    std::lock_guard lock(mu_);
    for (const Op& op : ops) results.push_back(applyLocked(op, touched));
  }
  std::expected<void, std::string> written;
  if (!touched.empty()) written = appendJournal(touched);
  if (!written) unjournaled_ = std::move(touched);
  for (size_t i = 0; i < ops.size(); ++i) {
    Result r = std::move(results[i]);
    if (r && !written) r = std::unexpected(ClientStoreError{ClientStoreErrc::WriteFailed, written.error()});
    if (ops[i].done) ops[i].done(std::move(r));
  }
}

ClientStore::Result ClientStore::applyLocked(const Op& op, std::set<std::string>& touched) {
  auto it = clients_.find(op.id);
  const bool created = it == clients_.end();
  clientInfo rec = created ? clientInfo{.FirstSeen = op.now} : it->second;
  rec.LastSeen = op.now;
  op.change(rec);
  if (const size_t bytes = ClientEntryBytes(op.id, rec); bytes > options_.MaxRecordBytes) {
    // A record kept from a higher cap may still change as long as it does not grow.
    if (created || bytes > ClientEntryBytes(op.id, it->second)) {
      return std::unexpected(ClientStoreError{
          ClientStoreErrc::Refused, "record: larger than " + std::to_string(options_.MaxRecordBytes) + " bytes"});
    }
  }
  if (created) {
    while (clients_.size() >= options_.MaxClients) evictOldestLocked(touched);
    it = clients_.emplace(op.id, std::move(rec)).first;
  } else {
    byLastSeen_.erase({it->second.LastSeen, it->first});
    it->second = std::move(rec);
  }
  byLastSeen_.emplace(it->second.LastSeen, it->first);
  touched.insert(op.id);
  return true;
}

void ClientStore::evictOldestLocked(std::set<std::string>& touched) {
  if (byLastSeen_.empty()) return;
  const auto oldest = byLastSeen_.begin();
  std::string id(oldest->second);
  byLastSeen_.erase(oldest);
  clients_.erase(id);
  since_.erase(id);
  touched.insert(std::move(id));
  evicted_.fetch_add(1, std::memory_order_relaxed);
}

ClientStore::Result ClientStore::commitRemoval(const Op& op) {
  // The committer is the only writer of the maps: it reads them without mu_.
  // Every record the trimmed id names goes: ids are trimmed when stored, but
  // older versions kept them as sent.
  std::set<std::string> removing;
  for (const auto& [id, c] : clients_) {
    if (platform::TrimSpace(id) == op.id) removing.insert(id);
  }
  if (removing.empty()) return false;
  auto failed = [](std::string text) {
    return std::unexpected(ClientStoreError{ClientStoreErrc::WriteFailed, std::move(text)});
  };
  std::set<std::string> ids = std::exchange(unjournaled_, {});
  ids.insert(removing.begin(), removing.end());
  if (auto w = appendJournal(ids, &removing); !w) {
    // The line may have landed in part or whole: the next write restates the records.
    unjournaled_ = std::move(ids);
    return failed(w.error());
  }
  std::map<std::string, int64_t> deleted = deletedClients_;
  for (const std::string& id : removing) deleted[id] = op.now;
  if (auto w = writeFile(kDeletedClientsFile, EncodeDeletedClients(deleted)); !w) {
    // The journal gets the records back; if that fails too, the next write restates them.
    if (!appendJournal(removing)) unjournaled_.insert(removing.begin(), removing.end());
    return failed(w.error());
  }
  std::lock_guard lock(mu_);
  // Changes that came in since the removal was queued count as before it.
  for (const std::string& id : removing) {
    const auto it = clients_.find(id);
    byLastSeen_.erase({it->second.LastSeen, it->first});
    clients_.erase(it);
    since_.erase(id);
  }
  deletedClients_ = std::move(deleted);
  return true;
}

std::expected<void, std::string> ClientStore::appendJournal(const std::set<std::string>& ids,
                                                            const std::set<std::string>* removing) {
  // A write that failed may have left part of a line: a line feed ends it, and
  // replay skips it as a line that does not decode.
  std::string data = tornTail_ ? "\n" : "";
  {
    json::Writer w(data, json::Style::Compact);
    w.beginObject();
    for (const std::string& id : ids) {
      w.key(id);
      const auto it = clients_.find(id);
      if (it == clients_.end() || (removing != nullptr && removing->contains(id))) {
        w.null();
      } else {
        WriteClientInfo(w, it->second);
      }
    }
    w.endObject();
  }
  data.push_back('\n');
  // Folds that keep failing must not let the journal fill the disk.
  if (const uint64_t limit = kJournalLimitFactor * foldStep_; journalBytes_ + data.size() > limit) {
    return std::unexpected(platform::DisplayPath(journalPath_) + ": over its limit of " + std::to_string(limit) +
                           " bytes while the clients file cannot be rewritten");
  }
  tornTail_ = true;  // until this write is known whole
  auto journal = platform::OpenAppendRegular(journalPath_, 0644);
  if (!journal) return std::unexpected(journal.error().text());
  const platform::FileHandle fd = journal->file.handle();
  if (auto r = platform::WriteAll(fd, data, journalPath_); !r) return std::unexpected(r.error().text());
  if (auto r = platform::SyncData(fd, journalPath_); !r) return std::unexpected(r.error().text());
  // A journal created since the last sync needs its directory entry synced too.
  const std::pair identity{journal->info.device, journal->info.inode};
  if (identity != journalSynced_) {
    if (auto r = platform::SyncDirectory(logsDir_); !r) return std::unexpected(r.error().text());
    journalSynced_ = identity;
  }
  tornTail_ = false;
  // Another size than the one this store left means the journal was removed or
  // replaced under it (say, with the logs directory): the clients file may no
  // longer hold what the lost lines did, so the next fold is due at once.
  if (static_cast<uint64_t>(journal->info.size) != journalBytes_) foldAt_ = 0;
  journalBytes_ = static_cast<uint64_t>(journal->info.size) + data.size();
  writes_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

std::expected<void, std::string> ClientStore::fold() {
  const std::string text = EncodeClients(clients_);
  const uint64_t step = std::max<uint64_t>(text.size(), kMinFoldBytes);
  foldAt_ = journalBytes_ + step;  // when this fold fails, the next try waits as long again
  // The limit never drops below what the journal already holds, or one failed
  // fold after a shrink would refuse every change.
  foldStep_ = std::max(foldStep_, step);
  auto failed = [&](std::string why) -> std::expected<void, std::string> {
    foldFailures_.fetch_add(1, std::memory_order_relaxed);
    // Once per run of failures: a line per ping would flood the log.
    if (!foldFailing_.exchange(true)) {
      std::cerr << "client registry: cannot fold the journal into " << platform::DisplayPath(clientsPath_) << ": "
                << why << " (changes go on to the journal, up to " << kJournalLimitFactor * foldStep_
                << " bytes)\n";
    }
    // The timer tries again after the longest wait, not at once.
    const auto t = std::chrono::steady_clock::now();
    retryAt_ = t + options_.FoldMaxWait;
    if (!unfoldedSince_) unfoldedSince_ = t;
    return std::unexpected(std::move(why));
  };
  if (auto w = writeFile(kClientsFile, text); !w) return failed(w.error());
  clientsFileBytes_ = text.size();
  // Emptied, not removed: its directory entry stays as synced.
  auto journal = platform::OpenAppendRegular(journalPath_, 0644);
  std::expected<void, platform::PathError> emptied;
  if (!journal) {
    emptied = std::unexpected(journal.error());
  } else {
    emptied = platform::Truncate(journal->file.handle(), 0, journalPath_);
    if (emptied) emptied = platform::SyncData(journal->file.handle(), journalPath_);
  }
  if (!emptied) {
    journalBytes_ = journal ? static_cast<uint64_t>(journal->info.size) : 0;
    foldAt_ = journalBytes_ + step;
    return failed(emptied.error().text());
  }
  journalBytes_ = 0;
  tornTail_ = false;
  foldAt_ = step;
  foldStep_ = step;
  // The clients file holds every record now, also those a failed journal write owed.
  unjournaled_.clear();
  unfoldedSince_.reset();
  retryAt_ = {};
  if (foldFailing_.exchange(false)) {
    std::cerr << "client registry: " << platform::DisplayPath(clientsPath_) << " is current again\n";
  }
  return {};
}

void ClientStore::NoteSince(const std::string& id, uint64_t since) {
  std::lock_guard lock(mu_);
  if (!clients_.contains(id)) return;
  if (auto it = since_.find(id); it != since_.end()) {
    it->second = since;
  } else {
    since_.emplace(id, since);
  }
}

ClientStore::Page ClientStore::ClientsPage(const std::optional<std::string>& after, size_t limit) {
  Page page;
  std::lock_guard lock(mu_);
  page.total = clients_.size();
  page.entries.reserve(std::min(limit, clients_.size()));
  auto it = after ? clients_.upper_bound(*after) : clients_.begin();
  // since_ is ordered as clients_ is: one walk alongside.
  auto pos = after ? since_.upper_bound(*after) : since_.begin();
  for (; it != clients_.end() && page.entries.size() < limit; ++it) {
    while (pos != since_.end() && pos->first < it->first) ++pos;
    std::optional<uint64_t> since;
    if (pos != since_.end() && pos->first == it->first) since = pos->second;
    page.entries.push_back(PageEntry{it->first, it->second, since});
  }
  page.more = it != clients_.end();
  return page;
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
                         [&](platform::FileHandle fd) { return platform::WriteAll(fd, text, path); });
  if (!r) return std::unexpected(r.error().text());
  writes_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

}  // namespace syncsrv
