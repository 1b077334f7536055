#include "platform/crypto.hpp"

#include "platform/hex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::string hexOf(const platform::Sha256Digest& d) { return platform::HexEncode(d); }

// A mebibyte that is not periodic in any piece size used below.
std::string mebibyte() {
  std::string s(1 << 20, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + (i >> 9)) & 0xff);
  return s;
}

// The standard vectors, one call and in odd-sized pieces through one reused
// hasher: finish() must start afresh for the next input.
TEST(Sha256, VectorsWholeAndInPieces) {
  struct Case {
    const char* name;
    std::string input;
    const char* want;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"million a", std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"mebibyte pattern", mebibyte(), nullptr},
  };
  platform::Sha256 reused;
  std::string patternDigest;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = hexOf(platform::Sha256Of(c.input));
    if (c.want != nullptr) {
      EXPECT_EQ(whole, c.want);
    }
    for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{4099}, size_t{1 << 20}}) {
      if (piece == 1 && c.input.size() > 4096) continue;  // a byte at a time only for the short ones
      std::string_view rest = c.input;
      while (!rest.empty()) {
        const size_t n = std::min(piece, rest.size());
        reused.update(rest.substr(0, n));
        rest.remove_prefix(n);
      }
      EXPECT_EQ(hexOf(reused.finish()), whole) << "pieces of " << piece;
    }
    if (c.want == nullptr) patternDigest = whole;
  }
  // The pattern's digest through the byte-span interface of a moved hasher.
  const std::string pattern = mebibyte();
  platform::Sha256 moved = std::move(reused);
  const auto* bytes = reinterpret_cast<const unsigned char*>(pattern.data());
  moved.update(std::span(bytes, 12345));
  moved.update(std::span(bytes + 12345, pattern.size() - 12345));
  EXPECT_EQ(hexOf(moved.finish()), patternDigest);
}

TEST(RandomBytes, FillsWithFreshBytes) {
  std::vector<unsigned char> a(64), b(64);
  platform::RandomBytes(a);
  platform::RandomBytes(b);
  EXPECT_NE(a, b);
  // 64 zero bytes by chance: 2^-512.
  EXPECT_TRUE(std::any_of(a.begin(), a.end(), [](unsigned char c) { return c != 0; }));
  EXPECT_TRUE(std::any_of(b.begin(), b.end(), [](unsigned char c) { return c != 0; }));
}

}  // namespace
