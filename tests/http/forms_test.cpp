/*
 * Checks form parsing at three levels: the URL-encoded and boundary helpers alone,
 * http::MultipartParser fed by hand, and http::ReadForm behind a loopback server. Parse drives a
 * parser through feed() and finish(), and Describe turns the resulting Form into text that can be
 * compared whole. Many tests are about where file bytes live: what fits the memory budget stays in
 * memory, the rest spills to files in FormLimits::tempDir. They point that at a TempDir and list
 * it with Entries, so a successfully parsed form has to go out of scope before the directory is
 * expected to be empty.
 */
#include "http/forms.hpp"

#include "http/server.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/host.hpp"
#include "support/test_support.hpp"

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace {

namespace asio = http::asio;
using testsupport::TempDir;

// Looks one level deep and returns names in no fixed order, so callers compare the count or
// emptiness, not the sequence. A test that writes its own copies into the directory must remove
// them before it checks.
std::vector<std::string> Entries(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
  return out;
}

// Values, then the parts of the named file fields with their content.
std::string Describe(const http::Form& f, std::initializer_list<std::string_view> fileFields) {
  // File fields missing from fileFields leave no trace in the text, and neither does the fact that
  // a part was spilled, so a form kept in memory and one on disk give the same string.
  std::string out;
  for (const auto& [k, v] : f.values) out += "value " + k + "=" + v + "\n";
  for (std::string_view name : fileFields) {
    for (const auto& p : f.files(name)) {
      auto data = p.readAll();
      // A part that cannot be read back shows its error in angle brackets, so the reason appears
      // in the failed comparison and an empty result is not dereferenced.
      out += "file " + std::string(name) + " " + p.filename + " [" + p.contentType + "] " + std::to_string(p.size) +
             " " + (data ? *data : "<" + data.error().text() + ">") + "\n";
    }
  }
  return out;
}

// Feeds `body` in chunks of `chunk` bytes (0: at once).
std::expected<http::Form, http::FormError> Parse(std::string_view body, const http::FormLimits& limits, size_t chunk = 0,
                                                 std::string_view boundary = "XyZ-b0undary") {
  http::MultipartParser p(boundary, limits);
  // A step of zero would never advance the loop. With an empty body the loop does not run, so
  // feed() is not called and finish() alone gives the verdict.
  if (chunk == 0) chunk = std::max<size_t>(body.size(), 1);
  for (size_t i = 0; i < body.size(); i += chunk) {
    // substr shortens the last chunk: 10 bytes in chunks of 4 arrive as 4, 4 and 2. The first
    // refused chunk ends the parse, and returning destroys the parser.
    if (auto r = p.feed(body.substr(i, chunk)); !r) return std::unexpected(r.error());
  }
  return p.finish();
}

// A body the way curl frames one: a boundary of dashes and hex, one part per field.
struct Part {
  // An empty filename makes the part a plain value and an empty type drops its Content-Type line,
  // so neither can be sent as present but empty.
  std::string name, filename, content, type;
};
std::string CurlBody(const std::string& boundary, const std::vector<Part>& parts) {
  std::string out;
  for (const auto& p : parts) {
    // The names go in unescaped, so callers must not use quotes, backslashes or line breaks in
    // them.
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) out += "; filename=\"" + p.filename + "\"";
    out += "\r\n";
    if (!p.type.empty()) out += "Content-Type: " + p.type + "\r\n";
    // The line break after the content belongs to the delimiter that follows, so it does not count
    // towards the part's size.
    out += "\r\n" + p.content + "\r\n";
  }
  return out + "--" + boundary + "--\r\n";
}

std::string RandomBytes(size_t n, unsigned seed) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated. The bytes may
  // include NUL, CR and LF, which suits binary content.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(ParseURLEncoded, FirstValueCountsAndEscapesDecode) {
  struct Case {
    const char* name;
    const char* body;
    const char* key;
    const char* want;
  };
  // A pair that cannot be decoded is dropped whole and does not count as the first value: in
  // "a=%zz&a=ok" the second pair supplies "ok". A semicolon does not separate pairs, so
  // "a=1;b=2&b=3" splits into "a=1;b=2", which is dropped, and "b=3".
  const Case cases[] = {
      {"first of repeated", "a=1&a=2", "a", "1"},
      {"plus and percent", "path=My+Proj%2Fsub", "path", "My Proj/sub"},
      {"missing key", "a=1", "b", ""},
      {"key without value", "target&x=1", "target", ""},
      {"malformed pair skipped", "a=%zz&a=ok", "a", "ok"},
      {"semicolon pair skipped", "a=1;b=2&b=3", "b", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Form f = http::ParseURLEncoded(c.body);
    EXPECT_EQ(f.kind, http::FormKind::URLEncoded);
    // value() gives an empty string both for a missing key and for a key without a value, so these
    // cases cannot tell the two apart.
    EXPECT_EQ(f.value(c.key), c.want) << "body " << c.body;
  }
}

TEST(MultipartBoundary, FromContentType) {
  struct Case {
    const char* name;
    const char* contentType;
    const char* want;  // nullptr: an error
  };
  // The type and the parameter name match in any letter case. The boundary itself may have 1 to 70
  // characters from a restricted set and may hold a blank inside but not at its end; the 70 and 71
  // character rows pin the upper bound.
  const Case cases[] = {
      {"curl", "multipart/form-data; boundary=------------------------d74496d66958873e", "------------------------d74496d66958873e"},
      {"quoted with blank", "Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b:c\"", "a b:c"},
      {"trailing semicolon", "multipart/form-data; boundary=abc;", "abc"},
      {"missing", "multipart/form-data", nullptr},
      {"empty", "multipart/form-data; boundary=\"\"", nullptr},
      {"other type", "multipart/mixed; boundary=abc", nullptr},
      {"url-encoded", "application/x-www-form-urlencoded", nullptr},
      {"char outside bchars", "multipart/form-data; boundary=\"ab{c\"", nullptr},
      {"ends in blank", "multipart/form-data; boundary=\"abc \"", nullptr},
      {"70 chars", "multipart/form-data; boundary=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"71 chars", "multipart/form-data; boundary=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", nullptr},
      {"unterminated quote", "multipart/form-data; boundary=\"abc", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = http::MultipartBoundary(c.contentType);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      // The streamed text is evaluated only when the check fails, which is when got holds a
      // boundary, so the dereference is valid.
      EXPECT_FALSE(got) << "got boundary " << *got;
    }
  }
}

// Preamble, transport padding, repeated fields, a quoted file name with an
// escaped quote, content that looks almost like a boundary (one dash after it
// is no close delimiter), an empty file, an epilogue.
const std::string kBody =
    "preamble --XyZ-b0undary not at a line start\r\n"
    "--XyZ-b0undary \t\r\n"
    "Content-Disposition: form-data; name=\"path\"\r\n\r\n"
    "Proj/sub\r\n"
    "--XyZ-b0undary\r\n"
    "Content-Disposition: form-data; name=\"files\"; filename=\"a \\\"q\\\".txt\"\r\n"
    "Content-Type: text/plain\r\n\r\n"
    "line1\r\n--XyZ-b0undaryX not a boundary\r\n--XyZ-b0undary-x one dash\r\n--XyZ-b0und\r\n-\r\n--\r\n"
    "\r\n--XyZ-b0undary\r\n"
    "content-disposition: form-data; name=files; filename=empty.bin\r\n\r\n"
    "\r\n--XyZ-b0undary\r\n"
    "Content-Disposition: form-data; name=\"path\"\r\n\r\n"
    "second\r\n"
    "--XyZ-b0undary--\r\n"
    "epilogue\r\n--XyZ-b0undary\r\n";
// The 86 bytes of the first file are its lines of 7, 32, 27, 13, 3 and 4 bytes, line breaks
// included. The line break just before the real delimiter is left out, which is also why the
// second file has size 0. Values come first here because Describe prints them first, although the
// second "path" follows both files in the body.
const std::string kBodyWant =
    "value path=Proj/sub\n"
    "value path=second\n"
    "file files a \"q\".txt [text/plain] 86 line1\r\n--XyZ-b0undaryX not a boundary\r\n--XyZ-b0undary-x one dash\r\n"
    "--XyZ-b0und\r\n-\r\n--\r\n\n"
    "file files empty.bin [] 0 \n";

TEST(MultipartParser, SameFormAtEveryChunkSizeAndSplitPoint) {
  TempDir dir;
  http::FormLimits inMemory;
  http::FormLimits spilling;
  // Four bytes are less than the 86 of the first file, so that part has to spill, while the
  // default limits keep it in memory.
  spilling.maxMemory = 4;
  spilling.tempDir = dir.str();
  for (const auto* limits : {&inMemory, &spilling}) {
    SCOPED_TRACE(limits == &spilling ? "spilling" : "in memory");
    // Using k both as chunk size and as split point puts a cut at each offset of the body, so
    // delimiters, header lines and near-boundaries are all broken across two feeds somewhere. The
    // parser must hold back a possible delimiter until later bytes decide it.
    for (size_t k = 1; k <= kBody.size(); ++k) {
      SCOPED_TRACE("k=" + std::to_string(k));
      auto chunked = Parse(kBody, *limits, k);
      ASSERT_TRUE(chunked) << chunked.error().message;
      ASSERT_EQ(Describe(*chunked, {"files"}), kBodyWant);
      EXPECT_EQ(chunked->value("path"), "Proj/sub");
      EXPECT_EQ(chunked->files("files")[0].spilled(), limits == &spilling);

      http::MultipartParser p("XyZ-b0undary", *limits);
      ASSERT_TRUE(p.feed(std::string_view(kBody).substr(0, k)));
      // At k equal to the body size this feeds an empty view, which must be accepted without
      // changing the result.
      ASSERT_TRUE(p.feed(std::string_view(kBody).substr(k)));
      auto split = p.finish();
      ASSERT_TRUE(split) << split.error().message;
      ASSERT_EQ(Describe(*split, {"files"}), kBodyWant);
    }
  }
  // Both forms are local to the inner loop, so their files must be gone by now.
  EXPECT_TRUE(Entries(dir).empty());
}

TEST(MultipartParser, ContentDisposition) {
  struct Case {
    const char* name;
    const char* headers;
    const char* wantValue;  // the value of field "f", or nullptr
    const char* wantFile;   // the file name of field "f", or nullptr
  };
  // In a quoted string a backslash escapes a quote or another backslash, but before other letters
  // it stays, so "C:\dir\a.txt" survives unchanged. filename* wins over filename, and its
  // %E2%82%AC becomes the three UTF-8 bytes E2 82 AC. Folder parts are passed on as sent, so the
  // file name is raw client input for whoever uses it.
  const Case cases[] = {
      {"plain value", "Content-Disposition: form-data; name=\"f\"", "body", nullptr},
      {"token name, no quotes", "Content-Disposition: form-data; name=f", "body", nullptr},
      {"escaped quote and backslash", R"(Content-Disposition: form-data; name="f"; filename="a\"b\\c.txt")", nullptr, "a\"b\\c.txt"},
      {"raw windows path keeps backslashes", R"(Content-Disposition: form-data; name="f"; filename="C:\dir\a.txt")", nullptr, "C:\\dir\\a.txt"},
      {"folders kept as sent", "Content-Disposition: form-data; name=\"f\"; filename=\"../x/y.txt\"", nullptr, "../x/y.txt"},
      {"filename* preferred", "Content-Disposition: form-data; name=\"f\"; filename=\"e.txt\"; filename*=UTF-8''%E2%82%AC.txt", nullptr, "\xE2\x82\xAC.txt"},
      {"empty filename is a value", "Content-Disposition: form-data; name=\"f\"; filename=\"\"", "body", nullptr},
      {"case of names and type", "CONTENT-DISPOSITION: Form-Data; NAME=\"f\"", "body", nullptr},
      {"folded header", "Content-Disposition: form-data;\r\n name=\"f\"; filename=\"x\"", nullptr, "x"},
      {"not form-data: skipped", "Content-Disposition: attachment; name=\"f\"", nullptr, nullptr},
      {"no name: skipped", "Content-Disposition: form-data; filename=\"x\"", nullptr, nullptr},
      {"no disposition: skipped", "Content-Type: text/plain", nullptr, nullptr},
      {"unparsable: skipped", "Content-Disposition: form-data; name=\"f", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The body stops right after the closing dashes: no line break is needed there for the parse
    // to succeed.
    std::string body = "--XyZ-b0undary\r\n" + std::string(c.headers) + "\r\n\r\nbody\r\n--XyZ-b0undary--";
    auto f = Parse(body, {});
    // A part with an unusable disposition is skipped and does not fail the body, so the parse must
    // succeed in the skipped cases too.
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(f->value("f"), c.wantValue ? c.wantValue : "");
    // A field without files yields an empty list, so values and skipped parts can go through the
    // same check.
    const auto& files = f->files("f");
    if (c.wantFile) {
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(files[0].filename, c.wantFile);
      EXPECT_EQ(files[0].readAll().value_or("?"), "body");
    } else {
      EXPECT_TRUE(files.empty());
    }
  }
}

TEST(MultipartParser, MalformedBodiesFailAndLeaveNoTempFiles) {
  struct Case {
    const char* name;
    std::string body;
    const char* wantError;
  };
  const std::string open = "--XyZ-b0undary\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a\"\r\n\r\n";
  // Cases that start with this have 200 file bytes stored before the error turns up, so there is
  // something to clean up. The other cases fail before any file content.
  const std::string file = open + std::string(200, 'x');
  const Case cases[] = {
      {"missing closing boundary", file + "\r\n", "multipart: unexpected end of body"},
      {"closing boundary without its dashes", file + "\r\n--XyZ-b0undary\r\n", "multipart: unexpected end of body"},
      {"empty body", "", "multipart: unexpected end of body"},
      {"only a preamble", "hello\r\n--XyZ-b0undar", "multipart: unexpected end of body"},
      {"truncated headers", "--XyZ-b0undary\r\nContent-Disposition: form-da", "multipart: unexpected end of body"},
      {"header line without colon", file + "\r\n--XyZ-b0undary\r\nbogus\r\n\r\nx\r\n--XyZ-b0undary--", "multipart: malformed MIME header line"},
      {"headers too large", file + "\r\n--XyZ-b0undary\r\nX-Long: " + std::string(300, 'h') + "\r\n\r\n", "multipart: part headers too large"},
      {"junk after boundary", file + "\r\n--XyZ-b0undary junk\r\n", "multipart: malformed boundary line"},
      {"endless padding", file + "\r\n--XyZ-b0undary" + std::string(400, ' '), "multipart: malformed boundary line"},
      {"values too large", file + "\r\n--XyZ-b0undary\r\nContent-Disposition: form-data; name=v\r\n\r\n" + std::string(600, 'v'),
       "multipart: message too large"},
  };
  TempDir dir;
  http::FormLimits limits;
  limits.maxMemory = 0;  // every file byte goes to disk, so failures must clean up
  limits.maxHeaderBytes = 256;
  limits.maxValueBytes = 512;
  limits.tempDir = dir.str();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Chunks of 7 bytes cut the 14-byte delimiter, so an error must come out the same whether the
    // input arrives whole or in pieces. Parse passes on errors from feed() and finish() alike, so
    // the test does not depend on which of them reports it.
    for (size_t chunk : {size_t{0}, size_t{7}}) {
      auto f = Parse(c.body, limits, chunk);
      ASSERT_FALSE(f) << Describe(*f, {"files"});
      EXPECT_EQ(f.error().message, c.wantError);
      // Parse destroyed its parser when it returned, and f holds only the error, so nothing is
      // left that may still own a file.
      EXPECT_TRUE(Entries(dir).empty());
    }
  }
}

// Every limit lets a body exactly at its bound through and refuses one byte more.
TEST(MultipartParser, LimitsHoldUpToTheirBound) {
  TempDir dir;
  const std::string delim = "--XyZ-b0undary";
  const std::string close = "\r\n" + delim + "--\r\n";
  const std::string disposition = "Content-Disposition: form-data; name=\"v\"\r\n";
  // A value part of `n` bytes.
  auto value = [&](size_t n) { return delim + "\r\n" + disposition + "\r\n" + std::string(n, 'v') + close; };
  // A value part whose header block, blank line included, is `n` bytes.
  auto headers = [&](size_t n) {
    const std::string pad = "X-Pad: ";
    // The 4 stands for the line break ending the pad line plus the blank line. For n = 256 the
    // disposition takes 42 bytes and the pad name 7, which leaves 203 letters: 42 + 7 + 203 + 4 =
    // 256. A smaller n than 53 would wrap around, as the sizes are unsigned.
    return delim + "\r\n" + disposition + pad + std::string(n - disposition.size() - pad.size() - 4, 'h') +
           "\r\n\r\nx" + close;
  };
  // Two value parts, the second delimiter followed by `n` blanks.
  auto padded = [&](size_t n) {
    return delim + "\r\n" + disposition + "\r\nx\r\n" + delim + std::string(n, ' ') + "\r\n" + disposition + "\r\ny" + close;
  };
  // A file part of `n` bytes.
  auto file = [&](size_t n) {
    return delim + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n" + std::string(n, 'f') + close;
  };
  // The value budget counts a part's header lines (not the blank line) and its content.
  const uint64_t valueBudget = disposition.size() + 100;
  // This helper and the two after it change one limit and leave the others at their defaults, so a
  // refusal can be traced to the limit under test.
  auto headerBytes = [](size_t n) {
    http::FormLimits l;
    l.maxHeaderBytes = n;
    return l;
  };
  auto valueBytes = [](uint64_t n) {
    http::FormLimits l;
    l.maxValueBytes = n;
    return l;
  };
  auto memory = [](uint64_t n) {
    http::FormLimits l;
    l.maxMemory = n;
    return l;
  };
  struct Case {
    const char* name;
    http::FormLimits limits;
    std::string body;
    // Passing maxMemory is not an error, unlike the other bounds: the part moves to disk and the
    // parse still succeeds.
    std::string want;  // "parsed", "parsed, spilled", or the error
  };
  const Case cases[] = {
      {"header block at the limit", headerBytes(256), headers(256), "parsed"},
      {"header block one byte over", headerBytes(256), headers(257), "multipart: part headers too large"},
      {"values at the budget", valueBytes(valueBudget), value(100), "parsed"},
      {"values one byte over", valueBytes(valueBudget), value(101), "multipart: message too large"},
      {"file at the memory budget", memory(100), file(100), "parsed"},
      {"file one byte over the memory budget", memory(100), file(101), "parsed, spilled"},
      {"256 blanks after a delimiter", {}, padded(256), "parsed"},
      {"257 blanks after a delimiter", {}, padded(257), "multipart: malformed boundary line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::FormLimits limits = c.limits;
    // The table is const and sets no directory, so the limits are copied and pointed at the
    // TempDir here. Otherwise the spilled case would write outside the directory checked at the
    // end.
    limits.tempDir = dir.str();
    for (size_t chunk : {size_t{0}, size_t{7}}) {
      SCOPED_TRACE(chunk);
      auto f = Parse(c.body, limits, chunk);
      std::string got;
      if (!f) {
        got = f.error().message;
      } else {
        const auto& files = f->files("f");
        // The value cases have no field "f", so the list is empty and must be tested before its
        // first element is touched.
        got = !files.empty() && files[0].spilled() ? "parsed, spilled" : "parsed";
      }
      EXPECT_EQ(got, c.want);
    }
  }
  EXPECT_TRUE(Entries(dir).empty());
}

class SpillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // small.txt takes 600 of the 1024 bytes. Neither big.bin nor the 600 bytes of after.txt fit in
    // the 424 that remain, so exactly two parts spill.
    limits.maxMemory = 1024;
    limits.tempDir = dir.str();
    limits.maxUnnamedSpills = 0;  // named temp files, which the tests below can see
    body = CurlBody(boundary, {{"path", "", "P", ""},
                               {"files", "small.txt", std::string(600, 's'), "text/plain"},
                               {"files", "big.bin", big, "application/octet-stream"},
                               {"files", "after.txt", std::string(600, 'a'), ""}});
  }
  TempDir dir;
  http::FormLimits limits;
  std::string boundary = "------------------------d74496d66958873e";
  // Random bytes with near-boundaries inside, so that holding back is exercised.
  std::string big = RandomBytes(150000, 7) + "\r\n--" + boundary.substr(0, 30) + RandomBytes(150000, 8) + "\r\n--" + boundary + "x";
  std::string body;
};

TEST_F(SpillTest, FilesPastTheMemoryBudgetGoToPrivateTempFilesRemovedWithTheForm) {
  {
    // The form lives only in this block, so the check after it sees the directory once the form is
    // destroyed.
    auto f = Parse(body, limits, 64 * 1024, boundary);
    ASSERT_TRUE(f) << f.error().message;
    const auto& files = f->files("files");
    ASSERT_EQ(files.size(), 3u);
    // The budget of 1 KiB holds the first small file; the rest does not fit.
    EXPECT_FALSE(files[0].spilled());
    EXPECT_TRUE(files[1].spilled());
    EXPECT_TRUE(files[2].spilled());
    EXPECT_EQ(Entries(dir).size(), 2u);

    const auto& b = files[1];
    EXPECT_EQ(b.size, big.size());
    EXPECT_EQ(b.contentType, "application/octet-stream");
    EXPECT_EQ(std::filesystem::path(b.tempPath()).parent_path(), dir.path());
    if (!platform::kWindows) {  // where permission bits are kept
      EXPECT_EQ(std::filesystem::status(b.tempPath()).permissions(),
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    // A plain comparison keeps some 300 KB of random bytes out of the failure message, which
    // EXPECT_EQ would print.
    EXPECT_TRUE(b.readAll().value_or("") == big);

    // Part 0 is in memory and part 1 on disk, so copyTo is checked for both kinds of storage.
    for (size_t i : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(i);
      std::string dest = (dir.path() / ("copy" + std::to_string(i))).string();
      auto out = platform::OpenAppend(dest, 0644);
      ASSERT_TRUE(out) << out.error().text();
      ASSERT_TRUE(platform::WriteAll(out->handle(), "head:", dest));  // copies go to the file's position
      // The result is kept and checked only after out has been replaced by an empty File, so the
      // handle is given up before the copy is read back and removed.
      auto r = files[i].copyTo(out->handle());
      *out = platform::File();
      ASSERT_TRUE(r) << r.error().text();
      std::string want = "head:" + (i == 0 ? std::string(600, 's') : big);
      EXPECT_TRUE(testsupport::ReadFile(dest) == want);
      // The copy sits in the same directory as the spilled files, so leaving it would break the
      // final check that nothing remains.
      std::filesystem::remove(dest);
    }
  }
  EXPECT_TRUE(Entries(dir).empty());
}

// Spilled parts live in files without a name, which a killed process cannot
// leave behind, up to a count of descriptors; the parts past it get named files.
TEST_F(SpillTest, UnnamedFilesUpToTheirCountThenNamedOnes) {
  if (platform::kWindows) GTEST_SKIP() << "the system has no files without a name";
  // Replaces the 0 from SetUp. Descriptors are handed out in the order parts spill: big.bin gets
  // the single unnamed file and after.txt falls back to a named one.
  limits.maxUnnamedSpills = 1;
  {
    auto f = Parse(body, limits, 64 * 1024, boundary);
    ASSERT_TRUE(f) << f.error().message;
    const auto& files = f->files("files");
    ASSERT_EQ(files.size(), 3u);
    ASSERT_TRUE(files[1].spilled());
    ASSERT_TRUE(files[2].spilled());
    EXPECT_EQ(files[1].tempPath(), "") << "the first spilled part has no name";
    EXPECT_NE(files[2].tempPath(), "") << "past the count: a named file";
    // Only after.txt shows up in the directory, as big.bin has no entry there.
    EXPECT_EQ(Entries(dir).size(), 1u);
    EXPECT_TRUE(files[1].readAll().value_or("") == big);
    EXPECT_EQ(files[2].readAll().value_or(""), std::string(600, 'a'));
    const std::string dest = (dir.path() / "copy").string();
    auto out = platform::OpenAppend(dest, 0644);
    ASSERT_TRUE(out) << out.error().text();
    // readAll has already gone through this part, so a complete copy also shows that reading does
    // not use the content up.
    auto r = files[1].copyTo(out->handle());
    *out = platform::File();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(testsupport::ReadFile(dest) == big);
    std::filesystem::remove(dest);
  }
  EXPECT_TRUE(Entries(dir).empty());
}

TEST_F(SpillTest, ParseAbandonedMidwayRemovesTempFiles) {
  // big.bin makes up nearly the whole body, so the middle falls inside it: one part has spilled
  // and is still open.
  const std::string_view half = std::string_view(body).substr(0, body.size() / 2);
  {  // fails at the end of the body
    http::MultipartParser p(boundary, limits);
    ASSERT_TRUE(p.feed(half));
    EXPECT_EQ(Entries(dir).size(), 1u);
    EXPECT_FALSE(p.finish());
    // The parser is still in scope, so it is the failed finish() that must remove the file, not
    // the destructor.
    EXPECT_TRUE(Entries(dir).empty());
  }
  {  // dropped, as when the client goes away
    http::MultipartParser p(boundary, limits);
    ASSERT_TRUE(p.feed(half));
    EXPECT_EQ(Entries(dir).size(), 1u);
  }
  // finish() was not called on the second parser, so here the destructor has to do the cleaning.
  EXPECT_TRUE(Entries(dir).empty());
}

// A real server whose only handler reads the form and reports what it saw.
class ReadFormServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    limits.maxMemory = 1024;
    limits.tempDir = dir.str();
    limits.maxUnnamedSpills = 0;  // named temp files, whose removal the tests can see
    server = testsupport::StartLoopbackServer(
        [this](http::Context& ctx) -> asio::awaitable<void> {
          auto form = co_await http::ReadForm(ctx, limits);
          if (!form) {
            // Counts only failed reads, and does so before sending, because the client may already
            // be gone and the send might not complete. ReadForm has returned by then, so a test
            // that sees the count may check the directory.
            finished.fetch_add(1);
            std::string msg = "error: " + form.error().message;
            co_await ctx.send(400, "text/plain", msg);
            co_return;
          }
          std::string out = "kind=" + std::to_string(static_cast<int>(form->kind)) + " path=" + form->value("path") + "\n";
          for (const auto& p : form->files("files")) {
            auto data = p.readAll();
            // A hash keeps megabytes of binary content out of the reply. std::hash is only bound
            // to agree within one run of a program, which is enough here because server and test
            // share a process.
            out += p.filename + " " + std::to_string(p.size) + (p.spilled() ? " disk " : " mem ") +
                   std::to_string(std::hash<std::string>{}(data.value_or(""))) + "\n";
          }
          co_await ctx.send(200, "text/plain", out);
        }, &port);
    ASSERT_TRUE(server);
  }
  void TearDown() override { (void)server->shutdown(std::chrono::seconds(2)); }

  TempDir dir;
  http::FormLimits limits;
  // Atomic because the handler increments it while the test thread polls it.
  std::atomic<int> finished{0};
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;
};

TEST_F(ReadFormServerTest, MultipartUploadReadWhole_Slow) {
  const std::string boundary = "------------------------d74496d66958873e";
  const std::string big = RandomBytes(3 << 20, 11);
  const std::string body = CurlBody(boundary, {{"path", "", "Proj/sub", ""},
                                               {"files", "a.txt", "hello", "text/plain"},
                                               {"files", "dir/big.bin", big, "application/octet-stream"}});
  // The query carries a different "path" on purpose: the reply must show the one from the body.
  auto r = testsupport::Request(port, "POST", "/upload?path=ignored",
                                {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u) << r->body;
  std::hash<std::string> h;
  // The 5 bytes of a.txt stay within the 1024-byte budget, while the 3 MiB file goes to disk.
  EXPECT_EQ(r->body, "kind=2 path=Proj/sub\n"
                     "a.txt 5 mem " + std::to_string(h("hello")) + "\n"
                     "dir/big.bin " + std::to_string(big.size()) + " disk " + std::to_string(h(big)) + "\n");
  EXPECT_TRUE(Entries(dir).empty());  // the form went away with the request
}

TEST_F(ReadFormServerTest, OtherBodies) {
  struct Case {
    const char* name;
    const char* target;
    const char* contentType;
    const char* body;
    unsigned wantStatus;
    const char* want;
  };
  // A content type that is no form is not an error: ReadForm succeeds with kind 0 and no values.
  // Only multipart bodies that cannot be parsed lead to 400 here. In the first row "P+1" decodes
  // to "P 1" and wins over the later "P2".
  const Case cases[] = {
      {"url-encoded, query ignored", "/x?path=q", "application/x-www-form-urlencoded", "a=1&path=P+1&path=P2", 200, "kind=1 path=P 1\n"},
      {"url-encoded without the field", "/x?path=q", "application/x-www-form-urlencoded; charset=utf-8", "a=1", 200, "kind=1 path=\n"},
      {"json is no form", "/x", "application/json", R"({"path":"p"})", 200, "kind=0 path=\n"},
      {"multipart without boundary", "/x", "multipart/form-data", "--b\r\n", 400, "error: no multipart boundary param in Content-Type"},
      {"multipart cut short", "/x", "multipart/form-data; boundary=b", "--b\r\n\r\nx", 400, "error: multipart: unexpected end of body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testsupport::Request(port, "POST", c.target, {{"Content-Type", c.contentType}}, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.wantStatus);
    EXPECT_EQ(r->body, c.want);
  }
}

TEST_F(ReadFormServerTest, ClientGoneMidUploadLeavesNoTempFile) {
  const std::string boundary = "b0undary";
  const std::string body = CurlBody(boundary, {{"files", "big.bin", RandomBytes(4 << 20, 3), ""}});
  const std::string half = body.substr(0, body.size() / 2);
  // Content-Length announces the whole body although only half is sent, so the server keeps
  // waiting for the rest until the connection closes.
  std::string head = "POST /upload HTTP/1.1\r\nHost: a\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  {
    asio::io_context ioc;
    asio::ip::tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(sock, asio::buffer(head));
    asio::write(sock, asio::buffer(half));
    // Wait (bounded) until the upload has reached the disk, then vanish.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Entries(dir).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The time limit may have ended the wait, so the file's presence is asserted here. Without it
    // the later emptiness check would prove nothing.
    ASSERT_EQ(Entries(dir).size(), 1u);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The socket closed at the end of the block, but the server notices that in its own time, so the
  // test waits for the handler to report the failed read before it looks at the directory.
  while (finished.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(finished.load(), 1);
  EXPECT_TRUE(Entries(dir).empty());
}

}  // namespace
