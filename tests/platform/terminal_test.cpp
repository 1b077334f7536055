#include "platform/terminal.hpp"

#include "platform/host.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// What is not a terminal has no width: progress then falls back to plain lines.
// The null device is a character device like a terminal, which Windows' own
// _isatty mistakes for one.
TEST(Terminal, FilesAreNoTerminals) {
  std::FILE* f = std::fopen(platform::kWindows ? "NUL" : "/dev/null", "w");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(platform::IsTerminal(fileno(f)));
  EXPECT_EQ(platform::TerminalColumns(fileno(f)), std::nullopt);
  std::fclose(f);
  EXPECT_FALSE(platform::IsTerminal(-1));
}

}  // namespace
