#include "platform/terminal.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// What is not a terminal has no width: progress then falls back to plain lines.
TEST(Terminal, FilesAreNoTerminals) {
  std::FILE* f = std::fopen("/dev/null", "w");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(platform::IsTerminal(fileno(f)));
  EXPECT_EQ(platform::TerminalColumns(fileno(f)), std::nullopt);
  std::fclose(f);
  EXPECT_FALSE(platform::IsTerminal(-1));
}

}  // namespace
