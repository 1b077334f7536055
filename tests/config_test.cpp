/*
 * Checks how a configuration is found, read, merged with environment variables and turned into
 * per-instance settings. The ConfigTest fixture gives each of its tests a temporary tree with its
 * own working directory and a reduced environment. Its tests write YAML there, run LoadConfig with
 * standard output captured, and compare values, error text and warnings exactly. Most cases are
 * table rows run in a loop, so a row has to undo its files and variables before the next one
 * starts. The plain TEST cases call the host, path and instance builders directly, without a file.
 * The binary also doubles as its own child process: with one variable set it prints its base
 * directory and exits during static initialization.
 */
#include "config.hpp"

#include "platform/fs.hpp"
#include "platform/host.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>



namespace fs = std::filesystem;
using syncsrv::Config;
using syncsrv::InstanceConfig;
using syncsrv::LimitsConfig;
using syncsrv::PathsConfig;

namespace {

// Compared byte for byte with the captured output, so the text and the final newline must match
// what LoadConfig prints.
constexpr const char* kWarning = "[WARN] keine config.yml gefunden; verwende Defaults\n";

// Where the system takes the user's home directory from ("$HOME" in a configuration directory).
const std::string kHomeVariable = platform::kWindows ? "USERPROFILE" : "HOME";

// `p` in the program's form: "/" as separator also on Windows.
std::string programForm(const fs::path& p) { return p.generic_string(); }

// The working directory's drive ("C:") on Windows, where "/srv" is completed
// with it; nothing on other systems, where "/srv" is already absolute.
std::string rootedPrefix() {
  if (!platform::kWindows) return "";
  // A working directory of "C:/x" gives "C:". If the directory can't be read the text is empty,
  // and substr(0, 2) of an empty string is still valid and gives "".
  return platform::WorkingDir().value_or("").substr(0, 2);
}

// When started by DetectBaseDir as a copy of this binary: report and leave
// before any test runs.
const bool kReportBaseDirAndExit = [] {
  // Only the presence of the variable counts, not its value. The lambda runs while this file's
  // constants are initialized, so it comes before main and before gtest looks at its arguments.
  if (std::getenv("CONFIG_TEST_REPORT_BASEDIR") != nullptr) {
    std::printf("%s\n", syncsrv::detectBaseDir().c_str());
    // _Exit runs no destructors or exit handlers and need not flush stdio, and output to a pipe is
    // normally buffered. Without this flush the parent could read nothing.
    std::fflush(stdout);
    std::_Exit(0);
  }
  // A process that gets this far is an ordinary test run. The constant exists for the side effect
  // of its initializer; its value is not read.
  return false;
}();

// Sets and unsets environment variables, restoring every one on destruction.
class EnvGuard {
 public:
  EnvGuard() = default;
  // A copy would hold the same saved values and restore them a second time, possibly after someone
  // else had changed the variables again.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    // Newest entry first, because one name can be saved several times. If X is "1" and is set to
    // "2" and then "3", the list holds "1", "2"; undoing it backwards writes "2" and then "1", the
    // true original.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        testsupport::SetEnv(it->first, *it->second);
      } else {
        // No saved value means the variable did not exist. It is removed rather than set to "",
        // since the tests below treat an empty variable and a missing one as separate cases.
        testsupport::UnsetEnv(it->first);
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    // Saving has to come before the change, otherwise the new value would be recorded as the old
    // one.
    save(name);
    testsupport::SetEnv(name, value);
  }
  void unset(const std::string& name) {
    save(name);
    testsupport::UnsetEnv(name);
  }

 private:
  void save(const std::string& name) {
    // getenv returns a pointer into the environment that a later change may invalidate, so the
    // text is copied into a string at once. A null pointer becomes nullopt.
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Creates missing parent directories and replaces an existing file. Binary mode keeps "\n" as a
// single byte on Windows. The stream is a temporary, so the file is flushed and closed before the
// function returns and can be loaded right away.
void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Every test runs in a fresh temp tree with "work" as working directory and
// none of the override variables set, so neither the caller's files nor their
// environment leak in.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    fs::path made;
    // create_directory returns false when the directory already exists, so a clash with another
    // run only draws a new number. Other failures throw and end the setup.
    do made = fs::temp_directory_path() / ("config_test-" + std::to_string(random()));
    while (!fs::create_directory(made));
    // The temp directory may itself be reached through a symbolic link. Resolving it here lets
    // expected paths built from root_ match paths the program derives from the real working
    // directory.
    root_ = fs::canonical(made);
    work_ = root_ / "work";
    fs::create_directories(work_);
    // Has to be read before the switch to work_; TearDown returns to it.
    oldCwd_ = fs::current_path();
    fs::current_path(work_);
    // Changing the directory does not update PWD, so it is set by hand. A stale value would still
    // name the caller's directory.
    env_.set("PWD", work_.string());
    // Names such as SERVER, PATHS and INSTANCES stand for whole sections, the others for single
    // keys. A test that relies on a default or on a file value needs the matching variable to be
    // absent. The old values come back when env_ is destroyed, after TearDown.
    for (const char* name : {"SERVER_HOST", "SERVER_PORT", "FILE_CHUNK_SIZE", "WATCHER_DEBOUNCE_SECONDS",
                             "SECURITY_MAX_UPLOAD_SIZE", "SECURITY_ADMIN_TOKEN", "SECURITY_ADMIN_LOCAL_ONLY",
                             "ROUTING_DEFAULT_INSTANCE", "INSTANCES", "PATHS", "PATHS_SYNC_ROOT", "SERVER",
                             "LIMITS_MAX_HEADER_BYTES", "LIMITS_MAX_CONNECTIONS", "LIMITS_HEADER_TIMEOUT_SECONDS"}) {
      env_.unset(name);
    }
  }
  void TearDown() override {
    // Leave the tree before deleting it: Windows refuses to remove a directory that is some
    // process's working directory.
    fs::current_path(oldCwd_);
    std::error_code ec;
    // The error_code overload does not throw on file system errors, so leftovers in the temp
    // directory do not fail a test that has otherwise passed.
    fs::remove_all(root_, ec);
  }

  // Replaces "{root}" in `s` with the temp root.
  std::string expand(std::string s) const {
    // Repeats until no marker is left; 6 is the length of "{root}". With a root of /tmp/t,
    // "{root}/conf" becomes "/tmp/t/conf". The loop ends only because the root path does not
    // contain the marker itself.
    for (size_t at; (at = s.find("{root}")) != std::string::npos;) s.replace(at, 6, root_.string());
    return s;
  }

  // The outcome of one load: either a Config or the error text, plus the captured output. Check
  // has_value() before using either side of cfg.
  struct Loaded {
    std::expected<Config, std::string> cfg;
    std::string out;  // what LoadConfig wrote to standard output
  };
  Loaded load(const std::string& configDir) {
    ::testing::internal::CaptureStdout();
    // The capture surrounds just this call, so `out` holds nothing from the test itself. It must
    // be ended by GetCapturedStdout before another load, as gtest allows one stdout capture at a
    // time.
    auto cfg = syncsrv::LoadConfig(configDir);
    return {std::move(cfg), ::testing::internal::GetCapturedStdout()};
  }
  // Loads `yaml` written as work/config.yml.
  Loaded loadYaml(const std::string& yaml) {
    writeFile(work_ / "config.yml", yaml);
    // "." means work_ because SetUp made it the working directory. A second call in the same test
    // overwrites the file of the first.
    return load(".");
  }

  fs::path root_;
  fs::path work_;
  fs::path oldCwd_;
  // Holds the changes made by SetUp for the whole test. Tests add their own shorter-lived EnvGuard
  // on top, which is destroyed first and so puts back the state SetUp left.
  EnvGuard env_;
};

// Each file carries its own server.host, so the loaded host tells which candidate won. A row
// creates its tree, loads once and removes its files again.
TEST_F(ConfigTest, FindsTheFileInSearchOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path below root -> server.host
    std::vector<std::string> dirs;                          // extra directories below root
    std::vector<std::pair<std::string, std::string>> env;
    std::string configDir;
    std::string wantHost;
  };
  // In the row with two references, CFG_TEST_A is "{root}/a" and CFG_TEST_B is "b", so the
  // directory becomes {root}/a/b, where the only file lies. In the last row the directory expands
  // to nothing and the file in the working directory is used.
  const Case cases[] = {
      {"directory named like a config file is skipped",
       {{"conf/config.yml", "yml"}}, {"conf/config.yaml"}, {}, "{root}/conf", "yml"},
      {"config.json wins over config.yml and is read as YAML",
       {{"conf/config.json", "json"}, {"conf/config.yml", "yml"}}, {}, {}, "{root}/conf", "json"},
      {"every extension before the bare name",
       {{"conf/config", "bare"}, {"conf/config.ini", "ini"}}, {}, {}, "{root}/conf", "ini"},
      {"bare name as last resort", {{"conf/config", "bare"}}, {}, {}, "{root}/conf", "bare"},
      {"configuration directory before the working directory",
       {{"conf/config.yml", "conf"}, {"work/config.json", "work"}}, {}, {}, "{root}/conf", "conf"},
      {"directory without a file falls back to the working directory",
       {{"work/config.yml", "work"}}, {"conf"}, {}, "{root}/conf", "work"},
      {"relative directory against the working directory",
       {{"work/sub/config.yml", "sub"}}, {}, {}, "sub/../sub", "sub"},
      {"$HOME prefix", {{"home/conf/config.yml", "home"}}, {}, {{kHomeVariable, "{root}/home"}}, "$HOME/conf", "home"},
      {"${VAR} and $VAR references",
       {{"a/b/config.yml", "vars"}}, {}, {{"CFG_TEST_A", "{root}/a"}, {"CFG_TEST_B", "b"}},
       "${CFG_TEST_A}/$CFG_TEST_B", "vars"},
      {"unset variable expands to nothing", {{"work/config.yml", "work"}}, {}, {}, "${CFG_TEST_UNSET}", "work"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, host] : c.files) writeFile(root_ / path, "server:\n  host: " + host + "\n");
    for (const auto& dir : c.dirs) fs::create_directories(root_ / dir);
    // Lives for one row. Its destructor also runs when an ASSERT leaves the test early.
    EnvGuard env;
    for (const auto& [name, value] : c.env) env.set(name, expand(value));

    // expand touches only "{root}"; references such as $HOME and ${CFG_TEST_A} reach LoadConfig
    // unexpanded, which is what these rows are about.
    auto got = load(expand(c.configDir));
    ASSERT_TRUE(got.cfg.has_value()) << got.cfg.error();
    EXPECT_EQ(got.cfg->Server.Host, c.wantHost);
    // No warning may appear when a file was found, including one found through the fallback to the
    // working directory.
    EXPECT_EQ(got.out, "");

    // A leftover would decide later rows: conf/config.yml from an earlier row would win over the
    // bare conf/config.
    for (const auto& [path, host] : c.files) fs::remove(root_ / path);
    // fs::remove deletes only an empty directory and throws otherwise, so the files must go first.
    // The directory conf/config.yaml of the first row must also be gone before a later row can
    // remove conf.
    for (const auto& dir : c.dirs) fs::remove(root_ / dir);
  }
}

TEST_F(ConfigTest, UnusableFileWarnsAndKeepsDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file at all
    bool wantWarning;
  };
  // The dividing line is whether the text can be read as a set of keys. Broken YAML, a repeated
  // key or a list or text at the top gives the warning. An empty or comment-only file is a valid
  // configuration without entries and stays silent. In no row does the load fail.
  const Case cases[] = {
      {"no file", std::nullopt, true},
      {"invalid YAML", "server: [1,\n", true},
      {"list at the top", "- a\n- b\n", true},
      {"text at the top", "hello\n", true},
      {"repeated key", "server:\n  port: 1\n  port: 2\n", true},
      {"empty file", "", false},
      {"only a comment", "# nothing yet\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the previous row, which the "no file" case depends on. Removing a file
    // that does not exist is not an error.
    fs::remove(work_ / "config.yml");
    if (c.content) writeFile(work_ / "config.yml", *c.content);
    auto got = load(".");
    ASSERT_TRUE(got.cfg.has_value()) << got.cfg.error();
    EXPECT_EQ(got.out, c.wantWarning ? kWarning : "");
    // The host is compared with a freshly built Config; the values after it are spelled out, so
    // changing one of those defaults also requires a change here.
    const Config defaults;
    EXPECT_EQ(got.cfg->Server.Host, defaults.Server.Host);
    EXPECT_EQ(got.cfg->Server.Port, 9813);
    EXPECT_EQ(got.cfg->File.ChunkSize, 65536);
    EXPECT_EQ(got.cfg->Watcher.DebounceSeconds, 2);
    // 2 GiB, which is 2^31 and one more than a signed 32-bit integer can hold, so the field needs
    // a wider type.
    EXPECT_EQ(got.cfg->Security.MaxUploadSize, 2147483648);
    EXPECT_EQ(got.cfg->Security.AdminToken, "");
    EXPECT_TRUE(got.cfg->Security.AdminLocalOnly);
    EXPECT_TRUE(got.cfg->Instances.empty());
  }
}

// The three converters seen through server.port (int), security.admin_token
// (text) and security.admin_local_only (bool), fed by the file and the environment.
TEST_F(ConfigTest, ScalarsFromFileAndEnvironment) {
  // The initial values are the program's defaults, so {} in a row means that nothing changed. Rows
  // that expect an error also pass {}, and there it is not looked at.
  struct Want {
    int64_t port = 9813;
    std::string token;
    bool localOnly = true;
  };
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::pair<std::string, std::string>> env;
    Want want;
    std::string wantErr;  // non-empty: LoadConfig must fail with exactly this
  };
  // Sets two keys, so a row that overrides the port also shows that the token from the file
  // survives.
  const std::string file = "server:\n  port: 1234\nsecurity:\n  admin_token: secret\n";
  // Numbers given as text follow their prefix: "010" is octal 8, and "09" fails because 9 is no
  // octal digit. Values YAML has already typed are converted instead: 0x1F into text gives "31",
  // while the quoted '0x1F' stays as written. The 30-digit number becomes a double, whose shortest
  // 17 digits are padded with 13 zeros. Error texts open with the number of failures, then list
  // them sorted, so security.admin_local_only precedes server.port.
  const Case cases[] = {
      {"file values", file, {}, {1234, "secret", true}, ""},
      {"upper-case keys in the file", "SERVER:\n  Port: 77\nSecurity:\n  ADMIN_TOKEN: t\n", {}, {77, "t", true}, ""},
      {"variable beats the file", file, {{"SERVER_PORT", "8080"}}, {8080, "secret", true}, ""},
      {"empty variable is ignored", file, {{"SERVER_PORT", ""}}, {1234, "secret", true}, ""},
      {"empty variable cannot clear the token", file, {{"SECURITY_ADMIN_TOKEN", ""}}, {1234, "secret", true}, ""},
      {"variable beats the default", "", {{"SECURITY_ADMIN_TOKEN", "env"}}, {9813, "env", true}, ""},
      {"local-only switched off by 0", "", {{"SECURITY_ADMIN_LOCAL_ONLY", "0"}}, {9813, "", false}, ""},
      {"null in the file keeps the default", "server:\n  port: ~\n", {}, {}, ""},
      {"section without entries keeps the defaults", "server:\n", {{"SERVER_PORT", "5"}}, {5, "", true}, ""},

      {"hexadecimal text", "", {{"SERVER_PORT", "0x10"}}, {16, "", true}, ""},
      {"leading-zero octal text", "", {{"SERVER_PORT", "010"}}, {8, "", true}, ""},
      {"0o octal text", "", {{"SERVER_PORT", "0o10"}}, {8, "", true}, ""},
      {"binary text", "", {{"SERVER_PORT", "0b10"}}, {2, "", true}, ""},
      {"signed hexadecimal text", "", {{"SERVER_PORT", "-0x10"}}, {-16, "", true}, ""},
      {"digit separators", "", {{"SERVER_PORT", "0x_1_0"}}, {16, "", true}, ""},
      {"quoted empty text is zero", "server:\n  port: ''\n", {}, {0, "", true}, ""},
      {"unquoted YAML integers", "server:\n  port: 0x10\nfile:\n  chunk_size: 010\n", {}, {16, "", true}, ""},
      {"YAML true into an integer", "server:\n  port: true\n", {}, {1, "", true}, ""},
      {"YAML fraction truncated", "server:\n  port: 2.9\n", {}, {2, "", true}, ""},
      {"YAML negative fraction truncated toward zero", "server:\n  port: -2.9\n", {}, {-2, "", true}, ""},
      {"largest integer", "", {{"SERVER_PORT", "9223372036854775807"}}, {INT64_MAX, "", true}, ""},
      {"smallest integer", "", {{"SERVER_PORT", "-9223372036854775808"}}, {INT64_MIN, "", true}, ""},
      {"YAML 1.1 yes is text, not a boolean", "security:\n  admin_token: yes\n", {}, {9813, "yes", true}, ""},
      {"integer into text", "security:\n  admin_token: 0x1F\n", {}, {9813, "31", true}, ""},
      {"quoted integer stays text", "security:\n  admin_token: '0x1F'\n", {}, {9813, "0x1F", true}, ""},
      {"boolean into text", "security:\n  admin_token: true\n", {}, {9813, "1", true}, ""},
      {"fraction into text", "security:\n  admin_token: 1.50\n", {}, {9813, "1.5", true}, ""},
      {"large float into text: shortest digits, no exponent",
       "security:\n  admin_token: 123456789012345678901234567890\n", {},
       {9813, "123456789012345680000000000000", true}, ""},
      {"integer into boolean", "security:\n  admin_local_only: 0\n", {}, {9813, "", false}, ""},
      {"boolean word F", "security:\n  admin_local_only: 'F'\n", {}, {9813, "", false}, ""},
      {"empty text is false", "security:\n  admin_local_only: ''\n", {}, {9813, "", false}, ""},
      {"merge key", "base: &b\n  port: 42\nserver:\n  <<: *b\n  host: h\n", {}, {42, "", true}, ""},

      {"no is not a boolean word", "", {{"SECURITY_ADMIN_LOCAL_ONLY", "no"}}, {},
       "1 error(s) decoding:\n\n* cannot parse 'security.admin_local_only' as bool: "
       "strconv.ParseBool: parsing \"no\": invalid syntax"},
      {"failures sorted", "", {{"SERVER_PORT", "12ab"}, {"SECURITY_ADMIN_LOCAL_ONLY", "no"}}, {},
       "2 error(s) decoding:\n\n"
       "* cannot parse 'security.admin_local_only' as bool: strconv.ParseBool: parsing \"no\": invalid syntax\n"
       "* cannot parse 'server.port' as int: strconv.ParseInt: parsing \"12ab\": invalid syntax"},
      {"octal digit out of range", "", {{"SERVER_PORT", "09"}}, {},
       "1 error(s) decoding:\n\n* cannot parse 'server.port' as int: strconv.ParseInt: parsing \"09\": invalid syntax"},
      {"overflow", "server:\n  port: '9223372036854775808'\n", {}, {},
       "1 error(s) decoding:\n\n* cannot parse 'server.port' as int: strconv.ParseInt: parsing "
       "\"9223372036854775808\": value out of range"},
      {"below the smallest integer", "", {{"SERVER_PORT", "-9223372036854775809"}}, {},
       "1 error(s) decoding:\n\n* cannot parse 'server.port' as int: strconv.ParseInt: parsing "
       "\"-9223372036854775809\": value out of range"},
      {"hexadecimal just past 64 bits", "", {{"SERVER_PORT", "0x10000000000000000"}}, {},
       "1 error(s) decoding:\n\n* cannot parse 'server.port' as int: strconv.ParseInt: parsing "
       "\"0x10000000000000000\": value out of range"},
      {"separator without prefix", "", {{"SERVER_PORT", "1__0"}}, {},
       "1 error(s) decoding:\n\n* cannot parse 'server.port' as int: strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"quotes in the failing value are escaped", "", {{"SERVER_PORT", "\"8\"\t"}}, {},
       "1 error(s) decoding:\n\n* cannot parse 'server.port' as int: strconv.ParseInt: parsing "
       "\"\\\"8\\\"\\t\": invalid syntax"},
      {"section written as a number", "server: 5\n", {}, {}, "1 error(s) decoding:\n\n* 'server' expected a map, got 'int'"},
      {"list into text", "routing:\n  default_instance: [a]\n", {}, {},
       "1 error(s) decoding:\n\n* 'routing.default_instance' expected type 'string', got unconvertible type 'slice'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One guard per row, because a SERVER_PORT left over from one row would beat the file value in
    // the next.
    EnvGuard env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    auto got = loadYaml(c.yaml);
    if (!c.wantErr.empty()) {
      // error() may only be read when there is no value, hence ASSERT, which leaves the test,
      // rather than EXPECT.
      ASSERT_FALSE(got.cfg.has_value());
      EXPECT_EQ(got.cfg.error(), c.wantErr);
      // A failed load has no Config, so the value checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(got.cfg.has_value()) << got.cfg.error();
    EXPECT_EQ(got.cfg->Server.Port, c.want.port);
    EXPECT_EQ(got.cfg->Security.AdminToken, c.want.token);
    EXPECT_EQ(got.cfg->Security.AdminLocalOnly, c.want.localOnly);
    EXPECT_EQ(got.out, "");
  }
}

TEST_F(ConfigTest, LimitsSection) {
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::pair<std::string, std::string>> env;
    int64_t headerBytes, connections, headerTimeout;
    std::string wantErr;
    // Placed last and given defaults so that rows may leave them out; only the row about registry
    // limits sets them, to 500 and 4096.
    int64_t maxClients = 100000, clientRecordBytes = 8192;
  };
  // Rows list header bytes, connections and header timeout in that order. In the failing row the
  // three zeros are placeholders that are not compared.
  const Case cases[] = {
      {"defaults", "", {}, 65536, 0, 30, ""},
      {"file values", "limits:\n  max_header_bytes: 8192\n  max_connections: 100\n", {}, 8192, 100, 30, ""},
      {"variable beats the file", "limits:\n  header_timeout_seconds: 5\n", {{"LIMITS_HEADER_TIMEOUT_SECONDS", "7"}}, 65536, 0,
       7, ""},
      {"not a number", "", {{"LIMITS_MAX_CONNECTIONS", "many"}}, 0, 0, 0,
       "1 error(s) decoding:\n\n* cannot parse 'limits.max_connections' as int: strconv.ParseInt: parsing \"many\": "
       "invalid syntax"},
      {"registry limits from the file and a variable", "limits:\n  max_clients: 500\n",
       {{"LIMITS_MAX_CLIENT_RECORD_BYTES", "4096"}}, 65536, 0, 30, "", 500, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    auto got = loadYaml(c.yaml);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.cfg.has_value());
      EXPECT_EQ(got.cfg.error(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(got.cfg.has_value()) << got.cfg.error();
    const LimitsConfig& l = got.cfg->Limits;
    EXPECT_EQ(l.MaxHeaderBytes, c.headerBytes);
    EXPECT_EQ(l.MaxConnections, c.connections);
    EXPECT_EQ(l.HeaderTimeoutSeconds, c.headerTimeout);
    // No row sets this limit or the four after it, so their defaults must hold whatever else is
    // configured. The two body sizes are 1 MiB (1024 * 1024) and 10 MiB.
    EXPECT_EQ(l.MaxJSONBodyBytes, 1048576);
    EXPECT_EQ(l.MaxFormBodyBytes, 10485760);
    EXPECT_EQ(l.BodyIdleTimeoutSeconds, 60);
    EXPECT_EQ(l.SendIdleTimeoutSeconds, 60);
    EXPECT_EQ(l.KeepaliveTimeoutSeconds, 75);
    EXPECT_EQ(l.MaxClients, c.maxClients);
    EXPECT_EQ(l.MaxClientRecordBytes, c.clientRecordBytes);
  }
}

// paths.sync_root has no default. A variable for it therefore counts only once the file mentions
// the key, and then it beats the value in the file.
TEST_F(ConfigTest, VariablesOnlyForKeysWithDefaultOrFileEntry) {
  EnvGuard env;
  env.set("PATHS_SYNC_ROOT", "/from/env");
  auto without = loadYaml("server:\n  host: h\n");
  ASSERT_TRUE(without.cfg.has_value()) << without.cfg.error();
  EXPECT_EQ(without.cfg->Paths.SyncRoot, "");

  // The variable is still set and the file is overwritten, so the entry for sync_root is what
  // makes the difference between the two loads.
  auto with = loadYaml("paths:\n  sync_root: /from/file\n");
  ASSERT_TRUE(with.cfg.has_value()) << with.cfg.error();
  EXPECT_EQ(with.cfg->Paths.SyncRoot, "/from/env");
}

TEST_F(ConfigTest, InstanceLists) {
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::pair<std::string, std::string>> env;
    // {{}} is one instance without hosts, whereas {} is no instance at all. Failing rows use the
    // latter, and it is not compared.
    std::vector<std::vector<std::string>> wantHosts;  // per instance
    std::string wantErr;
  };
  // A single value where a list is expected counts as a list of one. That is why INSTANCES=x
  // replaces the list and then fails as 'instances[0]', a string where a map is needed. Splitting
  // 'a, b' keeps the blank in " b"; trimming is left to BuildInstanceConfigs. Failures are
  // collected over all entries, so one load reports each bad entry with its index.
  const Case cases[] = {
      {"hosts as one text split at commas, blanks kept", "instances:\n  - hosts: 'a, b'\n", {}, {{"a", " b"}}, ""},
      {"empty hosts text", "instances:\n  - hosts: ''\n", {}, {{}}, ""},
      {"single host value", "instances:\n  - hosts: 5\n", {}, {{"5"}}, ""},
      {"null host entry", "instances:\n  - hosts: [a, ~]\n", {}, {{"a", ""}}, ""},
      {"entry keys without regard to case", "instances:\n  - HOSTS: [x]\n  - Hosts: [y]\n", {}, {{"x"}, {"y"}}, ""},
      {"single mapping as a list of one", "instances:\n  hosts: [z]\n", {}, {{"z"}}, ""},
      {"null entry", "instances:\n  - ~\n", {}, {{}}, ""},
      {"variable replaces the list", "instances:\n  - hosts: [a]\n", {{"INSTANCES", "x"}}, {},
       "1 error(s) decoding:\n\n* 'instances[0]' expected a map, got 'string'"},
      {"entries of the wrong kind", "instances:\n  - x\n  - 5\n  - [a]\n  - true\n  - 1.5\n", {}, {},
       "5 error(s) decoding:\n\n"
       "* 'instances[0]' expected a map, got 'string'\n"
       "* 'instances[1]' expected a map, got 'int'\n"
       "* 'instances[2]' expected a map, got 'slice'\n"
       "* 'instances[3]' expected a map, got 'bool'\n"
       "* 'instances[4]' expected a map, got 'float64'"},
      {"nested failures named in dot notation",
       "instances:\n  - hosts: [a]\n  - hosts: [{a: 1}]\n    id: [x]\n    paths: 3\n", {}, {},
       "3 error(s) decoding:\n\n"
       "* 'instances[1].hosts[0]' expected type 'string', got unconvertible type 'map'\n"
       "* 'instances[1].id' expected type 'string', got unconvertible type 'slice'\n"
       "* 'instances[1].paths' expected a map, got 'int'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    auto got = loadYaml(c.yaml);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.cfg.has_value());
      EXPECT_EQ(got.cfg.error(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(got.cfg.has_value()) << got.cfg.error();
    std::vector<std::vector<std::string>> hosts;
    // Only the hosts are gathered, in file order, so the comparison covers the number of instances
    // as well as the contents of each.
    for (const InstanceConfig& inst : got.cfg->Instances) hosts.push_back(inst.Hosts);
    EXPECT_EQ(hosts, c.wantHosts);
  }
}

TEST_F(ConfigTest, InstancePathsMadeAbsolute) {
  // Relative paths are completed with the working directory and cleaned: out/./json becomes
  // work/out/json, ../up//x/ climbs out of work to up/x below the root, and logs/../l becomes
  // work/l.
  auto got = loadYaml(
      "paths:\n  sync_root: rel/top\n"
      "instances:\n"
      "  - hosts: [a]\n"
      "    paths:\n"
      "      sync_root: /srv/x/../sync\n"
      "      json_output_dir: out/./json\n"
      "      logs_dir: /srv/x/../logs\n"
      "  - hosts: [b]\n"
      "    paths:\n"
      "      json_output_dir: ../up//x/\n"
      "      logs_dir: logs/../l\n");
  ASSERT_TRUE(got.cfg.has_value()) << got.cfg.error();
  // An ASSERT, because the indexing below would be undefined with fewer than two instances.
  ASSERT_EQ(got.cfg->Instances.size(), 2u);
  const PathsConfig& a = got.cfg->Instances[0].Paths;
  const std::string drive = rootedPrefix();
  // sync_root is cleaned even when it is absolute: /srv/x/../sync becomes /srv/sync. logs_dir
  // below differs in this.
  EXPECT_EQ(a.SyncRoot, drive + "/srv/sync");
  EXPECT_EQ(a.JSONOutputDir, programForm(work_ / "out/json"));
  // Absolute: kept as written. On Windows a single leading "/" is not absolute,
  // so the path is completed with the drive and cleaned like a relative one.
  EXPECT_EQ(a.LogsDir, platform::kWindows ? drive + "/srv/logs" : "/srv/x/../logs");
  const PathsConfig& b = got.cfg->Instances[1].Paths;
  EXPECT_EQ(b.SyncRoot, "");  // left for the instance defaults
  EXPECT_EQ(b.JSONOutputDir, programForm(root_ / "up/x"));
  EXPECT_EQ(b.LogsDir, programForm(work_ / "l"));
  EXPECT_EQ(got.cfg->Paths.SyncRoot, "rel/top");  // the top-level triple is not an instance's
}

TEST(CanonicalHost, NormalFormAndDerivedID) {
  struct Case {
    const char* name;
    std::string in;
    std::string wantHost;
    std::string wantID;
  };
  const Case cases[] = {
      {"scheme, case, port and path", "HTTP://Sync.Example.ORG:9813/anything", "sync.example.org", "sync"},
      {"https scheme", " https://Files.Example.org/ ", "files.example.org", "files"},
      {"http before https", "http://https://x.org", "x.org", "x"},
      {"localhost with port", "localhost:8080", "localhost", "localhost"},
      {"IPv4 address", "192.168.0.10", "192.168.0.10", "192"},
      {"bracketed IPv6 keeps its port", "[::1]:9813", "[::1]:9813", "[::1]:9813"},
      {"unbracketed colons lose the last part", "fe80::1", "fe80:", "fe80:"},
      {"blanks inside before the port", "  Host .Example :80", "host .example", "host"},
      {"non-ASCII lower-cased", "ÄBC.Example", "äbc.example", "äbc"},
      {"Greek and Cyrillic", "ΣΑΣ.ДОМ", "σασ.дом", "σασ"},
      {"dotted capital I maps to i", "\xC4\xB0NFO.org", "info.org", "info"},
      {"invalid UTF-8 becomes U+FFFD", "A\xFF" "B.org", "a\xEF\xBF\xBD" "b.org", "a\xEF\xBF\xBD" "b"},
      {"Unicode blanks trimmed", "\u00A0\u3000Host.org\u2003", "host.org", "host"},
      {"leading dot gives no id", ".example.org", ".example.org", ""},
      {"only a scheme", "http://", "", ""},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(syncsrv::canonicalHost(c.in), c.wantHost);
    // Gets the same raw text, not the canonical host, so deriveInstanceID has to normalize its
    // input itself.
    EXPECT_EQ(syncsrv::deriveInstanceID(c.in), c.wantID);
  }
}

TEST(BuildAutoInstancePaths, NamedAfterTheHostBelowTheBase) {
  // The trailing slash of the base must not be doubled in the results. The folder carries the full
  // host, not the shorter id derived from it.
  const PathsConfig p = syncsrv::buildAutoInstancePaths("/opt/app/", "sync.example.org");
  EXPECT_EQ(p.SyncRoot, "/opt/app/instances/sync.example.org/sync_root");
  EXPECT_EQ(p.JSONOutputDir, "/opt/app/instances/sync.example.org/sync_json");
  EXPECT_EQ(p.LogsDir, "/opt/app/instances/sync.example.org/logs");
}

// Takes the hosts first so that rows can omit id and paths; the struct itself is filled in the
// order id, hosts, paths.
InstanceConfig instance(std::vector<std::string> hosts, std::string id = "", PathsConfig paths = {}) {
  return InstanceConfig{std::move(id), std::move(hosts), std::move(paths)};
}

TEST(BuildInstanceConfigs, Failures) {
  struct Case {
    const char* name;
    std::vector<InstanceConfig> instances;
    std::string defaultInstance;
    std::string wantErr;
  };
  // Only the first usable host supplies the id, so ".example.org" fails although "b.org" follows
  // it. A configured id is trimmed but compared with regard to case: " Sync " becomes "Sync",
  // which is not "sync". Both 192.168.0.x hosts derive "192" and collide. Quoted values in the
  // messages are escaped, such as \x01 for the control character.
  const Case cases[] = {
      {"no instances", {}, "", "no instances configured"},
      {"only blank hosts", {instance({"", "  ", "http://"})}, "", "at least one host is required"},
      {"no id from the first host", {instance({".example.org", "b.org"})}, "",
       "instance host \".example.org\": could not derive id"},
      {"configured id differs in case", {instance({"Sync.Example.org"}, " Sync ")}, "",
       "instance host \"sync.example.org\" derives id \"sync\", but configured id is \"Sync\""},
      {"configured id quoted with escapes", {instance({"sync.example.org"}, "s\"y\\n\x01\u00e9")}, "",
       "instance host \"sync.example.org\" derives id \"sync\", but configured id is \"s\\\"y\\\\n\\x01\u00e9\""},
      {"two addresses share their first number", {instance({"192.168.0.10"}), instance({"192.168.0.11"})}, "",
       "duplicate instance id derived from hosts: 192"},
      {"unknown default", {instance({"a.org"})}, "x", "routing.default_instance \"x\" does not match any instance id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built in memory from the defaults, so neither a file nor a variable affects the result.
    Config cfg;
    cfg.Instances = c.instances;
    cfg.Routing.DefaultInstance = c.defaultInstance;
    auto got = cfg.BuildInstanceConfigs();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.wantErr);
  }
}

TEST(BuildInstanceConfigs, HostsIdsAndDefaultDirectories) {
  Config cfg;
  cfg.Routing.DefaultInstance = " sync ";
  // The first two hosts share one normal form and count once, the third is trimmed and the empty
  // one is dropped, leaving two of four. The blank and empty directories get defaults below the
  // base directory, while the third is kept. The second instance has no configured id and receives
  // "files" from its host.
  cfg.Instances = {
      instance({"HTTP://Sync.Example.ORG:9813/x", "sync.example.org", " alias.example.org", ""}, "sync",
               {"  ", "", "/var/log/sync/../s"}),
      instance({"files.example.org"}, "", {"/srv/files", "/srv/json", "/srv/logs"}),
  };
  auto got = cfg.BuildInstanceConfigs();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->defaultID, "sync");
  ASSERT_EQ(got->instances.size(), 2u);

  const InstanceConfig& sync = got->instances.at("sync");
  EXPECT_EQ(sync.ID, "sync");
  EXPECT_EQ(sync.Hosts, (std::vector<std::string>{"sync.example.org", "alias.example.org"}));
  // The base directory depends on where this test binary lies, so it is asked for here instead of
  // being written out.
  const std::string dir = syncsrv::detectBaseDir() + "/instances/sync.example.org";
  EXPECT_EQ(sync.Paths.SyncRoot, dir + "/sync_root");
  EXPECT_EQ(sync.Paths.JSONOutputDir, dir + "/sync_json");
  // Kept as written where it is absolute; on Windows completed with the working directory's drive.
  EXPECT_EQ(sync.Paths.LogsDir, platform::kWindows ? rootedPrefix() + "/var/log/s" : "/var/log/sync/../s");

  const InstanceConfig& files = got->instances.at("files");
  EXPECT_EQ(files.ID, "files");
  const std::string drive = rootedPrefix();
  EXPECT_EQ(files.Paths.SyncRoot, drive + "/srv/files");
  EXPECT_EQ(files.Paths.JSONOutputDir, drive + "/srv/json");
  EXPECT_EQ(files.Paths.LogsDir, drive + "/srv/logs");

  EXPECT_EQ(cfg.Instances[0].ID, "sync") << "the configuration itself stays untouched";
  // Still the four raw entries, including the duplicate and the empty one; cleaning must work on a
  // copy.
  EXPECT_EQ(cfg.Instances[0].Hosts.size(), 4u);
}

// Runs copies of this binary from different folders; each reports its base directory.
TEST_F(ConfigTest, DetectBaseDirFromExecutableLocation) {
  auto selfPath = platform::ExecutablePath();
  ASSERT_TRUE(selfPath.has_value());
  // Going through u8string makes the path read the bytes as UTF-8. A plain string would be taken
  // in the local code page on Windows, which breaks names with other characters.
  const fs::path self(std::u8string(selfPath->begin(), selfPath->end()));
  // Windows starts only files named as programs.
  const std::string ext = self.extension().string();
  struct Case {
    const char* name;
    std::string copyTo;   // below root
    std::string linkFrom; // below root; empty: run the copy itself
    std::string want;     // below root
  };
  // The "bin" rule ignores case, so a program in BIN has the root as its base. In the link row the
  // program is started as bin/prog but lies in real; the expected "real" shows that the link is
  // followed first, since otherwise the answer would be the root.
  const Case cases[] = {
      {"folder named BIN gives its parent", "BIN/prog" + ext, "", ""},
      {"plain folder is the base", "tools/prog" + ext, "", "tools"},
      {"links resolved before the bin rule", "real/prog" + ext, "bin/prog" + ext, "real"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.linkFrom.empty() && platform::kWindows) {
      // Wine makes no symbolic links; the row is reported as skipped below.
      continue;
    }
    fs::create_directories((root_ / c.copyTo).parent_path());
    fs::copy_file(self, root_ / c.copyTo, fs::copy_options::overwrite_existing);
    fs::path run = root_ / c.copyTo;
    if (!c.linkFrom.empty()) {
      fs::create_directories((root_ / c.linkFrom).parent_path());
      // The target comes first, then the link. The target is absolute, so it resolves the same
      // from whichever folder the link is in.
      fs::create_symlink(root_ / c.copyTo, root_ / c.linkFrom);
      run = root_ / c.linkFrom;
    }
    // The variable makes the copy stop in kReportBaseDirAndExit. Without it the child would run
    // the whole suite, including this test, and start further copies.
    testsupport::Process child(run.string(), {}, root_.string(), {{"CONFIG_TEST_REPORT_BASEDIR", "1"}});
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
    std::string out = child.out();
    std::erase(out, '\r');  // a Windows console line ends in CR LF
    // An empty `want` is handled separately because root_ / "" would add a trailing separator, and
    // the text comparison would then fail.
    const fs::path want = c.want.empty() ? root_ : root_ / c.want;
    EXPECT_EQ(out, programForm(want) + "\n");
  }
  // Placed after the loop so that the other rows have already run and been checked; gtest then
  // lists the test as skipped, which makes the left-out row visible.
  if (platform::kWindows) GTEST_SKIP() << "no symbolic links under wine: the link row did not run";
}

}  // namespace
