#include "http/forms.hpp"

#include "http/uri.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

namespace http {

namespace {

constexpr std::string_view kValuesTooLarge = "multipart: message too large";
constexpr std::string_view kTempPrefix = "syncsrv-upload-";
// Blanks allowed after a boundary before its CRLF; bounds what is held back.
constexpr size_t kMaxPadding = 256;
// Body bytes handed to the parser at once while it writes to disk.
constexpr size_t kFeedBytes = 1u << 20;

// Spilled bytes handed to the disk in steps of this size.
constexpr uint64_t kWritebackStep = 8u << 20;

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool equalsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// RFC 2045 tspecials: what a bare token may not contain.
bool isTSpecial(char c) { return c != '\0' && std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr; }
bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f && !isTSpecial(c);
}

// A Content-Type or Content-Disposition value: the lower-case type and its
// parameters (lower-case names, first of duplicates kept).
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;

  const std::string* param(std::string_view name) const {
    for (const auto& [k, v] : params)
      if (k == name) return &v;
    return nullptr;
  }
};

// A quoted-string starting at s[0] == '"'; returns the value and the rest after
// the closing quote. A backslash escapes only a tspecial: clients that send raw
// Windows paths ("C:\dir\a.txt") keep their backslashes.
std::optional<std::pair<std::string, std::string_view>> consumeQuoted(std::string_view s) {
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return std::pair{std::move(out), s.substr(i + 1)};
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      out.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;
}

std::optional<MediaType> parseMediaType(std::string_view v) {
  MediaType mt;
  size_t semi = v.find(';');
  mt.type = asciiLower(trimBlanks(v.substr(0, semi)));
  if (mt.type.empty()) return std::nullopt;
  for (char c : mt.type)
    if (!isTokenChar(c) && c != '/') return std::nullopt;
  v = semi == std::string_view::npos ? std::string_view{} : v.substr(semi);
  for (;;) {
    v = trimBlanks(v);
    if (v.empty()) return mt;
    if (v.front() != ';') return std::nullopt;
    v = trimBlanks(v.substr(1));
    if (v.empty()) return mt;  // a trailing ';' is common and harmless
    size_t k = 0;
    while (k < v.size() && isTokenChar(v[k])) ++k;
    if (k == 0) return std::nullopt;
    std::string key = asciiLower(v.substr(0, k));
    v = trimBlanks(v.substr(k));
    if (v.empty() || v.front() != '=') return std::nullopt;
    v = trimBlanks(v.substr(1));
    std::string value;
    if (!v.empty() && v.front() == '"') {
      auto q = consumeQuoted(v);
      if (!q) return std::nullopt;
      value = std::move(q->first);
      v = q->second;
    } else {
      size_t n = 0;
      while (n < v.size() && isTokenChar(v[n])) ++n;
      if (n == 0) return std::nullopt;
      value = std::string(v.substr(0, n));
      v = v.substr(n);
    }
    if (!mt.param(key)) mt.params.emplace_back(std::move(key), std::move(value));
  }
}

// RFC 5987 ext-value "charset'lang'pct-encoded"; only UTF-8 and ASCII are understood.
std::optional<std::string> decodeExtValue(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = asciiLower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return PercentDecode(v.substr(q2 + 1));
}

// RFC 2046 bchars: 1 to 70 of them, not ending in a blank.
bool validBoundary(std::string_view b) {
  if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
  for (char c : b) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::strchr("'()+_,-./:=? ", c) != nullptr;
    if (!ok || c == '\0') return false;
  }
  return true;
}

// Position of the first full match of `pat` in `d` at or after `from`, or of a
// prefix of `pat` that runs to the end of `d`; npos when neither exists.
size_t findOrPartial(std::string_view d, std::string_view pat, size_t from) {
  size_t i = from;
  while (i < d.size()) {
    const void* p = std::memchr(d.data() + i, pat.front(), d.size() - i);
    if (!p) return std::string_view::npos;
    i = static_cast<size_t>(static_cast<const char*>(p) - d.data());
    size_t n = std::min(pat.size(), d.size() - i);
    if (std::memcmp(d.data() + i, pat.data(), n) == 0) return i;
    ++i;
  }
  return std::string_view::npos;
}

FormError errorWith(std::string_view what, const platform::PathError& e) {
  std::string msg(what);
  msg += ": ";
  msg += e.text();
  return FormError{std::move(msg)};
}

}  // namespace

// ---- FilePart and Form ----

std::expected<void, platform::PathError> FilePart::copyTo(platform::FileHandle destFd, std::string_view destName) const {
  if (!spilled()) return platform::WriteAll(destFd, data_, destName);
  if (file_.path().empty()) return platform::CopyFileData(file_.handle(), 0, destFd, size, destName);
  auto src = platform::OpenRead(file_.path());
  if (!src) return std::unexpected(std::move(src.error()));
  return platform::CopyFileData(src->handle(), 0, destFd, size, destName);
}

std::expected<void, platform::PathError> FilePart::moveTo(const platform::Root& root, std::string_view rel,
                                                           const platform::Root::ReplaceOptions& names) const {
  if (!spilled()) return std::unexpected(platform::MakePathError("rename", rel, EINVAL));
  if (file_.path().empty()) {
    auto linked = root.linkIn(file_.handle(), rel, names);
    if (linked) file_.disown();
    return linked;
  }
  file_.close();
  auto moved = root.moveIn(file_.path(), rel, names.mode);
  if (moved) file_.disown();
  return moved;
}

std::expected<std::string, platform::PathError> FilePart::readAll() const {
  if (!spilled()) return data_;
  std::optional<platform::File> opened;
  if (!file_.path().empty()) {
    auto src = platform::OpenRead(file_.path());
    if (!src) return std::unexpected(std::move(src.error()));
    opened = std::move(*src);
  }
  const platform::FileHandle fd = opened ? opened->handle() : file_.handle();
  std::string out(size, '\0');
  auto n = platform::PRead(fd, std::span<char>(out.data(), out.size()), 0, file_.path());
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n != size) return std::unexpected(platform::MakePathError("read", file_.path(), EIO));
  return out;
}

std::string Form::value(std::string_view name) const {
  for (const auto& [k, v] : values)
    if (k == name) return v;
  return {};
}

const std::vector<FilePart>& Form::files(std::string_view name) const {
  static const std::vector<FilePart> kNone;
  auto it = files_.find(name);
  return it == files_.end() ? kNone : it->second;
}

void Form::addFile(std::string name, FilePart part) {
  auto it = files_.find(name);
  if (it == files_.end()) it = files_.emplace(std::move(name), std::vector<FilePart>{}).first;
  it->second.push_back(std::move(part));
}

Form ParseURLEncoded(std::string_view body) {
  Form f;
  f.kind = FormKind::URLEncoded;
  f.values = ParseQuery(body).items;
  return f;
}

std::expected<std::string, FormError> MultipartBoundary(std::string_view contentType) {
  auto mt = parseMediaType(contentType);
  if (!mt || mt->type != "multipart/form-data")
    return std::unexpected(FormError{"request Content-Type isn't multipart/form-data"});
  const std::string* b = mt->param("boundary");
  if (!b) return std::unexpected(FormError{"no multipart boundary param in Content-Type"});
  if (!validBoundary(*b)) return std::unexpected(FormError{"multipart: invalid boundary"});
  return *b;
}

// ---- MultipartParser ----

struct MultipartParser::Delimiter {
  enum Kind { None, Partial, Part, Close, Malformed } kind = None;
  size_t at = 0;   // where the CRLF before the dashes starts
  size_t end = 0;  // just past the delimiter (its CRLF, or the closing "--")
};

MultipartParser::MultipartParser(std::string_view boundary, FormLimits limits)
    : delimiter_("\r\n--" + std::string(boundary)),
      limits_(std::move(limits)),
      // The first delimiter may open the body without a CRLF: pretend one came before.
      carry_("\r\n"),
      memoryLeft_(limits_.maxMemory),
      valuesLeft_(limits_.maxValueBytes) {}

FormError MultipartParser::fail(FormError e) {
  state_ = State::Failed;
  error_ = e;
  form_ = Form{};  // removes the temp files of finished parts
  file_ = FilePart{};
  value_.clear();
  return e;
}

// Classifies the next CRLF "--" boundary at or after `from`: a part delimiter
// (blanks allowed before its CRLF, RFC 2046 transport padding), the closing
// delimiter, an incomplete one at the end of `d`, or a boundary line with junk.
// A boundary followed by anything else is ordinary content.
MultipartParser::Delimiter MultipartParser::findDelimiter(std::string_view d, size_t from) const {
  size_t i = from;
  for (;;) {
    size_t c = findOrPartial(d, delimiter_, i);
    if (c == std::string_view::npos) return {Delimiter::None};
    size_t j = c + delimiter_.size();
    if (j >= d.size()) return {Delimiter::Partial, c};
    if (d[j] == '-') {
      if (j + 1 == d.size()) return {Delimiter::Partial, c};
      if (d[j + 1] == '-') return {Delimiter::Close, c, j + 2};
    } else if (isBlank(d[j]) || d[j] == '\r') {
      size_t k = j;
      while (k < d.size() && isBlank(d[k])) ++k;
      if (k - j > kMaxPadding) return {Delimiter::Malformed, c};
      if (k == d.size() || (d[k] == '\r' && k + 1 == d.size())) return {Delimiter::Partial, c};
      if (d[k] == '\r' && d[k + 1] == '\n') return {Delimiter::Part, c, k + 2};
      return {Delimiter::Malformed, c};
    }
    i = c + 1;
  }
}

std::expected<size_t, FormError> MultipartParser::process(std::string_view d) {
  size_t pos = 0;
  while (pos < d.size()) {
    switch (state_) {
      case State::Preamble: {
        Delimiter f = findDelimiter(d, pos);
        while (f.kind == Delimiter::Malformed) f = findDelimiter(d, f.at + 1);
        if (f.kind == Delimiter::None) return d.size();
        if (f.kind == Delimiter::Partial) return f.at;
        state_ = f.kind == Delimiter::Close ? State::Done : State::Headers;
        pos = f.end;
        break;
      }
      case State::Headers: {
        std::string_view rest = d.substr(pos);
        std::string_view block;
        size_t used = 2;
        if (!rest.starts_with("\r\n")) {
          size_t h = rest.substr(0, limits_.maxHeaderBytes + 4).find("\r\n\r\n");
          if (h == std::string_view::npos || h + 4 > limits_.maxHeaderBytes) {
            if (rest.size() >= limits_.maxHeaderBytes) return std::unexpected(fail({"multipart: part headers too large"}));
            return pos;
          }
          block = rest.substr(0, h + 2);
          used = h + 4;
        }
        if (auto r = startPart(block); !r) return std::unexpected(r.error());
        pos += used;
        state_ = State::Body;
        break;
      }
      case State::Body: {
        Delimiter f = findDelimiter(d, pos);
        if (f.kind == Delimiter::Malformed) return std::unexpected(fail({"multipart: malformed boundary line"}));
        size_t stop = f.kind == Delimiter::None ? d.size() : f.at;
        if (auto r = content(d.substr(pos, stop - pos)); !r) return std::unexpected(r.error());
        if (f.kind == Delimiter::None || f.kind == Delimiter::Partial) return stop;
        if (auto r = endPart(); !r) return std::unexpected(r.error());
        state_ = f.kind == Delimiter::Close ? State::Done : State::Headers;
        pos = f.end;
        break;
      }
      case State::Done:  // the epilogue is ignored
        return d.size();
      case State::Failed:
        return std::unexpected(error_);
    }
  }
  return pos;
}

std::expected<void, FormError> MultipartParser::startPart(std::string_view block) {
  // Headers count against the value budget, so that countless empty parts cannot exhaust memory.
  if (block.size() > valuesLeft_) return std::unexpected(fail({std::string(kValuesTooLarge)}));
  valuesLeft_ -= block.size();

  std::optional<std::string> disposition;
  std::string contentType;
  std::string* last = nullptr;  // the header a folded line continues
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    if (isBlank(line.front())) {  // obsolete line folding (RFC 5322)
      if (last) {
        last->push_back(' ');
        last->append(trimBlanks(line));
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return std::unexpected(fail({"multipart: malformed MIME header line"}));
    std::string_view name = trimBlanks(line.substr(0, colon));
    std::string_view value = trimBlanks(line.substr(colon + 1));
    last = nullptr;
    if (equalsLower(name, "content-disposition") && !disposition) {
      disposition = std::string(value);
      last = &*disposition;
    } else if (equalsLower(name, "content-type") && contentType.empty()) {
      contentType = std::string(value);
      last = &contentType;
    }
  }

  kind_ = PartKind::Skip;
  name_.clear();
  value_.clear();
  file_ = FilePart{};
  std::optional<MediaType> cd;
  if (disposition) cd = parseMediaType(*disposition);
  if (!cd || cd->type != "form-data") return {};  // not a form field: skipped
  const std::string* name = cd->param("name");
  if (!name || name->empty()) return {};
  name_ = *name;
  std::string filename;
  if (const std::string* ext = cd->param("filename*")) {
    if (auto decoded = decodeExtValue(*ext)) filename = std::move(*decoded);
  }
  if (filename.empty())
    if (const std::string* plain = cd->param("filename")) filename = *plain;
  if (filename.empty()) {
    kind_ = PartKind::Value;
    return {};
  }
  kind_ = PartKind::File;
  file_.filename = std::move(filename);
  file_.contentType = std::move(contentType);
  return {};
}

std::expected<void, FormError> MultipartParser::content(std::string_view bytes) {
  if (bytes.empty()) return {};
  switch (kind_) {
    case PartKind::Skip:
      return {};
    case PartKind::Value:
      if (bytes.size() > valuesLeft_) return std::unexpected(fail({std::string(kValuesTooLarge)}));
      valuesLeft_ -= bytes.size();
      value_.append(bytes);
      return {};
    case PartKind::File:
      break;
  }
  file_.size += bytes.size();
  if (!file_.spilled()) {
    if (file_.data_.size() + bytes.size() <= memoryLeft_) {
      file_.data_.append(bytes);
      return {};
    }
    // Past the memory budget the whole part moves to disk, so it is in one place.
    std::expected<platform::TempFile, platform::PathError> tmp = std::unexpected(platform::PathError{});
    if (unnamedSpills_ < limits_.maxUnnamedSpills) {
      tmp = platform::CreateUnnamedTempFile(limits_.tempDir);
      if (tmp) ++unnamedSpills_;
    }
    if (!tmp) tmp = platform::CreateTempFile(limits_.tempDir, kTempPrefix);
    if (!tmp) return std::unexpected(fail(errorWith("multipart: create temp file", tmp.error())));
    file_.file_ = std::move(*tmp);
    writebackFrom_ = 0;
    auto w = platform::WriteAll(file_.file_.handle(), file_.data_, file_.file_.path());
    std::string().swap(file_.data_);
    if (!w) return std::unexpected(fail(errorWith("multipart: write temp file", w.error())));
  }
  if (auto w = platform::WriteAll(file_.file_.handle(), bytes, file_.file_.path()); !w)
    return std::unexpected(fail(errorWith("multipart: write temp file", w.error())));
  // The part is synced before it is saved; the disk starts on it while the rest
  // of the body still arrives, so that the sync finds little left to do.
  if (file_.size - writebackFrom_ >= kWritebackStep) {
    platform::StartWriteback(file_.file_.handle(), writebackFrom_, file_.size - writebackFrom_);
    writebackFrom_ = file_.size;
  }
  return {};
}

std::expected<void, FormError> MultipartParser::endPart() {
  switch (kind_) {
    case PartKind::Skip:
      break;
    case PartKind::Value:
      form_.values.emplace_back(std::move(name_), std::move(value_));
      break;
    case PartKind::File:
      if (!file_.file_.path().empty()) {
        file_.file_.close();  // reopened for reading; many parts must not pin many descriptors
      } else {
        memoryLeft_ -= file_.data_.size();
      }
      form_.addFile(std::move(name_), std::move(file_));
      break;
  }
  kind_ = PartKind::Skip;
  name_.clear();
  value_.clear();
  file_ = FilePart{};
  return {};
}

std::expected<void, FormError> MultipartParser::feed(std::string_view chunk) {
  if (state_ == State::Failed) return std::unexpected(error_);
  if (carry_.empty()) {
    // The common case: parse the caller's buffer in place, keep only an undecided tail.
    auto used = process(chunk);
    if (!used) return std::unexpected(used.error());
    carry_.assign(chunk.substr(*used));
    return {};
  }
  carry_.append(chunk);
  auto used = process(carry_);
  if (!used) return std::unexpected(used.error());
  carry_.erase(0, *used);
  return {};
}

std::expected<Form, FormError> MultipartParser::finish() {
  if (state_ == State::Failed) return std::unexpected(error_);
  if (state_ != State::Done) return std::unexpected(fail({"multipart: unexpected end of body"}));
  carry_.clear();
  Form out = std::move(form_);
  form_ = Form{};
  out.kind = FormKind::Multipart;
  return out;
}

bool MultipartParser::mayWriteToDisk(size_t n) const {
  if (state_ == State::Done || state_ == State::Failed) return false;
  if (kind_ == PartKind::File && file_.spilled()) return true;
  uint64_t pending = kind_ == PartKind::File ? file_.data_.size() : 0;
  return memoryLeft_ < pending + carry_.size() + n;
}

// ---- ReadForm ----

namespace {

asio::awaitable<std::expected<Form, FormError>> readURLEncoded(Context& ctx, uint64_t limit) {
  auto body = co_await ctx.readBody(limit);
  if (!body) {
    if (body.error() == boost::beast::http::error::body_limit) co_return std::unexpected(FormError{"http: POST too large", true});
    co_return std::unexpected(FormError{"read body: " + body.error().message()});
  }
  co_return ParseURLEncoded(*body);
}

// Feeds the body to a multipart parser. The parser lives in this frame: a client
// that disconnects ends the coroutine, and the parser takes its temp files along.
asio::awaitable<std::expected<Form, FormError>> readMultipart(Context& ctx, std::string_view boundary, const FormLimits& limits) {
  MultipartParser parser(boundary, limits);
  std::vector<char> buf(kFeedBytes);
  size_t fill = 0;
  for (;;) {
    auto n = co_await ctx.body().readSome(std::span<char>(buf.data() + fill, buf.size() - fill));
    if (!n) co_return std::unexpected(FormError{"multipart: read body: " + n.error().message()});
    fill += *n;
    const bool end = *n == 0;
    // Writes to disk run on the worker pool; gather a full buffer first so that
    // each hop writes a lot. Memory-only parsing stays on this thread.
    const bool toDisk = parser.mayWriteToDisk(buf.size());
    if (!end && toDisk && fill < buf.size()) continue;
    if (fill > 0) {
      const std::string_view chunk(buf.data(), fill);
      fill = 0;
      if (toDisk) {
        auto fed = co_await ctx.runBlocking([&parser, chunk] { return parser.feed(chunk); });
        if (!fed) co_return std::unexpected(fed.error());
      } else {
        auto fed = parser.feed(chunk);
        if (!fed) co_return std::unexpected(fed.error());
      }
    }
    if (end) break;
  }
  co_return parser.finish();
}

}  // namespace

asio::awaitable<std::expected<Form, FormError>> ReadForm(Context& ctx, const FormLimits& limits) {
  const std::string contentType = ctx.req.header("Content-Type");
  const std::string type = asciiLower(trimBlanks(std::string_view(contentType).substr(0, contentType.find(';'))));
  if (type == "application/x-www-form-urlencoded") {
    auto form = co_await readURLEncoded(ctx, ctx.bodyLimits().form);
    co_return form;
  }
  if (type != "multipart/form-data") co_return Form{};
  auto boundary = MultipartBoundary(contentType);
  if (!boundary) co_return std::unexpected(boundary.error());
  auto form = co_await readMultipart(ctx, *boundary, limits);
  co_return form;
}

}  // namespace http
