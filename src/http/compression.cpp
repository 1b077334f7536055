#include "http/compression.hpp"

#include <boost/beast/http/field.hpp>

#include <zlib.h>

namespace http {

namespace bhttp = boost::beast::http;

std::vector<std::string> DefaultGzipExcludedExtensions() {
  return {".png", ".jpg", ".jpeg", ".gif", ".webp", ".zip", ".7z", ".rar", ".gz", ".xz", ".br",
          ".mp3", ".ogg", ".wav", ".flac", ".mp4", ".mkv", ".avi", ".dds", ".kn5", ".bank"};
}

std::string_view PathExtension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

bool ShouldCompress(const Request& req, const GzipOptions& options) {
  if (req.header("Accept-Encoding").find("gzip") == std::string::npos) return false;
  if (req.header("Connection").find("Upgrade") != std::string::npos) return false;
  std::string_view ext = PathExtension(req.path);
  for (const auto& e : options.excludedExtensions)
    if (ext == e) return false;
  for (const auto& p : options.excludedPathPrefixes)
    if (std::string_view(req.path).starts_with(p)) return false;
  return true;
}

namespace {

// Compresses everything written through it into the writer below. Content-Length
// is dropped on every write: the compressed size is not known up front.
class GzipWriter final : public ResponseWriter {
 public:
  explicit GzipWriter(ResponseWriter& inner) : inner_(inner) {
    // 16 + 15: gzip wrapper around a full-size deflate window.
    deflateInit2(&zs_, 1, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  }
  ~GzipWriter() override { deflateEnd(&zs_); }

  Fields& header() override { return inner_.header(); }
  void writeHeader(unsigned status) override {
    inner_.header().erase(bhttp::field::content_length);
    inner_.writeHeader(status);
  }
  unsigned status() const override { return inner_.status(); }
  bool written() const override { return wrote_ || inner_.written(); }

  asio::awaitable<error_code> write(std::string_view data) override {
    // A handler that took Content-Encoding back off (a plain-text error, say)
    // gets its bytes through as they are: compressing them would make the body
    // unreadable for a client that no longer sees the encoding announced.
    if (!wrote_ && !passThrough_ && inner_.header().find(bhttp::field::content_encoding) == inner_.header().end())
      passThrough_ = true;
    if (passThrough_) co_return co_await inner_.write(data);
    inner_.header().erase(bhttp::field::content_length);
    if (data.empty()) co_return error_code{};
    wrote_ = true;
    deflateSome(data, Z_NO_FLUSH);
    if (out_.size() >= 32 * 1024) {
      auto ec = co_await inner_.write(out_);
      out_.clear();
      co_return ec;
    }
    co_return error_code{};
  }

  asio::awaitable<error_code> sendFile(platform::FileHandle fd, uint64_t offset, uint64_t length) override {
    if (!wrote_ && inner_.header().find(bhttp::field::content_encoding) == inner_.header().end()) passThrough_ = true;
    if (passThrough_) co_return co_await inner_.sendFile(fd, offset, length);
    co_return co_await ResponseWriter::sendFile(fd, offset, length);
  }

  // Completes the stream; sends nothing when nothing was written.
  asio::awaitable<error_code> close() {
    if (!wrote_) co_return error_code{};
    deflateSome({}, Z_FINISH);
    auto ec = co_await inner_.write(out_);
    out_.clear();
    if (!ec) ec = co_await inner_.flush();
    co_return ec;
  }

  asio::awaitable<error_code> flush() override {
    if (passThrough_ || !wrote_) co_return co_await inner_.flush();
    deflateSome({}, Z_SYNC_FLUSH);
    auto ec = co_await inner_.write(out_);
    out_.clear();
    if (!ec) ec = co_await inner_.flush();
    co_return ec;
  }

  asio::awaitable<error_code> finish() override { co_return co_await close(); }

 private:
  void deflateSome(std::string_view in, int flush) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    char buf[16 * 1024];
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = sizeof buf;
      deflate(&zs_, flush);
      out_.append(buf, sizeof buf - zs_.avail_out);
    } while (zs_.avail_out == 0 || (zs_.avail_in > 0));
  }

  ResponseWriter& inner_;
  z_stream zs_{};
  std::string out_;
  bool wrote_ = false;
  bool passThrough_ = false;
};

}  // namespace

void SetGzipAnswerFields(const Request& req, Fields& h) {
  h.set(bhttp::field::content_encoding, "gzip");
  h.insert(bhttp::field::vary, "Accept-Encoding");
  // A request-side ETag is echoed as a weak tag, since the compressed bytes
  // differ from the identity representation; handlers may replace it.
  std::string etag = req.header("ETag");
  if (!etag.empty() && !etag.starts_with("W/")) h.set(bhttp::field::etag, "W/" + etag);
}

Handler Gzip(GzipOptions options) {
  return [options = std::move(options)](Context& ctx) -> asio::awaitable<void> {
    if (!ShouldCompress(ctx.req, options)) {
      co_await ctx.next();
      co_return;
    }
    SetGzipAnswerFields(ctx.req, ctx.writer->header());

    ResponseWriter* inner = ctx.writer;
    GzipWriter gz(*inner);
    ctx.writer = &gz;
    try {
      co_await ctx.next();
    } catch (...) {
      ctx.writer = inner;
      throw;
    }
    ctx.writer = inner;
    co_await gz.close();
  };
}

}  // namespace http
