#include "storage.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

using namespace std::string_literals;

// The lexical confinement on its own: the handlers' second line of defence
// (the root handle) would hide a fault here, so it is held to its edges directly.
TEST(SecureJoin, ConfinesToTheBase) {
  const std::string base = "/srv/sync/root";
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    const char* name;
    std::string base;
    std::string rel;
    std::optional<std::string> want;  // nullopt: "path outside base"
  };
  const Case cases[] = {
      {"two elements", base, "a/b", base + "/a/b"},
      {"empty path is the base", base, "", base},
      {"dot is the base", base, ".", base},
      {"leading slash stays below", base, "/a", base + "/a"},
      {"backslashes separate", base, "a\\b", base + "/a/b"},
      {"dot-dot inside", base, "a/../b", base + "/b"},
      {"base with a trailing slash", base + "/", "a", base + "/a"},
      {"relative base made absolute", "data/root", "a", cwd + "/data/root/a"},
      {"climbing out", base, "../x", std::nullopt},
      {"climbing out with backslashes", base, "..\\x", std::nullopt},
      {"climbing out after going in", base, "a/../../x", std::nullopt},
      {"sibling named like the base plus 2", base, "../root2/x", std::nullopt},
      {"sibling named like the base plus 2 itself", base, "../root2", std::nullopt},
      {"back into the base by its own name", base, "../root", base},
      {"below the base by its own name", base, "../root/a", base + "/a"},
      {"root as base takes everything", "/", "etc/x", "/etc/x"},
      {"root as base: dot-dot stops at the root", "/", "../x", "/x"},
      {"NUL in the path", base, "a\0b"s, std::nullopt},
      {"NUL after dot-dot", base, "..\0/x"s, std::nullopt},
      {"NUL in the base", base + "\0x"s, "a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = syncsrv::SecureJoin(c.base, c.rel);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), "path outside base");
    }
  }
}

}  // namespace
