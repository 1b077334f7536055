/*
 * Runs ParseFlags over a table of argument lists and compares FlagUsage with one exact text, both
 * using the same two specs. Each row is settled in order: first whether an error is expected, then
 * whether help was requested, and only then the two values. Expected messages and usage are
 * compared as whole strings, so rewording either in the parser breaks these tests.
 */
#include "platform/flags.hpp"

#include <gtest/gtest.h>

namespace {

// One flag that takes a value and one boolean. UsageText repeats these descriptions and the "."
// default word for word, so edit both together.
const std::vector<platform::FlagSpec> kSpecs = {
    {"config", false, "Pfad zum Verzeichnis mit config.yml (Standard: Projekt-Root)", "."},
    {"no-watcher", true, "Watcher deaktivieren", ""},
};

TEST(Flags, ParsesForms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string config;
    // Boolean values come back as normalised text: "-no-watcher=T" must yield "true", and an
    // absent flag "false".
    std::string noWatcher;
    bool help;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"defaults", {}, ".", "false", false, ""},
      {"single dash next arg", {"-config", "/etc/s"}, "/etc/s", "false", false, ""},
      {"double dash equals", {"--config=/x"}, "/x", "false", false, ""},
      {"bool present", {"-no-watcher"}, ".", "true", false, ""},
      {"bool explicit false", {"--no-watcher=false"}, ".", "false", false, ""},
      {"bool explicit T", {"-no-watcher=T"}, ".", "true", false, ""},
      {"bool takes no next arg", {"-no-watcher", "-config", "a"}, "a", "true", false, ""},
      {"stops at non-option", {"serve", "-config", "a"}, ".", "false", false, ""},
      {"stops after --", {"--", "-config", "a"}, ".", "false", false, ""},
      {"help", {"-h"}, ".", "false", true, ""},
      {"help long", {"--help"}, ".", "false", true, ""},
      {"unknown", {"-nowatcher"}, "", "", false, "flag provided but not defined: -nowatcher"},
      {"missing value", {"-config"}, "", "", false, "flag needs an argument: -config"},
      {"bad bool", {"-no-watcher=yes"}, "", "", false, "invalid boolean value \"yes\" for -no-watcher: parse error"},
      {"bad syntax", {"---config"}, "", "", false, "bad flag syntax: ---config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = platform::ParseFlags(kSpecs, c.args);
    // For failing rows only the message counts; their other columns are placeholders and are
    // skipped.
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->helpRequested, c.help);
    // A help request ends the row here, so its config and noWatcher columns are not compared.
    if (c.help) continue;
    EXPECT_EQ(r->values.at("config"), c.config);
    EXPECT_EQ(r->values.at("no-watcher"), c.noWatcher);
  }
}

TEST(Flags, UsageText) {
  EXPECT_EQ(platform::FlagUsage("./syncsrv", kSpecs),
            "Usage of ./syncsrv:\n"
            "  -config string\n"
            "    \tPfad zum Verzeichnis mit config.yml (Standard: Projekt-Root) (default \".\")\n"
            "  -no-watcher\n"
            "    \tWatcher deaktivieren\n");
}

}  // namespace
