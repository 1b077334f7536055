/*
 * Tests the client registry from its file text up to its HTTP endpoints. Table-driven cases pin
 * how records are encoded and decoded, and then a store is run against a temporary logs directory,
 * where each change goes to a journal and a fold moves the registry into the clients file and
 * empties the journal. Store tests compare up to three views that must agree: the registry in
 * memory, what a restart would load, and the bytes of the files. Write failures are arranged by
 * putting directories in the files' places, and time comes from an injected clock where exact
 * stamps matter. The last part sends real requests through a loopback server and checks answers,
 * memory and disk together.
 */
#include "clients.hpp"

#include "auth_admin.hpp"
#include "api/client_routes.hpp"
#include "api/read.hpp"
#include "api/routes.hpp"
#include "http/compression.hpp"
#include "http/middleware.hpp"
#include "http/server.hpp"
#include "platform/host.hpp"
#include "platform/path_error.hpp"
#include "runtime.hpp"
#include "support/test_support.hpp"

#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

namespace syncsrv {
// Failure messages show a record the way the registry file does.
void PrintTo(const clientInfo& c, std::ostream* os) { *os << EncodeClients({{"", c}}); }
}  // namespace syncsrv

namespace {

namespace fs = std::filesystem;
using syncsrv::clientInfo;
using syncsrv::ClientStore;
using Series = std::optional<std::vector<std::string>>;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Times are whole nanoseconds since the Unix epoch in a signed 64-bit integer, so a second is
// 1'000'000'000 units.
constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kT0 = 1'700'000'000 * kSec;  // 2023-11-14T22:13:20Z
constexpr auto kNone = std::nullopt;
// An engaged optional with no entries differs from kNone: in a ping or header this one clears the
// stored series, while kNone leaves them as they are.
const Series kEmptyList = std::vector<std::string>{};  // given, and empty

// Makes every write of `name` in `dir` fail, even for root: a non-empty
// directory in the file's place cannot be renamed over.
void block(const fs::path& dir, const char* name) {
  // remove takes a file or an empty directory and throws on a non-empty one, so a name that is
  // already blocked must be cleared with remove_all before it is blocked again. A name that does
  // not exist yet is no error.
  fs::remove(dir / name);
  fs::create_directories(dir / name / "x");
}

// The names in `dir`: a write leaves nothing else behind, failed or not.
std::set<std::string> names(const fs::path& dir) {
  // A set makes the comparison independent of the order in which the directory is listed, and a
  // stray temporary file shows up as an extra name.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// ---- registry file text ----

TEST(ClientFiles, EncodeExactBytes) {
  // Each expected text is used in both directions: encoding the records must give it byte for
  // byte, and decoding it must give the same records back.
  struct Case {
    const char* name;
    std::map<std::string, clientInfo> clients;
    std::string want;
  };
  const Case cases[] = {
      {"empty registry", {}, "{}"},
      {"false, empty and zero members left out except count",
       {{"c", {.FirstSeen = kT0, .LastSeen = kT0 + kSec / 2}}},
       "{\n"
       "  \"c\": {\n"
       "    \"first_seen\": \"2023-11-14T22:13:20Z\",\n"
       "    \"last_seen\": \"2023-11-14T22:13:20.5Z\",\n"
       "    \"count\": 0\n"
       "  }\n"
       "}"},
      {"full record in field order, ids in byte order, escaped",
       {{"b", {.FirstSeen = kT0 + 120, .LastSeen = kT0 + 123456789, .Version = "1.2", .Platform = "win",
               .Language = "de", .Count = 7, .IP = "10.0.0.1", .Autostart = true, .AutoSyncEnabled = true,
               .AutoSyncSeries = {"s1", "s2"}, .Configured = true}},
        {"a<", {.FirstSeen = kT0, .LastSeen = kT0, .Count = 1}},
        {"B", {.FirstSeen = kT0, .LastSeen = kT0, .Count = 2}}},
       "{\n"
       "  \"B\": {\n"
       "    \"first_seen\": \"2023-11-14T22:13:20Z\",\n"
       "    \"last_seen\": \"2023-11-14T22:13:20Z\",\n"
       "    \"count\": 2\n"
       "  },\n"
       "  \"a\\u003c\": {\n"
       "    \"first_seen\": \"2023-11-14T22:13:20Z\",\n"
       "    \"last_seen\": \"2023-11-14T22:13:20Z\",\n"
       "    \"count\": 1\n"
       "  },\n"
       "  \"b\": {\n"
       "    \"first_seen\": \"2023-11-14T22:13:20.00000012Z\",\n"
       "    \"last_seen\": \"2023-11-14T22:13:20.123456789Z\",\n"
       "    \"version\": \"1.2\",\n"
       "    \"platform\": \"win\",\n"
       "    \"language\": \"de\",\n"
       "    \"count\": 7,\n"
       "    \"ip\": \"10.0.0.1\",\n"
       "    \"autostart\": true,\n"
       "    \"auto_sync_enabled\": true,\n"
       "    \"auto_sync_series\": [\n"
       "      \"s1\",\n"
       "      \"s2\"\n"
       "    ],\n"
       "    \"configured\": true\n"
       "  }\n"
       "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(syncsrv::EncodeClients(c.clients), c.want);
    EXPECT_EQ(syncsrv::DecodeClients(c.want), c.clients);  // survives a restart unchanged
  }
  EXPECT_EQ(syncsrv::EncodeDeletedClients({}), "{}");
  // The entries are given as y, x and come out as x, y; 1000 ns after the second is written as
  // .000001.
  EXPECT_EQ(syncsrv::EncodeDeletedClients({{"y", kT0 + 1000}, {"x", kT0}}),
            "{\n  \"x\": \"2023-11-14T22:13:20Z\",\n  \"y\": \"2023-11-14T22:13:20.000001Z\"\n}");
}

// Two degrees of damage are told apart. A text that is not one whole JSON object gives an empty
// registry, while a bad member costs only that member, and an entry that is not an object costs
// only that entry.
TEST(ClientFiles, DecodeIsTolerant) {
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, clientInfo> want;
  };
  // Wanted times are worked out from kT0, which is 22:13:20. 23:59:59 that day is 1 h 46 min 39 s
  // later, hence 6399 seconds. 22:12:20 on the next day at +23:59 is kT0 again, and so is 21:14:20
  // at -00:59. At the ends of the range 9'223'372'035 whole seconds either side of the epoch still
  // load, and one second further is skipped. A time without a zone is skipped as well.
  const Case cases[] = {
      {"empty file", "", {}},
      {"invalid json", "{\"a\": {", {}},
      {"trailing bytes make it invalid", R"({"a":{"count":1}} x)", {}},
      {"null", "null", {}},
      {"not an object", R"(["a"])", {}},
      {"wrong-typed members skipped, rest loaded",
       R"({"a":{"first_seen":"2023-11-14T22:13:20Z","last_seen":"yesterday","version":5,"platform":"linux",)"
       R"("count":"7","ip":"::1","autostart":"yes","auto_sync_enabled":true,"auto_sync_series":[1],"configured":1},)"
       R"("b":42,"c":null,"d":[]})",
       {{"a", {.FirstSeen = kT0, .Platform = "linux", .IP = "::1", .AutoSyncEnabled = true}}}},
      {"offsets read as UTC, keys without regard to case, null member unset",
       R"({"a":{"First_Seen":"2023-11-15T00:13:20.5+02:00","last_seen":"2023-11-14T21:13:20-01:00","COUNT":2,"version":null}})",
       {{"a", {.FirstSeen = kT0 + kSec / 2, .LastSeen = kT0, .Count = 2}}}},
      {"times outside the calendar skipped",
       R"({"a":{"first_seen":"2023-02-29T00:00:00Z","last_seen":"2023-11-14T22:13:20"}})", {{"a", {}}}},
      {"clock at its bounds read, past them skipped",
       R"({"a":{"first_seen":"2023-11-14T23:59:59Z","last_seen":"2023-11-14T23:59:60Z"},)"
       R"("b":{"first_seen":"2023-11-14T24:00:00Z","last_seen":"2023-11-14T23:60:00Z"}})",
       {{"a", {.FirstSeen = kT0 + 6399 * kSec}}, {"b", {}}}},
      {"offsets at their bounds read, past them skipped",
       R"({"a":{"first_seen":"2023-11-15T22:12:20+23:59","last_seen":"2023-11-14T22:13:20+24:00"},)"
       R"("b":{"first_seen":"2023-11-14T21:14:20-00:59","last_seen":"2023-11-14T22:13:20+00:60"}})",
       {{"a", {.FirstSeen = kT0}}, {"b", {.FirstSeen = kT0}}}},
      {"months and days at their bounds",
       R"({"a":{"first_seen":"2023-12-31T00:00:00Z","last_seen":"2023-13-01T00:00:00Z"},)"
       R"("b":{"first_seen":"2023-01-00T00:00:00Z","last_seen":"2023-00-10T00:00:00Z"}})",
       {{"a", {.FirstSeen = 1'703'980'800 * kSec}}, {"b", {}}}},
      {"leap days every fourth year, not in 2100, in 2000",
       R"({"a":{"first_seen":"2024-02-29T00:00:00Z","last_seen":"2100-02-29T00:00:00Z"},)"
       R"("b":{"first_seen":"2000-02-29T00:00:00Z"}})",
       {{"a", {.FirstSeen = 1'709'164'800 * kSec}}, {"b", {.FirstSeen = 951'782'400 * kSec}}}},
      {"times at the ends of the nanosecond range",
       R"({"a":{"first_seen":"2262-04-11T23:47:15Z","last_seen":"2262-04-11T23:47:16Z"},)"
       R"("b":{"first_seen":"1677-09-21T00:12:45Z","last_seen":"1677-09-21T00:12:44Z"}})",
       {{"a", {.FirstSeen = 9'223'372'035 * kSec}}, {"b", {.FirstSeen = -9'223'372'035 * kSec}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(syncsrv::DecodeClients(c.text), c.want);
  }
  // In the deletion file a value that is not a readable time leaves no entry at all, unlike a
  // client record, which survives with the time unset.
  EXPECT_EQ(syncsrv::DecodeDeletedClients(R"({"a":"2023-11-14T22:13:20Z","b":5,"c":"nope","d":null})"),
            (std::map<std::string, int64_t>{{"a", kT0}}));
  EXPECT_TRUE(syncsrv::DecodeDeletedClients("null").empty());
}

// ---- the store on disk ----

class StoreTest : public ::testing::Test {
 protected:
  // The clock lambda reads the fixture's now on each call, so a test moves time by assigning to it
  // between calls, and the store must not outlive the fixture. A failed open is reported here and
  // gives nullptr, because ASSERT macros cannot be used in a function that returns a value;
  // callers assert on the pointer.
  std::shared_ptr<ClientStore> open(syncsrv::ClientStoreOptions options = {}) {
    auto s = syncsrv::NewClientStore(logs(), [this] { return now; }, options);
    EXPECT_TRUE(s) << s.error();
    return s ? *s : nullptr;
  }
  std::string logs() const { return (dir.path() / "logs").string(); }
  // Built from the same parts as logs(), so a test can prepare or damage a file before the first
  // open.
  fs::path file(const char* name) const { return dir.path() / "logs" / name; }
  // The registry as a restart reads it: the clients file with the journal applied.
  std::map<std::string, clientInfo> onDisk() const { return syncsrv::LoadClients(logs()).clients; }

  testsupport::TempDir dir;
  // Plain and unsynchronised: it is changed only between calls into the store, never while another
  // thread may be reading the clock.
  int64_t now = kT0;
};

// Opening creates the directory with its missing parents and fails with a text, not an exception,
// when the name is blank or a parent is a plain file.
TEST(NewClientStore, LogsDir) {
  testsupport::TempDir dir;
  WriteFile(dir.path() / "plain", "x");
  struct Case {
    const char* name;
    std::string logsDir;
    // Empty doubles as the marker for the success row, so the loop branches on it.
    std::string wantError;  // prefix; empty for success
  };
  const Case cases[] = {
      {"empty", "", "logs dir is empty"},
      {"blank", " \t\n", "logs dir is empty"},
      {"parents created, blanks trimmed", "  " + (dir.path() / "a" / "b").string() + " ", ""},
      {"a file in the way", (dir.path() / "plain" / "logs").string(), "mkdir "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = syncsrv::NewClientStore(c.logsDir);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().starts_with(c.wantError)) << s.error();
      // A refused open has no store to look at; the checks below belong to the one row that
      // succeeds, which is why they name a/b directly.
      continue;
    }
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b"));
    // The program's own spelling: "/" separators on every system.
    EXPECT_EQ((*s)->ClientsPath(), (dir.path() / "a" / "b" / "clients.json").generic_string());
    // The three file names hang off the trimmed directory: the blanks around the given path must
    // not end up in any of them.
    EXPECT_EQ((*s)->DeletedClientsPath(), (dir.path() / "a" / "b" / "clients_deleted.json").generic_string());
    EXPECT_EQ((*s)->JournalPath(), (dir.path() / "a" / "b" / "clients.journal").generic_string());
  }
}

// The steps run in order on one store, so each wanted record is the previous one with that step's
// change merged in.
TEST_F(StoreTest, PingAndHeadersMergeAndSurviveRestart) {
  auto store = open();
  ASSERT_TRUE(store);
  struct Step {
    const char* name;
    // Each step calls either Ping or UpsertFromHeaders; both return the same expected type, so one
    // loop can drive them.
    std::function<std::expected<void, syncsrv::ClientStoreError>(ClientStore&)> act;
    clientInfo want;  // the record of "c1" afterwards
  };
  const std::vector<std::string> ab = {"a", "b"};
  // The rule in all steps: an absent optional or an empty text keeps the stored value, a given
  // value replaces it, even false or an empty list. The address is the exception and is replaced
  // by whatever arrives, so the ping with an empty one clears it. Only pings raise Count; header
  // sightings refresh LastSeen and leave Count alone. In the header step the middle flag is
  // absent, so AutoSyncEnabled stays false between two flags that are set.
  const Step steps[] = {
      {"headers on first sight: count 0, no version",
       [](ClientStore& s) { return s.UpsertFromHeaders("c1", "10.0.0.1", kNone, kNone, kNone, kNone); },
       {.FirstSeen = kT0, .LastSeen = kT0, .Count = 0, .IP = "10.0.0.1"}},
      {"ping sets everything and counts",
       [&](ClientStore& s) {
         return s.Ping("10.0.0.2", {.ClientID = "c1", .Version = "1.0", .Platform = "win", .Language = "de",
                                    .TS = "ts", .Autostart = true, .AutoSyncEnabled = true, .AutoSyncSeries = ab,
                                    .Configured = true});
       },
       {.FirstSeen = kT0, .LastSeen = kT0 + 1 * kSec, .Version = "1.0", .Platform = "win", .Language = "de",
        .Count = 1, .IP = "10.0.0.2", .Autostart = true, .AutoSyncEnabled = true, .AutoSyncSeries = ab,
        .Configured = true}},
      {"empty texts and absent settings keep the stored ones; ip always replaced",
       [](ClientStore& s) { return s.Ping("", {.ClientID = "c1"}); },
       {.FirstSeen = kT0, .LastSeen = kT0 + 2 * kSec, .Version = "1.0", .Platform = "win", .Language = "de",
        .Count = 2, .Autostart = true, .AutoSyncEnabled = true, .AutoSyncSeries = ab, .Configured = true}},
      {"given false and empty list clear",
       [](ClientStore& s) {
         return s.Ping("::1", {.ClientID = "c1", .Version = "1.1", .Autostart = false, .AutoSyncEnabled = false,
                               .AutoSyncSeries = kEmptyList, .Configured = false});
       },
       {.FirstSeen = kT0, .LastSeen = kT0 + 3 * kSec, .Version = "1.1", .Platform = "win", .Language = "de",
        .Count = 3, .IP = "::1"}},
      {"headers set given settings and leave the count",
       [](ClientStore& s) {
         return s.UpsertFromHeaders("c1", "10.0.0.3", true, kNone, true, Series{{"x"}});
       },
       {.FirstSeen = kT0, .LastSeen = kT0 + 4 * kSec, .Version = "1.1", .Platform = "win", .Language = "de",
        .Count = 3, .IP = "10.0.0.3", .Autostart = true, .AutoSyncSeries = {"x"}, .Configured = true}},
      {"ids differ by case",
       [](ClientStore& s) { return s.UpsertFromHeaders("C1", "", kNone, kNone, kNone, kNone); },
       {.FirstSeen = kT0, .LastSeen = kT0 + 4 * kSec, .Version = "1.1", .Platform = "win", .Language = "de",
        .Count = 3, .IP = "10.0.0.3", .Autostart = true, .AutoSyncSeries = {"x"}, .Configured = true}},
      {"empty id from headers does nothing",
       [](ClientStore& s) { return s.UpsertFromHeaders("", "1.2.3.4", true, true, true, kNone); },
       {.FirstSeen = kT0, .LastSeen = kT0 + 4 * kSec, .Version = "1.1", .Platform = "win", .Language = "de",
        .Count = 3, .IP = "10.0.0.3", .Autostart = true, .AutoSyncSeries = {"x"}, .Configured = true}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.name);
    // Step i runs i seconds after kT0. The step at index 3 therefore stamps kT0 + 3 s, while the
    // last two steps, at 5 and 6 s, must leave "c1" at kT0 + 4 s because they touch another id or
    // none.
    now = kT0 + static_cast<int64_t>(i) * kSec;  // steps that leave "c1" alone keep its times
    auto r = step.act(*store);
    ASSERT_TRUE(r) << r.error().text;
    auto got = store->Clients();
    // The copy is indexed with [], so a missing record compares as a default one and fails the
    // check instead of throwing.
    EXPECT_EQ(got["c1"], step.want);
    // What a restart reads is exactly the registry.
    EXPECT_EQ(onDisk(), store->Clients());
  }
  // "c1" and "C1" are the two records; the call with an empty id added none.
  EXPECT_EQ(store->Clients().size(), 2u);
  // Up to here the changes live in the journal alone, since no fold has run and so no clients file
  // exists.
  EXPECT_EQ(names(logs()), (std::set<std::string>{"clients.journal"}));
  // A restart folds the journal into the clients file and empties it.
  auto again = open();
  ASSERT_TRUE(again);
  // The first store is still open but is only read from now on, so the two objects do not compete
  // for the files.
  EXPECT_EQ(again->Clients(), store->Clients());
  EXPECT_EQ(ReadFile(file("clients.json")), syncsrv::EncodeClients(store->Clients()));
  EXPECT_EQ(ReadFile(file("clients.journal")), "");
  EXPECT_EQ(names(logs()), (std::set<std::string>{"clients.json", "clients.journal"}));
  if (!platform::kWindows) {  // Windows files carry no mode bits
    // The mask drops set-id and sticky bits before the comparison, so only the owner, group and
    // other bits count.
    EXPECT_EQ(fs::status(file("clients.json")).permissions() & fs::perms::all, fs::perms(0644));
  }
}

// A registry file that is not one (a hand edit, an editor's byte-order mark,
// garbage) is set aside whole under a new name with one line on standard
// error, and the registry starts without it; a file that exists and cannot be
// read stops the start, naming it. Neither is ever written over.
TEST_F(StoreTest, StartOverDamagedAndUnreadableFiles) {
  // The closing brace of the outer object is left off on purpose: a row adds "}" for a whole
  // document or ",}" for the hand-edited one, and substr(1) drops the opening brace to splice the
  // record behind another member.
  const std::string record = R"({"a": {"first_seen": "2023-11-14T22:13:20Z", "last_seen": "2023-11-14T22:13:20Z", "count": 3})";
  // The stamp is the fixture's now, kT0, written compactly, so the name of the file set aside can
  // be predicted exactly.
  const std::string stamp = "unreadable-20231114T221320Z";  // the injected clock's time
  // SetAside means the file is renamed and the start goes on, Loaded means it is read in place
  // without a word, and Refused means NewClientStore returns an error.
  enum class Want { SetAside, Loaded, Refused };
  struct Case {
    const char* name;
    const char* file;
    std::string content;  // written as is; nullopt-like "" with dir: a directory instead
    bool directory = false;
    bool takenAside = false;  // the first aside name exists already
    Want want = Want::SetAside;
    size_t wantClients = 0;
  };
  // The dividing line is whether the whole text parses to an object. Null and blank text count as
  // an empty registry and stay in place, and one member of the wrong type is skipped without
  // giving up the file; an array or a broken document is moved away. A directory cannot be read as
  // a file at all, so there the start is refused.
  const Case cases[] = {
      {"trailing comma from a hand edit", "clients.json", record + ",}"},
      {"byte-order mark from an editor", "clients.json", "\xEF\xBB\xBF" + record + "}"},
      {"garbage", "clients.json", "not json"},
      {"an array", "clients.json", "[1]"},
      {"deletion file with a trailing comma", "clients_deleted.json", R"({"x": "2023-11-14T22:13:20Z",})"},
      {"aside name taken: the next is used", "clients.json", "{", false, true},
      {"null holds nothing", "clients.json", "null", false, false, Want::Loaded},
      {"blank holds nothing", "clients.json", " \n", false, false, Want::Loaded},
      {"a member of another type is skipped alone", "clients.json", R"({"b": 1, )" + record.substr(1) + "}", false,
       false, Want::Loaded, 1},
      {"directory in place of the clients file", "clients.json", "", true, false, Want::Refused},
      {"directory in place of the deletion file", "clients_deleted.json", "", true, false, Want::Refused},
      {"directory in place of the journal", "clients.journal", "", true, false, Want::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows leave files set aside and journals behind, so each begins with an empty directory;
    // otherwise the comparisons of names would see the row before.
    fs::remove_all(logs());
    fs::create_directories(logs());
    const fs::path path = file(c.file);
    if (c.directory) {
      fs::create_directories(path / "x");
    } else {
      WriteFile(path, c.content);
    }
    const fs::path aside = file(c.file).string() + "." + stamp;
    // With the first choice of name occupied the store must pick the next one and leave the older
    // copy untouched.
    if (c.takenAside) WriteFile(aside, "older");
    // Taken before the open, so that a refused or a silent start can be shown to add and remove
    // nothing.
    const auto before = names(logs());
    testing::internal::CaptureStderr();
    auto opened = syncsrv::NewClientStore(logs(), [this] { return now; });
    // Capturing ends before any assertion, so failure messages of the test itself are not
    // swallowed.
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.want == Want::Refused) {
      ASSERT_FALSE(opened);
      EXPECT_NE(opened.error().find(platform::DisplayPath(path.generic_string())), std::string::npos)
          << opened.error();
      // A refused start leaves the directory as it found it: no rename, no fresh journal and no
      // temporary file.
      EXPECT_EQ(names(logs()), before);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error();
    auto store = *opened;
    EXPECT_EQ(store->Clients().size(), c.wantClients);
    if (c.want == Want::Loaded) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(names(logs()), before);
      continue;
    }
    // A taken name gets "-1" appended: clients.json.unreadable-20231114T221320Z is followed by the
    // same name with -1 at the end.
    const fs::path kept = c.takenAside ? fs::path(aside.string() + "-1") : aside;
    // The damaged file is moved, not copied, so the old path is free for the next write.
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(fs::exists(kept)) << kept;
    EXPECT_EQ(ReadFile(kept), c.content);
    if (c.takenAside) {
      EXPECT_EQ(ReadFile(aside), "older");
    }
    // One line feed means exactly one message, and the next check makes sure it tells the reader
    // where the old content went.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(kept.filename().string()), std::string::npos) << err;
    // The store goes on with fresh files beside the one set aside.
    ASSERT_TRUE(store->Ping("", {.ClientID = "z"}));
    // value_or(false) folds both bad outcomes into one, an error and "no such client", so only a
    // real removal passes.
    ASSERT_TRUE(store->Delete("z").value_or(false));
    ASSERT_TRUE(store->FoldNow());
    EXPECT_EQ(ReadFile(file("clients.json")), "{}");
    EXPECT_EQ(syncsrv::DecodeDeletedClients(ReadFile(file("clients_deleted.json"))).count("z"), 1u);
    // Read again after a ping, a removal and a fold, since those are the writes that could have
    // replaced the saved content.
    EXPECT_EQ(ReadFile(kept), c.content);
  }
}

// A file this user may not read (a restore's root-owned 0600 file, say) stops
// the start; root reads anything, so there it is the directory rows above.
TEST_F(StoreTest, FileThatCannotBeReadStopsTheStart) {
  if (!testsupport::PermissionsLockOut()) GTEST_SKIP() << "mode bits keep neither root nor a Windows user out";
  WriteFile(file("clients.json"), "{}");
  fs::permissions(file("clients.json"), fs::perms::none);
  auto opened = syncsrv::NewClientStore(logs());
  // Access is restored before the first assertion, because ASSERT returns from the test and would
  // leave a file that cannot be read behind.
  fs::permissions(file("clients.json"), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find(file("clients.json").generic_string()), std::string::npos) << opened.error();
  EXPECT_NE(opened.error().find("permission denied"), std::string::npos) << opened.error();
}

TEST_F(StoreTest, DeleteAndRegisterAgain) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Ping("1.1.1.1", {.ClientID = "abc", .Version = "1.0"}));
  const std::string before = ReadFile(file("clients.journal"));
  // The write counter together with the journal's bytes shows that a removal which finds nothing
  // does not touch the disk.
  const uint64_t writes = store->Writes();

  // An unknown id, another spelling by case, and empty or blank ids all answer false without an
  // error: not found is a normal result here.
  for (const char* id : {"nope", "ABC", "", "  "}) {
    SCOPED_TRACE(id);
    auto r = store->Delete(id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(store->Writes(), writes);  // nothing found, nothing written
  EXPECT_EQ(ReadFile(file("clients.journal")), before);
  EXPECT_FALSE(fs::exists(file("clients_deleted.json")));

  now = kT0 + 5 * kSec;
  // The id is trimmed before the lookup, so the blank and the tab around abc do not matter. The
  // entry gets the time of the removal, 5 s after kT0, hence 22:13:25.
  auto r = store->Delete(" \tabc ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(onDisk().empty());
  const std::string deleted = "{\n  \"abc\": \"2023-11-14T22:13:25Z\"\n}";
  // The deletion file is rewritten as a whole at once, while the clients side of the removal is a
  // line in the journal; onDisk above already reads the registry as empty.
  EXPECT_EQ(ReadFile(file("clients_deleted.json")), deleted);
  r = store->Delete("abc");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  now = kT0 + 9 * kSec;
  ASSERT_TRUE(store->Ping("2.2.2.2", {.ClientID = "abc"}));
  // Coming back after a removal is a first sighting: the version is gone, FirstSeen is the new
  // time and the count starts at 1 again.
  EXPECT_EQ(store->Clients()["abc"], (clientInfo{.FirstSeen = now, .LastSeen = now, .Count = 1, .IP = "2.2.2.2"}));
  EXPECT_EQ(onDisk(), store->Clients());
  // Registering again does not take the earlier removal out of the deletion file, and a reopened
  // store still knows its time.
  EXPECT_EQ(ReadFile(file("clients_deleted.json")), deleted);
  EXPECT_EQ(open()->DeletedClients(), (std::map<std::string, int64_t>{{"abc", kT0 + 5 * kSec}}));
}

// A removal touches two files, so it can fail halfway. Whatever step fails, memory must be as it
// was before the call, and so must what a restart would read, wherever the files can still be
// read.
TEST(ClientStoreFailures, DeleteRollsBack) {
  struct Case {
    const char* name;
    const char* blocked;       // see block(); nullptr: the logs dir becomes a plain file
    bool deletedBefore;        // "abc" had been deleted once already
    std::string wantError;     // prefix
  };
  // The prefix tells which step failed: appending to the journal fails on "open ", and replacing
  // the deletion file fails on "rename ". In the rename rows the removal is already in the
  // journal, so the record has to be journalled once more to undo it.
  const Case cases[] = {
      {"journal cannot be written", "clients.journal", false, "open "},
      {"deletion file cannot be written, record journalled again", "clients_deleted.json", false, "rename "},
      {"deletion file cannot be written, earlier entry restored", "clients_deleted.json", true, "rename "},
      {"logs dir gone", nullptr, false, "open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const fs::path logs = dir.path() / "logs";
    int64_t now = kT0;
    auto opened = syncsrv::NewClientStore(logs.string(), [&now] { return now; });
    ASSERT_TRUE(opened) << opened.error();
    auto store = *opened;
    if (c.deletedBefore) {
      // Leaves a deletion entry stamped kT0. The failing removal runs 2 s later, so a rollback
      // that merely erased the entry, or kept the new time, would differ from the map saved below.
      ASSERT_TRUE(store->Ping("", {.ClientID = "abc"}));
      ASSERT_TRUE(store->Delete("abc").value_or(false));
    }
    now = kT0 + kSec;
    ASSERT_TRUE(store->Ping("9.9.9.9", {.ClientID = "abc", .Version = "2.0", .Autostart = true}));
    const auto clientsBefore = store->Clients();
    const auto deletedBefore = store->DeletedClients();

    if (c.blocked) {
      block(logs, c.blocked);
    } else {
      // With a plain file where the directory was, neither the journal nor any other file in it
      // can be opened.
      fs::remove_all(logs);
      WriteFile(logs, "");
    }
    now = kT0 + 2 * kSec;
    auto r = store->Delete("abc");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.wantError)) << r.error();

    EXPECT_EQ(store->Clients(), clientsBefore);
    EXPECT_EQ(store->DeletedClients(), deletedBefore);
    // In that row there is no directory left to read or list, so only the state in memory can be
    // compared.
    if (!c.blocked) continue;
    // A blocked journal is itself a directory and cannot be read back, so the comparison with the
    // disk is made only when the deletion file was the one blocked.
    if (c.blocked != std::string_view("clients.journal")) {
      EXPECT_EQ(syncsrv::LoadClients(logs.string()).clients, clientsBefore);
    }
    // A failed replacement must clean up after itself: any name beyond the three known ones would
    // be a leftover temporary file.
    for (const auto& n : names(logs)) {
      EXPECT_TRUE(n == "clients.json" || n == "clients_deleted.json" || n == "clients.journal") << n;
    }
  }
}

// Unlike a removal, a ping that cannot be written is not rolled back: the caller gets WriteFailed,
// but the change stays in memory and is owed to the disk.
TEST(ClientStoreFailures, FailedPingKeepsChangeForNextWrite) {
  testsupport::TempDir dir;
  const fs::path logs = dir.path() / "logs";
  auto store = syncsrv::NewClientStore(logs.string(), [] { return kT0; });
  ASSERT_TRUE(store);
  block(logs, "clients.journal");
  auto failed = (*store)->Ping("", {.ClientID = "a", .Version = "1.0"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, syncsrv::ClientStoreErrc::WriteFailed);
  EXPECT_EQ((*store)->Clients().count("a"), 1u);
  fs::remove_all(logs / "clients.journal");
  // This call names only "b", yet its write must carry the owed record of "a" too; the reload
  // below proves it did.
  ASSERT_TRUE((*store)->UpsertFromHeaders("b", "", kNone, kNone, kNone, kNone));
  auto reloaded = syncsrv::NewClientStore(logs.string());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->Clients(), (*store)->Clients());
  EXPECT_EQ((*reloaded)->Clients().at("a").Version, "1.0");
}

// What a crash can leave in the journal, and what a start makes of it.
TEST_F(StoreTest, JournalReplayToleratesWhatACrashLeaves) {
  // Fragments without the outer braces, so that a row can wrap one, join two into one journal
  // line, or cut one short at a chosen byte.
  const std::string a = R"("a":{"first_seen":"2023-11-14T22:13:20Z","last_seen":"2023-11-14T22:13:20Z","count":1})";
  const std::string b = R"("b":{"first_seen":"2023-11-14T22:13:21Z","last_seen":"2023-11-14T22:13:22Z","count":2})";
  const clientInfo recA{.FirstSeen = kT0, .LastSeen = kT0, .Count = 1};
  const clientInfo recB{.FirstSeen = kT0 + kSec, .LastSeen = kT0 + 2 * kSec, .Count = 2};
  const clientInfo recC{.FirstSeen = kT0, .LastSeen = kT0, .Count = 9};
  struct Case {
    const char* name;
    std::string journal;
    std::map<std::string, clientInfo> want;  // over a clients file that holds "c"
  };
  // A journal line is an object of id to record, or id to null for a removal, and counts only once
  // its line feed is there. So {a} without the line feed is ignored although it would parse. A
  // line that does not parse, cut short or full of zero bytes, is skipped alone and the lines
  // after it still apply. In the second row "b" is journalled twice, with count 2 and then 7, and
  // ends at 7.
  const Case cases[] = {
      {"lines applied in order, null removes", "{" + a + "}\n{" + b + ",\"c\":null}\n", {{"a", recA}, {"b", recB}}},
      {"a later line wins", "{" + b + "}\n{" + b.substr(0, b.find("\"count\"")) + "\"count\":7}}\n",
       {{"b", {.FirstSeen = kT0 + kSec, .LastSeen = kT0 + 2 * kSec, .Count = 7}}, {"c", recC}}},
      {"torn last line ignored", "{" + a + "}\n{" + b.substr(0, 30), {{"a", recA}, {"c", recC}}},
      {"complete last line without its line feed is torn too", "{" + a + "}", {{"c", recC}}},
      {"a part cut short, then a line feed, then more", "{" + a.substr(0, 20) + "\n{" + b + "}\n",
       {{"b", recB}, {"c", recC}}},
      {"zeros where the crash left no data", std::string(64, '\0') + "\n{" + a + "}\n", {{"a", recA}, {"c", recC}}},
      {"empty journal", "", {{"c", recC}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs());
    WriteFile(file("clients.json"), syncsrv::EncodeClients({{"c", recC}}));
    WriteFile(file("clients.journal"), c.journal);
    // Reads the files before any store opens them, since opening folds the journal away; both
    // readers must come to the same registry.
    EXPECT_EQ(onDisk(), c.want);
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Clients(), c.want);
    // The start leaves the result of the replay as the new clients file and an empty journal, so
    // damaged lines are gone after one start.
    EXPECT_EQ(ReadFile(file("clients.json")), syncsrv::EncodeClients(c.want));
    EXPECT_EQ(ReadFile(file("clients.journal")), "");
  }
}

// A start whose fold fails keeps the torn journal: the next line must still
// land whole after the torn one.
TEST_F(StoreTest, LineAfterATornTailLandsWhole) {
  if (!testsupport::PermissionsLockOut()) GTEST_SKIP() << "mode bits keep neither root nor a Windows user out";
  // One whole line, then the first bytes of a second one with neither end nor line feed, as a
  // write cut off midway leaves it.
  WriteFile(file("clients.journal"), R"({"a":{"count":1}})" "\n" R"({"b":{"cou)");
  // The fold's new file cannot be made in a read-only folder; the journal,
  // which exists, can still be appended to. A directory in the clients file's
  // place, which stops root too, stops the start instead.
  fs::permissions(logs(), fs::perms::owner_read | fs::perms::owner_exec);
  // Gives the directory its rights back on every way out of the test, including an early return
  // from ASSERT; otherwise the temporary directory could not be emptied.
  struct restore {
    fs::path dir;
    ~restore() { fs::permissions(dir, fs::perms::owner_all); }
  } restoreMode{logs()};
  // The failing fold may report itself; the text is not what is tested here, so it is captured and
  // dropped.
  testing::internal::CaptureStderr();
  auto store = open();
  (void)testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Ping("", {.ClientID = "c"}));
  auto disk = onDisk();
  // "a" comes from the whole line and "c" from the new one, while the torn "b" is lost. Had the
  // new line been glued to the torn tail, both would form one unreadable line and "c" would be
  // lost with it.
  EXPECT_EQ(disk.size(), 2u);
  EXPECT_EQ(disk.count("a"), 1u);
  EXPECT_EQ(disk.count("c"), 1u);
}

TEST_F(StoreTest, FoldsWhenTheJournalOutgrowsTheClientsFile) {
  auto store = open();
  ASSERT_TRUE(store);
  // Each ping journals a record of about 7 KiB: the journal passes the least
  // size that is folded (64 KiB) after ten of them.
  const Series series = std::vector<std::string>(28, std::string(240, 's'));
  bool folded = false;
  // Twenty rounds are twice what is needed, so a store that never folds ends the loop and fails
  // below instead of filling the disk.
  for (int i = 0; i < 20 && !folded; ++i) {
    SCOPED_TRACE(i);
    now = kT0 + i * kSec;
    ASSERT_TRUE(store->Ping("", {.ClientID = "big", .AutoSyncSeries = series}));
    // Holds in every round, whether the record sits in the journal or has just moved to the
    // clients file.
    EXPECT_EQ(onDisk(), store->Clients());
    folded = fs::exists(file("clients.json"));
    if (!folded) {
      // The size is looked at after an append, so the allowance of 8192 bytes covers the one line
      // that may cross the threshold.
      EXPECT_LT(fs::file_size(file("clients.journal")), 64u * 1024 + 8192);
    }
  }
  ASSERT_TRUE(folded);
  EXPECT_EQ(ReadFile(file("clients.json")), syncsrv::EncodeClients(store->Clients()));
  EXPECT_EQ(ReadFile(file("clients.journal")), "");
}

// Bounded wait for `done`, polled: what a test waits for happens on another thread.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10)) {
  // A steady clock, so a change of the system time neither cuts the wait short nor stretches it.
  // The condition is tested before the deadline, so it is evaluated at least once and a late
  // success still counts.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The clients file follows the registry while it runs: folded once changes are
// quiet for FoldDelay, or FoldMaxWait after the first change it lacks, on the
// executor of the calls; not on every change; and at once by FoldNow.
TEST_F(StoreTest, ClientsFileFollowsChangesOnATimer) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    milliseconds delay, maxWait;
    bool wantFold;  // within the test's bound
  };
  // Each row makes one of the two limits short, 20 ms, and puts the other an hour away, so a fold
  // within the test's bound can only come from the short one. With both an hour away a fold must
  // not happen by itself.
  const Case cases[] = {
      {"quiet after the change", milliseconds(20), hours(1), true},
      {"the longest wait, however busy", hours(1), milliseconds(20), true},
      {"neither due: not folded per change", hours(1), hours(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs());
    // One thread runs both the write and the timer. Declared before the store, the pool is
    // destroyed after it, and its destructor stops and joins, so no handler runs on into the next
    // row.
    boost::asio::thread_pool pool(1);
    auto store = open({.FoldDelay = c.delay, .FoldMaxWait = c.maxWait});
    ASSERT_TRUE(store);
    store->NoteHeaders(pool.get_executor(), "a", "10.0.0.1", true, kNone, kNone, kNone);
    // NoteHeaders hands the change over and returns without the result of the write, so the test
    // waits for the counter.
    ASSERT_TRUE(eventually([&] { return store->Writes() >= 1; }));
    if (!c.wantFold) {
      // The journal holds the change; the timer is an hour away.
      store->NoteHeaders(pool.get_executor(), "b", "", kNone, kNone, kNone, kNone);
      ASSERT_TRUE(eventually([&] { return store->Writes() >= 2; }));
      // Two separate writes have reached the journal and still no clients file exists, so writes
      // alone do not trigger a fold at this size.
      EXPECT_FALSE(fs::exists(file("clients.json")));
      ASSERT_TRUE(store->FoldNow());
    } else {
      // Written, then the journal emptied.
      ASSERT_TRUE(eventually([&] { return fs::exists(file("clients.json")) && fs::file_size(file("clients.journal")) == 0; }));
    }
    EXPECT_EQ(ReadFile(file("clients.json")), syncsrv::EncodeClients(store->Clients()));
    EXPECT_EQ(ReadFile(file("clients.journal")), "");
  }
}

// A fold that keeps failing is said once on standard error and counted; the
// journal takes changes up to its limit and refuses them beyond, and a fold
// that succeeds again makes room.
TEST_F(StoreTest, FailingFoldsAreReportedAndTheJournalIsBounded) {
  // Records of about 60 KiB: the journal reaches its limit in few writes.
  auto store = open({.MaxRecordBytes = 64 * 1024});
  ASSERT_TRUE(store);
  block(logs(), "clients.json");
  // 240 entries of 250 bytes are 60'000 bytes of text and, with quotes and commas, about 60 KiB,
  // which stays under the cap of 64 KiB.
  const Series series = std::vector<std::string>(240, std::string(250, 's'));
  const uint64_t limit = syncsrv::kJournalLimitFactor * 64 * 1024;  // the clients file is smaller than the least fold size
  testing::internal::CaptureStderr();
  int accepted = 0;
  std::expected<void, syncsrv::ClientStoreError> r;
  // The bound of 2000 only ends the loop if the journal never refuses; the assertion below then
  // fails and says how many changes it took.
  for (; accepted < 2000; ++accepted) {
    now = kT0 + accepted;
    r = store->Ping("", {.ClientID = "c", .AutoSyncSeries = series});
    if (!r) break;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r) << "the journal took " << accepted << " changes";
  EXPECT_EQ(r.error().code, syncsrv::ClientStoreErrc::WriteFailed);
  EXPECT_LE(fs::file_size(file("clients.journal")), limit);
  // The refusal comes before the limit is crossed, and each line is shorter than 64 KiB, so the
  // journal must end within one line of the limit. A smaller file would mean changes were refused
  // too early.
  EXPECT_GT(fs::file_size(file("clients.journal")), limit - 64 * 1024);
  EXPECT_GT(store->FoldFailures(), 1u);  // tried at every fold size
  EXPECT_TRUE(store->FoldFailing());
  // Several folds have failed by now, but only the first may speak; repeating the message at each
  // attempt would flood the log.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("cannot fold"), std::string::npos) << err;
  // Refused changes stay refused, and nothing more is said.
  testing::internal::CaptureStderr();
  // Refused as a write but, as with any failed ping, kept in memory; the checks after the
  // successful fold look for it.
  EXPECT_FALSE(store->Ping("", {.ClientID = "late"}));
  EXPECT_FALSE(store->FoldNow());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  fs::remove_all(file("clients.json"));
  testing::internal::CaptureStderr();
  // A fold writes the whole registry from memory, so it also settles the changes the journal had
  // refused, and its success is announced once.
  ASSERT_TRUE(store->FoldNow());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("current again"), std::string::npos);
  EXPECT_FALSE(store->FoldFailing());
  EXPECT_EQ(ReadFile(file("clients.journal")), "");
  EXPECT_EQ(ReadFile(file("clients.json")), syncsrv::EncodeClients(store->Clients()));
  EXPECT_EQ(store->Clients().count("late"), 1u);  // the refused change, kept in memory, is in the file now
  // With the journal empty again, normal writing resumes and disk and memory agree after a single
  // ping.
  ASSERT_TRUE(store->Ping("", {.ClientID = "after"}));
  EXPECT_EQ(onDisk(), store->Clients());
}

// The store follows the logs directory's path: a folder put in its place gets
// the whole registry with the next write, not just the records that write touched.
TEST_F(StoreTest, LogsDirReplacedUnderTheStore) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Ping("", {.ClientID = "a"}));
  ASSERT_TRUE(store->Ping("", {.ClientID = "b"}));
  // A file handle kept open would follow the directory to its new name and go on writing there.
  // The next ping must notice the new empty directory under the old path instead.
  fs::rename(logs(), dir.path() / "old-logs");
  fs::create_directories(logs());
  ASSERT_TRUE(store->Ping("", {.ClientID = "c"}));
  // The journal line for "c" alone would give one record; the count of three shows that "a" and
  // "b" were written again.
  EXPECT_EQ(onDisk(), store->Clients());
  EXPECT_EQ(onDisk().size(), 3u);
}

TEST_F(StoreTest, BeyondMaxClientsTheLeastRecentlySeenGo) {
  {
    // The scope ends this store before the next one opens the same directory with a lower limit.
    auto store = open({.MaxClients = 3});
    ASSERT_TRUE(store);
    // The pings come at seconds 1 to 5. When "d" arrives, "a" was last seen at 4, "c" at 3 and "b"
    // at 2, so "b" goes. The order of first sight would have dropped "a" instead.
    for (const char* id : {"a", "b", "c", "a", "d"}) {
      now += kSec;
      ASSERT_TRUE(store->Ping("", {.ClientID = id}));
    }
    auto got = store->Clients();
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(got.count("b"), 0u) << "seen last before c, and a pinged again";
    EXPECT_EQ(got.at("a").Count, 2);
    EXPECT_EQ(store->Evicted(), 1u);
    // A dropped record has to leave the disk as well, otherwise a restart would bring it back.
    EXPECT_EQ(onDisk(), got);
    // Headers register too, and drop the oldest as a ping does.
    now += kSec;
    ASSERT_TRUE(store->UpsertFromHeaders("e", "", kNone, kNone, kNone, kNone));
    // Now "c", seen at second 3, is the oldest, ahead of "a" at 4 and "d" at 5.
    EXPECT_EQ(store->Clients().count("c"), 0u);
    EXPECT_EQ(store->Evicted(), 2u);
  }
  // A lower limit at start drops the least recently seen there and then.
  auto store = open({.MaxClients = 2});
  ASSERT_TRUE(store);
  // The count belongs to the store object and starts at zero, so it shows just the drop at this
  // start: "a" goes, "d" and "e" stay.
  EXPECT_EQ(store->Evicted(), 1u);
  auto got = store->Clients();
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got.count("d"), 1u);
  EXPECT_EQ(got.count("e"), 1u);
  // The trimmed registry is already in the clients file when open returns, without waiting for a
  // change.
  EXPECT_EQ(syncsrv::DecodeClients(ReadFile(file("clients.json"))), got);
}

// Positions are kept for registered clients only and go with them (dropped
// or removed), so they are bounded as the registry is.
TEST_F(StoreTest, PositionsFollowTheRegistry) {
  auto store = open({.MaxClients = 2});
  ASSERT_TRUE(store);
  for (const char* id : {"a", "b"}) {
    now += kSec;
    ASSERT_TRUE(store->Ping("", {.ClientID = id}));
  }
  store->NoteSince("a", 7);
  store->NoteSince("b", 3);
  store->NoteSince("b", 4);
  // This id has no record, so noting a position for it must neither create a client nor leave an
  // entry behind.
  store->NoteSince("stranger", 1);
  // A limit of 10 is above the two clients the store may hold, so one page shows them all.
  auto positions = [&] {
    std::map<std::string, std::optional<uint64_t>> out;
    for (const auto& e : store->ClientsPage(std::nullopt, 10).entries) out[e.id] = e.since;
    return out;
  };
  using Want = std::map<std::string, std::optional<uint64_t>>;
  // The later position of "b" replaces the earlier one: 3, then 4, reads as 4.
  EXPECT_EQ(positions(), (Want{{"a", 7}, {"b", 4}}));
  now += kSec;
  ASSERT_TRUE(store->Ping("", {.ClientID = "c"}));  // drops a, the least recently seen
  ASSERT_TRUE(store->Delete("b"));
  now += kSec;
  ASSERT_TRUE(store->Ping("", {.ClientID = "a"}));
  ASSERT_TRUE(store->Ping("", {.ClientID = "b"}));
  // The clients are back but their positions are not: "a" lost its 7 when it was dropped and "b"
  // its 4 when it was removed. Without that, a new record would inherit the position of an old
  // one.
  EXPECT_EQ(positions(), (Want{{"a", std::nullopt}, {"b", std::nullopt}}));
  // A page stops at its limit and says whether more follow.
  const auto page = store->ClientsPage(std::string("a"), 1);
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries[0].id, "b");
  EXPECT_FALSE(page.more);
  EXPECT_EQ(page.total, 2u);
  EXPECT_TRUE(store->ClientsPage(std::nullopt, 1).more);
}

TEST_F(StoreTest, ConcurrentPingsAllCount) {
  auto store = open();
  ASSERT_TRUE(store);
  // 4 threads with 50 pings each must end at a count of exactly 200. A lost update would show as
  // less, and the header calls on "other" compete for the same writer.
  constexpr int kThreads = 4, kPings = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPings; ++i) {
        (void)store->Ping("", {.ClientID = "same"});
        (void)store->UpsertFromHeaders("other", "", kNone, kNone, kNone, kNone);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store->Clients()["same"].Count, kThreads * kPings);
  EXPECT_EQ(onDisk(), store->Clients());
}

TEST_F(StoreTest, ConcurrentPingsShareWrites) {
  constexpr int kClients = 32;
  // Each ping reads the clock before it is queued: holding every ping there
  // until all have arrived makes the changes come in together.
  std::atomic<int> arrived = 0;
  // The first pings wait inside their reading of the clock until all 32 have arrived. The deadline
  // keeps a thread that never arrives from hanging the test.
  auto opened = syncsrv::NewClientStore(logs(), [&] {
    ++arrived;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (arrived.load() < kClients && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    return kT0;
  });
  ASSERT_TRUE(opened) << opened.error();
  auto store = *opened;
  // Sized in advance so that each thread writes its own element and no lock is needed; the results
  // are read only after the joins.
  std::vector<std::expected<void, syncsrv::ClientStoreError>> results(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      results[i] = store->Ping("", {.ClientID = "c" + std::to_string(i), .Version = "1.0"});
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().text;
  EXPECT_EQ(store->Clients().size(), size_t{kClients});
  EXPECT_EQ(onDisk(), store->Clients());
  EXPECT_GE(store->Writes(), 1u);
  // How many changes fall into one batch is up to the scheduler, so the test asks only for fewer
  // writes than pings.
  EXPECT_LT(store->Writes(), uint64_t{kClients});
}

// Two pings queued while no batch has been taken are answered by one write.
TEST_F(StoreTest, OneWriteCoversPingsQueuedTogether) {
  auto store = open();
  ASSERT_TRUE(store);
  // A raw pointer, because the callback is kept by the store: a captured shared_ptr would make the
  // store own itself and never be freed.
  ClientStore* s = store.get();
  std::atomic<bool> held = false;
  // The hook runs before the batch is taken from the queue, so the first ping still counts as
  // queued, and the batch is held until two are there.
  store->SetBeforeBatch([s, &held] {
    if (held.exchange(true)) return;  // only the first batch waits for the second ping
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s->Queued() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  });
  // Written by the two threads and read after join, which orders the accesses.
  std::expected<void, syncsrv::ClientStoreError> ra, rb;
  std::thread a([&] { ra = store->Ping("", {.ClientID = "a"}); });
  std::thread b([&] { rb = store->Ping("", {.ClientID = "b"}); });
  a.join();
  b.join();
  ASSERT_TRUE(ra) << ra.error().text;
  ASSERT_TRUE(rb) << rb.error().text;
  // Exactly one, since both pings were queued when the batch was taken, and both callers get the
  // result of that write.
  EXPECT_EQ(store->Writes(), 1u);
  EXPECT_EQ(onDisk(), store->Clients());
  EXPECT_EQ(store->Clients().size(), 2u);
}

// The same limits have two outcomes: a ping over a limit is answered with Refused, while a header
// call is skipped and still returns success. In neither case may memory or disk change.
TEST_F(StoreTest, FieldLimits) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::string max(syncsrv::kMaxClientFieldBytes, 'a');
  const std::string over = max + "a";
  const std::vector<std::string> manySeries(syncsrv::kMaxAutoSyncSeries, "s");
  std::vector<std::string> overSeries = manySeries;
  overSeries.push_back("s");
  struct Case {
    const char* name;
    std::string id;
    std::function<std::expected<void, syncsrv::ClientStoreError>(ClientStore&, const std::string& id)> act;
    bool stored;
    bool fails;  // else the change is skipped without an error
  };
  // These helpers turn a row's values into a call. They capture by value because the returned
  // lambdas are run later, when the arguments are gone.
  auto headers = [](Series series) {
    return [series](ClientStore& s, const std::string& id) {
      return s.UpsertFromHeaders(id, "", kNone, kNone, kNone, series);
    };
  };
  auto ping = [](std::string version, std::string ts, Series series) {
    return [=](ClientStore& s, const std::string& id) {
      return s.Ping("", {.ClientID = id, .Version = version, .TS = ts, .AutoSyncSeries = series});
    };
  };
  // Sizes are counted in bytes: 254 letters and one two-byte letter are 256 and pass, while 128
  // two-byte letters and an x are 257 and do not. The malformed ids cover different ways UTF-8 can
  // be wrong: a lone continuation byte, an overlong form, a surrogate and a sequence cut short.
  const Case cases[] = {
      {"headers: id at the limit", max, headers(kNone), true, false},
      {"headers: id over the limit", over, headers(kNone), false, false},
      {"headers: limit counts bytes, not runes", std::string(254, 'x') + "\u00e9", headers(kNone), true, false},
      {"headers: id of two-byte runes over the limit", [] {
         std::string id;
         for (int i = 0; i < 128; ++i) id += "\xC3\xA9";
         return id + "x";
       }(), headers(kNone), false, false},
      {"headers: id with a stray continuation byte", "ab\x80", headers(kNone), false, false},
      {"headers: id with an overlong slash", "a\xC0\xAF", headers(kNone), false, false},
      {"headers: id with a UTF-16 surrogate", "a\xED\xA0\x80", headers(kNone), false, false},
      {"headers: id with a truncated rune", "a\xE2\x82", headers(kNone), false, false},
      {"headers: series at the entry limit", "h1", headers(manySeries), true, false},
      {"headers: entry at the byte limit", "h1b", headers(Series{{max}}), true, false},
      {"headers: entry over the limit", "h2", headers(Series{{"ok", over}}), false, false},
      {"headers: entry not UTF-8", "h3", headers(Series{{"\xFF"}}), false, false},
      {"headers: one entry too many", "h4", headers(overSeries), false, false},
      {"ping: every text at the limit", std::string(syncsrv::kMaxClientFieldBytes, 'p'),
       ping(max, max, Series{{max}}), true, false},
      {"ping: version over the limit", "p1", ping(over, "", kNone), false, true},
      {"ping: ts checked though unused", "p2", ping("", "\xFE", kNone), false, true},
      {"ping: one entry too many", "p3", ping("", "", overSeries), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = store->Clients();
    const uint64_t writes = store->Writes();
    auto r = c.act(*store, c.id);
    EXPECT_EQ(r.has_value(), !c.fails);
    if (!r) {
      EXPECT_EQ(r.error().code, syncsrv::ClientStoreErrc::Refused);
    }
    // Looked up by the row's own id; no id appears twice in the table, so a hit cannot come from
    // an earlier row.
    EXPECT_EQ(store->Clients().count(c.id), c.stored ? 1u : 0u);
    if (!c.stored) {
      EXPECT_EQ(store->Clients(), before);
      EXPECT_EQ(store->Writes(), writes);
    }
  }
  EXPECT_EQ(onDisk(), store->Clients());
}

// The series of `n` entries, each at most the field limit, that makes the
// record of a first ping of `id` (no address) exactly `bytes` long in the file.
std::vector<std::string> seriesForEntry(const std::string& id, int64_t now, size_t bytes) {
  // Grows in two stages, measuring with ClientEntryBytes after each step: blocks of 200 letters
  // while more than 300 bytes are missing, then single letters. A block with its quotes, comma and
  // indent adds less than 300, so it cannot overshoot, and each single letter adds one byte, so
  // the target is hit exactly.
  std::vector<std::string> series;
  auto size = [&] {
    return syncsrv::ClientEntryBytes(id, {.FirstSeen = now, .LastSeen = now, .Count = 1, .AutoSyncSeries = series});
  };
  while (size() + 300 < bytes) series.emplace_back(200, 's');
  // The entry that is then filled up letter by letter. A target smaller than the record with just
  // this entry cannot be reached, since nothing is ever taken away.
  series.emplace_back("s");
  while (size() < bytes) series.back().push_back('s');
  return series;
}

TEST_F(StoreTest, RecordCap) {
  auto store = open({.MaxRecordBytes = 4096});
  ASSERT_TRUE(store);
  const Series atCap = seriesForEntry("r", kT0, 4096);
  const Series overCap = seriesForEntry("r", kT0, 4097);
  // Checks the helper itself first: the rows depend on records exactly at 4096 and one byte above
  // it.
  ASSERT_EQ(syncsrv::ClientEntryBytes("r", {.FirstSeen = kT0, .LastSeen = kT0, .Count = 1, .AutoSyncSeries = *overCap}),
            4097u);
  struct Case {
    const char* name;
    std::function<std::expected<void, syncsrv::ClientStoreError>(ClientStore&)> act;
    bool fails;
    bool changed;
  };
  // The order matters. The first ping is refused at 4097 bytes, the second stores 4096, and the
  // next two would add a version or an address to that full record. The last one empties the list,
  // which is allowed because the record shrinks.
  const Case cases[] = {
      {"ping one byte over", [&](ClientStore& s) { return s.Ping("", {.ClientID = "r", .AutoSyncSeries = overCap}); },
       true, false},
      {"ping at the cap", [&](ClientStore& s) { return s.Ping("", {.ClientID = "r", .AutoSyncSeries = atCap}); },
       false, true},
      {"ping that would grow it past the cap",
       [](ClientStore& s) { return s.Ping("", {.ClientID = "r", .Version = "1"}); }, true, false},
      {"headers that would grow it past the cap: skipped, no error",
       [](ClientStore& s) { return s.UpsertFromHeaders("r", "10.0.0.1", kNone, kNone, kNone, kNone); }, false,
       false},
      {"a change that shrinks it", [](ClientStore& s) { return s.Ping("", {.ClientID = "r", .AutoSyncSeries = kEmptyList}); },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = store->Clients();
    const uint64_t writes = store->Writes();
    auto r = c.act(*store);
    EXPECT_EQ(r.has_value(), !c.fails);
    if (!r) {
      EXPECT_EQ(r.error().code, syncsrv::ClientStoreErrc::Refused) << r.error().text;
    }
    EXPECT_EQ(store->Clients() != before, c.changed);
    // A skipped header change reports success, so only the unchanged record and write counter show
    // that nothing happened.
    EXPECT_EQ(store->Writes() != writes, c.changed);
  }
  // A record kept from a higher cap may change as long as it does not grow.
  const clientInfo big{.FirstSeen = kT0, .LastSeen = kT0, .Count = 5, .AutoSyncSeries = *overCap};
  // The journal still holds lines for "r" that would be replayed over the file written next, so it
  // is emptied first.
  WriteFile(file("clients.journal"), "");
  WriteFile(file("clients.json"), syncsrv::EncodeClients({{"r", big}}));
  store = open({.MaxRecordBytes = 4096});
  ASSERT_TRUE(store);
  // With the clock still at kT0 and no address or settings, this call does not lengthen the
  // 4097-byte record, so it is accepted above the cap. The ping below adds a version and is
  // refused.
  EXPECT_TRUE(store->UpsertFromHeaders("r", "", kNone, kNone, kNone, kNone));
  EXPECT_EQ(store->Clients().at("r").AutoSyncSeries, *overCap);
  EXPECT_FALSE(store->Ping("", {.ClientID = "r", .Version = "2"}));
}

// ---- client headers ----

TEST(ClientHeaders, Readers) {
  struct IDCase {
    const char* in;
    const char* want;
  };
  // Only the ends are trimmed; a blank inside the id and its case are kept.
  for (const auto& c : {IDCase{"", ""}, IDCase{"  abc \t", "abc"}, IDCase{"A b", "A b"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(syncsrv::getClientID(std::string_view(c.in)), c.want);
  }

  struct BoolCase {
    const char* in;
    std::optional<bool> want;
  };
  // The accepted words are 1, true, yes and ja against 0, false, no and nein, in any case and with
  // blanks around them. Everything else, "on" and "y" included, reads as absent, so an unknown
  // word never changes a stored setting.
  const BoolCase bools[] = {
      {"1", true},      {"true", true},  {"Yes", true},   {"  TRUE  ", true}, {"ja", true},  {"JA", true},
      {"0", false},     {"false", false}, {"no", false},  {"Nein", false},    {"NO ", false},
      {"", kNone},      {"   ", kNone},  {"on", kNone},   {"2", kNone},       {"y", kNone}, {"true1", kNone},
  };
  for (const auto& c : bools) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(syncsrv::parseOptBoolHeader(std::string_view(c.in)), c.want);
  }

  struct SeriesCase {
    const char* in;
    Series want;
  };
  // A blank header is absent, but a lone comma is a given list without entries, which clears the
  // stored series. Entries are trimmed and empty ones dropped, while case, order and repeats stay:
  // " A ,a,,A, " reads as A, a, A.
  const SeriesCase series[] = {
      {"", kNone},
      {"  ", kNone},
      {"a, ,b", Series{{"a", "b"}}},
      {",", kEmptyList},
      {" , ,", kEmptyList},
      {"x", Series{{"x"}}},
      {" A ,a,,A, ", Series{{"A", "a", "A"}}},
  };
  for (const auto& c : series) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(syncsrv::parseAutoSyncSeriesHeader(std::string_view(c.in)), c.want);
  }
}

TEST(ClientHeaders, FromRequestFirstValueAnyCase) {
  http::Request req;
  // Two headers whose names differ only by case are the same header, and the one inserted first is
  // used, so "second" must not appear.
  req.headers.insert("x-client-id", " first ");
  req.headers.insert("X-Client-ID", "second");
  req.headers.insert("X-AUTOSTART", "nein");
  req.headers.insert("X-AutoSync-Series", "p,q");
  EXPECT_EQ(syncsrv::getClientID(req), "first");
  EXPECT_EQ(syncsrv::parseOptBoolHeader(req, syncsrv::kHeaderAutostart), false);
  EXPECT_EQ(syncsrv::parseOptBoolHeader(req, syncsrv::kHeaderConfigured), kNone);
  EXPECT_EQ(syncsrv::parseAutoSyncSeriesHeader(req), (Series{{"p", "q"}}));
}

// ---- endpoints ----

TEST(ClientPingBody, OptionalsAndTypes) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::optional<bool> autostart;
    Series series;
  };
  // Stricter than reading the registry file: a member of the wrong type fails the whole body
  // instead of being skipped. It is looser at the end, since text after the first JSON value is
  // ignored here and makes a registry file invalid.
  const Case cases[] = {
      {"absent", R"({"client_id":"a"})", true, kNone, kNone},
      {"null is absent", R"({"client_id":"a","autostart":null,"auto_sync_series":null})", true, kNone, kNone},
      {"false and empty list are values", R"({"CLIENT_ID":"a","Autostart":false,"auto_sync_series":[]})", true,
       false, kEmptyList},
      {"first value only", R"({"client_id":"a","autostart":true} trailing)", true, true, kNone},
      {"text for a flag fails", R"({"client_id":"a","autostart":"yes"})", false, kNone, kNone},
      {"number in the list fails", R"({"client_id":"a","auto_sync_series":[1]})", false, kNone, kNone},
      {"number for the id fails", R"({"client_id":1})", false, kNone, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = syncsrv::parseClientPingReq(c.body);
    ASSERT_EQ(r.has_value(), c.ok);
    // A failed parse holds no request, so the members below must not be read.
    if (!c.ok) continue;
    EXPECT_EQ(r->ClientID, "a");
    EXPECT_EQ(r->Autostart, c.autostart);
    EXPECT_EQ(r->AutoSyncSeries, c.series);
  }
}

// A real server with instance routing, recovery, compression, the two client
// routes (the removal behind the admin guard) and the file list.
class EndpointTest : public ::testing::Test {
 protected:
  // Builds the chain a request passes: middleware in the order of the use calls, then the handlers
  // of the matching route. A fatal failure in here skips the test body, but TearDown still runs.
  void SetUp() override {
    syncsrv::InstanceConfig ic;
    ic.Hosts = {"localhost"};
    ic.Paths = {(dir.path() / "root").string(), (dir.path() / "json").string(), logs.string()};
    syncsrv::Config cfg;
    cfg.Instances = {ic};
    auto config = std::make_shared<const syncsrv::Config>(cfg);
    auto made = syncsrv::NewRuntime(*config);
    ASSERT_TRUE(made) << made.error();
    rt = *made;
    router.use(syncsrv::InstanceRoutingMiddleware(rt));
    router.use(http::Recovery(log));
    router.use(http::Gzip({http::DefaultGzipExcludedExtensions(), {}}));
    router.handle("POST", "/client_ping", {syncsrv::ClientPingHandler});
    router.handle("GET", "/file_list/*project", {syncsrv::FileListHandler});
    // Handlers of a route run in list order, so the guard has to stand before the removal; the
    // other way round the client would be gone before the caller was checked.
    router.handle("DELETE", "/clients/:id", {syncsrv::AdminWriteMiddleware(config), syncsrv::DeleteClientHandler});
    // The handler captures the fixture and the chosen port is written to port, so requests can be
    // made only after this call.
    server = testsupport::StartLoopbackServer([this](http::Context& ctx) { return router.serve(ctx); }, &port);
    ASSERT_TRUE(server);
  }
  void TearDown() override {
    // server is null when SetUp stopped early. Shutting down here ends request handling while the
    // router, the runtime and the log still exist.
    if (server) (void)server->shutdown(std::chrono::seconds(2));
  }
  std::shared_ptr<syncsrv::InstanceRuntime> instance() const { return rt->Instances().front(); }

  testsupport::TempDir dir;
  // Initialised from dir, so it has to stay declared after it.
  fs::path logs = dir.path() / "logs";
  // Where the recovery middleware writes; a test can require it to stay empty.
  std::ostringstream log;
  std::shared_ptr<syncsrv::Runtime> rt;
  http::Router router;
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;
};

TEST_F(EndpointTest, StatusesAndBodies) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
    Headers headers;
    std::function<void()> before;  // arranges a failure
    unsigned status;
    std::string want;
  };
  const std::string invalid = R"({"error":"invalid json or client_id"})";
  // Returns a function to be run by the row, while unblock below acts at once and is therefore
  // wrapped in a lambda where a row needs it.
  auto blocked = [this](const char* name) { return [this, name] { block(logs, name); }; };
  auto unblock = [this](const char* name) { fs::remove_all(logs / name); };
  // The rows build on each other. The blocked journal stays blocked until the next removal row
  // clears it and blocks the deletion file instead, and the row after that clears this one too.
  // The removal that answers 500 must leave "abc" in place, or the following one could not answer
  // 200. Setting the store to null also covers the last row.
  const Case cases[] = {
      {"ping with only the id", "POST", "/client_ping", R"({"client_id":"abc"})", {{"Accept-Encoding", "gzip"}},
       {}, 204, ""},
      {"ping with settings and unknown keys", "POST", "/client_ping",
       R"({"client_id":"abc","version":"2.1","Autostart":true,"auto_sync_series":["s"],"ts":"x","extra":[1]})", {},
       {}, 204, ""},
      {"ping with empty id", "POST", "/client_ping", R"({"client_id":""})", {}, {}, 400, invalid},
      {"ping without id", "POST", "/client_ping", R"({"version":"1"})", {}, {}, 400, invalid},
      {"ping not json", "POST", "/client_ping", "client_id=abc", {}, {}, 400, invalid},
      {"ping empty body", "POST", "/client_ping", "", {}, {}, 400, invalid},
      {"ping with a text flag", "POST", "/client_ping", R"({"client_id":"bad","autostart":"yes"})", {}, {}, 400,
       invalid},
      {"ping with a blank id", "POST", "/client_ping", R"({"client_id":"  "})", {}, {}, 400, invalid},
      {"removal of a blank id", "DELETE", "/clients/%20%20", "", {}, {}, 400, R"({"error":"missing client id"})"},
      {"removal from outside is refused", "DELETE", "/clients/abc", "", {{"X-Forwarded-For", "203.0.113.9"}}, {},
       403, R"({"error":"admin endpoint is local-only"})"},
      {"ping that cannot be stored", "POST", "/client_ping", R"({"client_id":"late"})", {},
       blocked("clients.journal"), 500, R"({"error":"could not store client ping"})"},
      {"removal that cannot be stored", "DELETE", "/clients/abc", "", {},
       [=] {
         unblock("clients.journal");
         blocked("clients_deleted.json")();
       },
       500,
       R"({"error":"could not delete client"})"},
      {"removal", "DELETE", "/clients/%20abc", "", {}, [=] { unblock("clients_deleted.json"); }, 200,
       R"({"deleted":"abc"})"},
      {"second removal", "DELETE", "/clients/abc", "", {}, {}, 404, R"({"error":"client not found"})"},
      {"ping without a store", "POST", "/client_ping", R"({"client_id":"abc"})", {},
       [this] { instance()->Clients = nullptr; }, 500, R"({"error":"clients store not available"})"},
      {"removal without a store", "DELETE", "/clients/abc", "", {}, {}, 500,
       R"({"error":"clients store not available"})"},
  };
  // Taken before the loop: the rows at the end clear the instance's pointer, and this copy keeps
  // the store alive for the checks after it.
  auto store = instance()->Clients;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    Headers headers = c.headers;
    if (!c.body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto r = testsupport::Request(port, c.method, c.target, headers, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.want);
    if (c.status == 204) {
      EXPECT_FALSE(r->has("Content-Type"));
    } else {
      EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
    }
    // The status alone would not show whether the guard ran before the removal, so the record is
    // looked up as well.
    if (c.name == std::string_view("removal from outside is refused")) {
      EXPECT_EQ(store->Clients().count("abc"), 1u);
    }
  }
  // What the successful pings left: "abc" removed, the failed ping's change
  // held in memory and written with the next change.
  auto clients = store->Clients();
  EXPECT_EQ(clients.count("abc"), 0u);
  EXPECT_EQ(clients.count("bad"), 0u);
  EXPECT_EQ(clients.count("  "), 0u);
  // The ping for "late" was answered with 500, yet its change stayed in memory and later writes
  // brought it to disk, as the next comparison shows.
  EXPECT_EQ(clients.count("late"), 1u);
  EXPECT_EQ(syncsrv::LoadClients(logs.string()).clients, clients);
  EXPECT_EQ(syncsrv::DecodeDeletedClients(ReadFile(logs / "clients_deleted.json")).count("abc"), 1u);
  EXPECT_EQ(log.str(), "");
}

// One rule for ids with blanks around them: a ping and a header register the
// trimmed id, a removal takes the trimmed id, and a record an older version
// kept with its blanks can still be removed.
TEST_F(EndpointTest, IdsWithBlanksCanBeRemoved) {
  auto store = instance()->Clients;
  // The id is pasted into the JSON as it stands, so a caller writes "\\t" to send a JSON escape
  // that the server reads as a tab. Status 0 means there was no answer.
  auto ping = [this](const std::string& id) {
    auto r = testsupport::Request(port, "POST", "/client_ping", {{"Content-Type", "application/json"}},
                                  R"({"client_id":")" + id + "\"}");
    return r ? r->status : 0u;
  };
  auto remove = [this](const std::string& target) {
    auto r = testsupport::Request(port, "DELETE", "/clients/" + target);
    return r ? std::pair{r->status, r->body} : std::pair{0u, std::string()};
  };
  // Kept by an older version, which stored ids as sent.
  {
    syncsrv::clientInfo old{.FirstSeen = kT0, .LastSeen = kT0, .Count = 4};
    // Written as a file because the endpoints store trimmed ids and could not produce these
    // records. " legacy " and "legacy" are two records that share one trimmed id.
    WriteFile(logs / "clients.json", syncsrv::EncodeClients({{" legacy ", old}, {"legacy", old}, {"\tother", old},
                                                            {"plain", old}}));
  }
  auto reopened = syncsrv::NewClientStore(logs.string());
  ASSERT_TRUE(reopened) << reopened.error();
  // The handlers take the store from the instance, so both pointers must move to the reopened one;
  // the old store would know none of these records.
  instance()->Clients = store = *reopened;

  struct Case {
    const char* name;
    std::function<void()> before;
    std::string target;
    unsigned status;
    std::string body;
    std::set<std::string> gone;  // stored ids the removal took
  };
  // A removal takes each stored id that equals the given one after trimming, which is why one
  // request can remove two records. "plai" is only part of "plain" and must find nothing.
  const Case cases[] = {
      {"a ping's padded id is stored trimmed and removed by either spelling",
       [&] { EXPECT_EQ(ping(" spaced "), 204u); }, "%20spaced%20", 200, R"({"deleted":"spaced"})", {"spaced"}},
      {"the same client by header and by ping is one record",
       [&] {
         EXPECT_EQ(ping("\\t both "), 204u);
         store->NoteHeaders(server->blockingExecutor(), " both", "", true, kNone, kNone, kNone);
         // The header change is written on another thread, so the test waits for Autostart, which
         // the ping did not set and only the header can bring.
         EXPECT_TRUE(eventually([&] { return store->Clients().count("both") && store->Clients()["both"].Autostart; }));
       },
       "both", 200, R"({"deleted":"both"})", {"both"}},
      {"records kept with blanks go with the trimmed id", {}, "legacy", 200, R"({"deleted":"legacy"})",
       {" legacy ", "legacy"}},
      {"a kept tab too", {}, "other", 200, R"({"deleted":"other"})", {"\tother"}},
      {"an id matches whole, not in part", {}, "plai", 404, R"({"error":"client not found"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    // Taken after the row's own pings, so the only difference left to explain is the removal.
    const auto before = store->Clients();
    const auto [status, body] = remove(c.target);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body, c.body);
    auto want = before;
    // Erasing must find each listed id, so a record that was never stored cannot pass as removed.
    // The comparison below then catches records removed in excess.
    for (const auto& id : c.gone) EXPECT_EQ(want.erase(id), 1u) << id;
    EXPECT_EQ(store->Clients(), want);
    EXPECT_EQ(syncsrv::LoadClients(logs.string()).clients, want);
    const auto deleted = syncsrv::DecodeDeletedClients(ReadFile(logs / "clients_deleted.json"));
    // The deletion file is keyed by the ids as stored, blanks included, not by the trimmed form in
    // the answer.
    for (const auto& id : c.gone) EXPECT_EQ(deleted.count(id), 1u) << id;
  }
  EXPECT_EQ(store->Clients().count("plain"), 1u);
  EXPECT_EQ(ping(" \\t "), 400u);
}

TEST_F(EndpointTest, PingFieldLimits) {
  auto store = instance()->Clients;
  auto str = [](const std::string& s) { return "\"" + s + "\""; };
  auto list = [&](size_t n, const std::string& entry) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + str(entry);
    return out + "]";
  };
  const std::string max(syncsrv::kMaxClientFieldBytes, 'a');
  const std::string over = max + "a";
  // 128 escapes take 768 characters in the body but stand for 256 bytes, exactly the limit, so
  // adding one more letter is refused.
  std::string escaped, unescaped;  // 256 bytes once the escapes are read
  for (int i = 0; i < 128; ++i) {
    escaped += "\\u00e9";
    unescaped += "\u00e9";
  }
  struct Case {
    const char* name;
    std::string id;  // as written in the body
    std::string more;  // further members
    bool stored;
  };
  // In the row for the record cap each entry and the number of entries keep to their own limits.
  // The entries' text alone adds up to about the cap, and the quotes, the commas and the other
  // members push the record over it.
  const Case cases[] = {
      {"id at the limit", max, "", true},
      {"id over the limit", over, "", false},
      {"escapes count as the bytes they stand for", escaped, "", true},
      {"escaped id over the limit", escaped + "x", "", false},
      {"id not UTF-8", "id\xFF", "", false},
      {"version at the limit", "v1", R"(,"version":)" + str(max), true},
      {"version over the limit", "v2", R"(,"version":)" + str(over), false},
      {"platform over the limit", "v3", R"(,"platform":)" + str(over), false},
      {"language not UTF-8", "v4", R"(,"language":)" + str("de\xC3"), false},
      {"ts over the limit", "v5", R"(,"ts":)" + str(over), false},
      {"series at the entry limit", "s1", R"(,"auto_sync_series":)" + list(syncsrv::kMaxAutoSyncSeries, "s"), true},
      {"entry at the byte limit", "s0", R"(,"auto_sync_series":)" + list(1, max), true},
      {"record over its cap, each field within its own", "s5",
       R"(,"auto_sync_series":)" + list(syncsrv::kDefaultMaxClientRecordBytes / syncsrv::kMaxClientFieldBytes, max),
       false},
      {"one entry too many", "s2", R"(,"auto_sync_series":)" + list(syncsrv::kMaxAutoSyncSeries + 1, "s"), false},
      {"entry over the limit", "s3", R"(,"auto_sync_series":["x",)" + str(over) + "]", false},
      {"entry not UTF-8", "s4", R"(,"auto_sync_series":)" + list(1, "\x80"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = store->Clients();
    // A refused ping must not even append a line, so the journal is compared byte for byte, not
    // only the registry it describes.
    const std::string journalBefore = ReadFile(logs / "clients.journal");
    auto r = testsupport::Request(port, "POST", "/client_ping", {{"Content-Type", "application/json"}},
                                  R"({"client_id":)" + str(c.id) + c.more + "}");
    ASSERT_TRUE(r);
    if (c.stored) {
      EXPECT_EQ(r->status, 204u) << r->body;
      // Each stored row uses a new id, so it adds exactly one record.
      EXPECT_EQ(store->Clients().size(), before.size() + 1);
    } else {
      EXPECT_EQ(r->status, 400u);
      EXPECT_EQ(r->body, R"({"error":"invalid json or client_id"})");
      EXPECT_EQ(store->Clients(), before);
      EXPECT_EQ(ReadFile(logs / "clients.journal"), journalBefore);
    }
  }
  auto clients = store->Clients();
  EXPECT_EQ(syncsrv::LoadClients(logs.string()).clients, clients);
  // The id is stored as the decoded letters, not as the escapes that were sent.
  EXPECT_EQ(clients.count(unescaped), 1u);
  EXPECT_EQ(clients.at("s1").AutoSyncSeries, std::vector<std::string>(syncsrv::kMaxAutoSyncSeries, "s"));
}

TEST_F(EndpointTest, PingRecordsWhatWasSent) {
  auto store = instance()->Clients;
  // Three pings for one client, each wanted record building on the one before. The second sends
  // only the id and changes nothing but the count. The third clears the flag and the list it
  // names, and its null for configured counts as absent, so that flag stays true.
  const std::pair<std::string, clientInfo> pings[] = {
      {R"({"client_id":"c","version":"1.0","platform":"linux","language":"en","autostart":true,"configured":true,)"
       R"("auto_sync_enabled":true,"auto_sync_series":["a","b"]})",
       {.Version = "1.0", .Platform = "linux", .Language = "en", .Count = 1, .IP = "127.0.0.1", .Autostart = true,
        .AutoSyncEnabled = true, .AutoSyncSeries = {"a", "b"}, .Configured = true}},
      {R"({"client_id":"c"})",
       {.Version = "1.0", .Platform = "linux", .Language = "en", .Count = 2, .IP = "127.0.0.1", .Autostart = true,
        .AutoSyncEnabled = true, .AutoSyncSeries = {"a", "b"}, .Configured = true}},
      {R"({"client_id":"c","autostart":false,"auto_sync_series":[],"configured":null})",
       {.Version = "1.0", .Platform = "linux", .Language = "en", .Count = 3, .IP = "127.0.0.1",
        .AutoSyncEnabled = true, .Configured = true}},
  };
  for (const auto& [body, want] : pings) {
    SCOPED_TRACE(body);
    auto r = testsupport::Request(port, "POST", "/client_ping", {}, body);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 204u) << r->body;
    clientInfo got = store->Clients().at("c");
    EXPECT_LE(got.FirstSeen, got.LastSeen);
    // The server runs on the real clock, so the times are checked for order only and then zeroed
    // to match the wanted records.
    got.FirstSeen = got.LastSeen = 0;  // wall-clock times
    EXPECT_EQ(got, want);
  }
}

// While the registry's writer is held, a ping waits for its write, but a
// file-list request with client headers is not held (nor is the connection's
// next request), and waiting pings hold none of the pool's threads: the
// file list's index is built on the one the writer leaves free.
TEST_F(EndpointTest, OnlyThePingWaitsForTheRegistry) {
  testsupport::WriteFile(dir.path() / "root" / "P" / "content" / "a.txt", "a");
  auto store = instance()->Clients;
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false, released = false;
  };
  // Shared with the hook, which the store keeps after this test's body has ended.
  auto gate = std::make_shared<Gate>();
  store->SetBeforeBatch([gate] {
    std::unique_lock lock(gate->mu);
    // holding is never reset, so the batches after the first pass straight through, and the header
    // change can be written once the gate opens.
    if (gate->holding) return;  // only the first batch is held
    gate->holding = true;
    // The wait gives up the mutex, which lets the test set released. The limit of 10 s frees the
    // writer even if the test never gets that far.
    gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->released; });
  });
  constexpr int kPings = 3;
  std::atomic<int> answered = 0;
  std::vector<unsigned> statuses(kPings);
  std::vector<std::thread> pings;
  for (int i = 0; i < kPings; ++i) {
    pings.emplace_back([&, i] {
      auto r = testsupport::Request(port, "POST", "/client_ping", {{"Content-Type", "application/json"}},
                                    R"({"client_id":"p)" + std::to_string(i) + "\"}");
      // Each thread writes only its own element, and the main thread reads them after the joins.
      statuses[i] = r ? r->status : 0;
      ++answered;
    });
  }
  // The writer is held before it takes its first batch: every ping stays queued.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (store->Queued() < kPings && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  // A soft check on purpose: returning here would destroy threads that have not been joined, which
  // ends the process.
  EXPECT_EQ(store->Queued(), size_t{kPings});

  // Two requests on one connection, sent together. The first carries the client headers, and the
  // second shows that the connection is not held up behind them; its Connection: close ends the
  // exchange.
  const std::string all = testsupport::RawExchange(
      port,
      "GET /file_list/P HTTP/1.1\r\nHost: localhost\r\nX-Client-ID: fl\r\nX-Autostart: yes\r\n\r\n"
      "GET /file_list/P HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  size_t oks = 0;
  // Counts the status lines in the raw bytes, continuing one character after each hit, so both
  // answers are found in one text.
  for (size_t at = all.find("HTTP/1.1 200 OK"); at != std::string::npos; at = all.find("HTTP/1.1 200 OK", at + 1)) ++oks;
  EXPECT_EQ(oks, 2u) << all;
  // Still zero although both file lists have arrived: the pings are waiting for the gate, not for
  // a free thread.
  EXPECT_EQ(answered.load(), 0) << "a ping is answered only after its write";
  {
    std::lock_guard lock(gate->mu);
    // Set under the mutex the hook waits with, so the change cannot fall between its check and its
    // sleep and be missed.
    gate->released = true;
  }
  gate->cv.notify_all();
  for (auto& t : pings) t.join();
  for (unsigned status : statuses) EXPECT_EQ(status, 204u);
  // The header change is written after its request was answered, so it is polled for, at most 500
  // times 10 ms, about 5 s.
  for (int i = 0; i < 500 && store->Clients().count("fl") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto clients = store->Clients();
  ASSERT_EQ(clients.count("fl"), 1u);
  EXPECT_TRUE(clients.at("fl").Autostart);
  // The request registered the client through its headers, and only pings count.
  EXPECT_EQ(clients.at("fl").Count, 0);
  // Three pinged clients and "fl"; the second file-list request had no client header and added
  // none.
  EXPECT_EQ(clients.size(), size_t{kPings + 1});
}

}  // namespace
