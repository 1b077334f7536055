#include "client/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#ifdef SYNCSRV_HAVE_TLS
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#endif

#include <algorithm>
#include <array>

namespace client {

namespace {

namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kMaxRedirects = 5;

bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool sameOrigin(const ServerAddress& a, const ServerAddress& b) {
  return a.tls == b.tls && a.host == b.host && a.port == b.port;
}

[[maybe_unused]] bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

std::string seconds(std::chrono::seconds s) { return std::to_string(s.count()) + " s"; }

#ifdef SYNCSRV_HAVE_TLS
// Which check refused the server's certificate, in words a user can act on;
// `name` is the name (or address) the certificate had to carry.
std::string certificateRefusal(long result, const std::string& name) {
  const std::string what = X509_verify_cert_error_string(result);
  switch (result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      return "certificate name mismatch: it is not valid for " + name + " (" + what + ")";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "certificate expired (" + what + ")";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "certificate not yet valid (" + what + ")";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return "certificate untrusted (" + what + "; --cacert names a CA to trust)";
    default:
      return "certificate refused (" + what + ")";
  }
}
#endif

}  // namespace

// TLS where the build has OpenSSL; elsewhere (the Windows build) an https
// address is refused when the connection is made.
#ifdef SYNCSRV_HAVE_TLS
namespace ssl = asio::ssl;
struct Remote::Tls {
  ssl::context context{ssl::context::tls_client};
};
struct Connection::TlsStream : beast::ssl_stream<beast::tcp_stream> {
  using beast::ssl_stream<beast::tcp_stream>::ssl_stream;
};
#else
struct Remote::Tls {};
struct Connection::TlsStream : beast::tcp_stream {
  using beast::tcp_stream::tcp_stream;
};
#endif

Remote::Remote(ServerAddress address, std::string hostOverride, TransferLimits limits)
    : address_(std::move(address)),
      hostOverride_(std::move(hostOverride)),
      limits_(limits),
      tls_(std::make_shared<Tls>()) {
  sameHost_.push_back(address_.host);
  if (!hostOverride_.empty()) sameHost_.push_back(HostOfHeader(hostOverride_));
}

std::expected<std::shared_ptr<Remote>, std::string> Remote::Make(ServerAddress address, std::string hostOverride,
                                                                 std::string caFile, TransferLimits limits) {
  std::shared_ptr<Remote> r(new Remote(std::move(address), std::move(hostOverride), limits));
#ifdef SYNCSRV_HAVE_TLS
  boost::system::error_code ec;
  ssl::context& tls = r->tls_->context;
  if (!caFile.empty()) {
    (void)tls.load_verify_file(caFile, ec);
    if (ec) return std::unexpected("cannot use --cacert " + caFile + ": " + ec.message());
  } else {
    (void)tls.set_default_verify_paths(ec);
    if (ec) return std::unexpected("cannot load the system's trusted certificates: " + ec.message());
  }
  (void)tls.set_verify_mode(ssl::verify_peer, ec);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
#else
  if (!caFile.empty()) return std::unexpected("cannot use --cacert " + caFile + ": this build has no TLS");
#endif
  return r;
}

std::string Remote::hostHeaderFor(const ServerAddress& a) const {
  return hostOverride_.empty() ? a.hostHeader : hostOverride_;
}

std::string Remote::tlsNameFor(const ServerAddress& a) const {
  return hostOverride_.empty() ? a.host : HostOfHeader(hostOverride_);
}

struct Connection::Call {
  bhttp::verb method;
  std::string target;
  const Headers* headers;
  std::string body;
  std::chrono::seconds longPoll{0};
  uint64_t maxMemory = kSmallAnswer;
  const HeadCheck* check = nullptr;
  const BodySink* sink = nullptr;
  uint64_t maxSink = 0;
};

Connection::Connection(asio::any_io_executor ex, std::shared_ptr<Remote> remote)
    : ex_(std::move(ex)), remote_(std::move(remote)) {}

Connection::~Connection() = default;

void Connection::close() {
  boost::system::error_code ec;
  if (tls_) beast::get_lowest_layer(*tls_).socket().close(ec);
  if (plain_) plain_->socket().close(ec);
  tls_.reset();
  plain_.reset();
  buffer_.clear();
}

asio::awaitable<std::expected<void, std::string>> Connection::connect(const ServerAddress& to, Clock::time_point deadline) {
  close();
  asio::ip::tcp::resolver resolver(ex_);
  auto [rec, results] = co_await resolver.async_resolve(to.host, to.port, kTuple);
  if (rec) co_return std::unexpected("resolve " + to.host + ": " + rec.message());
  beast::tcp_stream tcp(ex_);
  tcp.expires_at(deadline);
  auto [cec, ep] = co_await tcp.async_connect(results, kTuple);
  if (cec) co_return std::unexpected("connect " + to.host + ":" + to.port + ": " + cec.message());
  if (!to.tls) {
    plain_ = std::make_unique<beast::tcp_stream>(std::move(tcp));
  } else {
#ifdef SYNCSRV_HAVE_TLS
    auto stream = std::make_unique<TlsStream>(std::move(tcp), remote_->tls_->context);
    const std::string name = remote_->tlsNameFor(to);
    SSL* handle = stream->native_handle();
    // The name is checked by OpenSSL's own verification, so that a mismatch
    // comes back as such in the verify result instead of an unnamed refusal
    // from a callback. A name for the server to pick its certificate by too;
    // an address is no name, and is checked against the certificate's addresses.
    if (isIpLiteral(name)) {
      (void)X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), name.c_str());
    } else {
      SSL_set_tlsext_host_name(handle, name.c_str());
      (void)SSL_set1_host(handle, name.c_str());
    }
    auto [hec] = co_await stream->async_handshake(ssl::stream_base::client, kTuple);
    if (hec) {
      std::string why = hec.message();
      if (const long v = SSL_get_verify_result(handle); v != X509_V_OK) {
        why = certificateRefusal(v, name);
      }
      co_return std::unexpected("TLS with " + name + " (" + to.host + ":" + to.port + "): " + why);
    }
    tls_ = std::move(stream);
#else
    co_return std::unexpected("https://" + to.host + ":" + to.port + ": this build has no TLS; use http");
#endif
  }
  connected_ = to;
  co_return std::expected<void, std::string>{};
}

template <class Stream>
asio::awaitable<std::expected<Reply, std::string>> Connection::exchange(Stream& stream, const Call& call,
                                                                        const ServerAddress& to,
                                                                        Clock::time_point deadline, bool* answered) {
  const TransferLimits& limits = remote_->limits_;
  auto& lowest = beast::get_lowest_layer(stream);
  bhttp::request<bhttp::string_body> req{call.method, call.target, 11};
  req.set(bhttp::field::host, remote_->hostHeaderFor(to));
  req.set(bhttp::field::user_agent, "syncsrv-client");
  for (const auto& [name, value] : *call.headers) req.set(name, value);
  if (call.method == bhttp::verb::post || !call.body.empty()) {
    req.body() = call.body;
    req.prepare_payload();
  }
  // One deadline from connecting to the end of the head: a server that
  // trickles its handshake or its head cannot hold the client longer than that.
  lowest.expires_at(deadline);
  auto [wec, wn] = co_await bhttp::async_write(stream, req, kTuple);
  if (wec) co_return std::unexpected("send " + call.target + ": " + wec.message());

  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.body_limit(boost::none);  // bounded below, by the caller's limit
  auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer_, parser, kTuple);
  if (hec == beast::error::timeout) {
    co_return std::unexpected("no answer to " + call.target + " within " + seconds(limits.headTimeout + call.longPoll));
  }
  if (hec) co_return std::unexpected("read " + call.target + ": " + hec.message());
  *answered = true;
  Reply reply;
  reply.status = parser.get().result_int();
  reply.headers = static_cast<const bhttp::fields&>(parser.get());
  const bool toSink = call.sink && (reply.status == 200 || reply.status == 206);
  if (call.check && toSink) {
    if (auto ok = (*call.check)(reply); !ok) co_return std::unexpected(ok.error());
  }
  const uint64_t limit = toSink ? call.maxSink : call.maxMemory;
  if (!toSink && parser.content_length() && *parser.content_length() > limit) {
    co_return std::unexpected("answer to " + call.target + " too large");
  }
  // The minimum rate: every window must bring minRateBytes, or the answer is
  // given up. A fixed idle timer would let one byte a minute go on for ever.
  auto windowStart = Clock::now();
  int64_t windowBytes = 0;
  uint64_t delivered = 0;
  std::array<char, 1 << 16> chunk{};
  // Each read takes what the buffer has room for: without room made here,
  // a big body would come in reads of a few hundred bytes.
  buffer_.reserve(chunk.size());
  while (!parser.is_done()) {
    // Never more than one byte past the limit, so the sink can tell an overlong body.
    const size_t room = static_cast<size_t>(std::min<uint64_t>(chunk.size(), limit - delivered + 1));
    parser.get().body().data = chunk.data();
    parser.get().body().size = room;
    lowest.expires_at(windowStart + limits.minRateWindow);
    auto [rec, rn] = co_await bhttp::async_read_some(stream, buffer_, parser, kTuple);
    if (rec == bhttp::error::need_buffer) rec = {};
    if (rec == beast::error::timeout) {
      co_return std::unexpected("answer to " + call.target + " too slow: fewer than " +
                                std::to_string(limits.minRateBytes) + " bytes in " + seconds(limits.minRateWindow));
    }
    if (rec) co_return std::unexpected("read " + call.target + ": " + rec.message());
    const size_t got = room - parser.get().body().size;
    if (got == 0) continue;
    delivered += got;
    windowBytes += static_cast<int64_t>(got);
    if (windowBytes >= limits.minRateBytes) {
      windowStart = Clock::now();
      windowBytes = 0;
    }
    if (toSink) {
      if (auto ok = (*call.sink)(std::string_view(chunk.data(), got)); !ok) co_return std::unexpected(ok.error());
      if (delivered > limit) co_return std::unexpected("answer to " + call.target + " longer than expected");
    } else {
      if (delivered > limit) co_return std::unexpected("answer to " + call.target + " too large");
      reply.body.append(chunk.data(), got);
    }
  }
  if (!parser.get().keep_alive()) close();
  co_return reply;
}

asio::awaitable<std::expected<Reply, std::string>> Connection::attempt(const Call& call, const ServerAddress& to,
                                                                       Clock::time_point deadline, bool* answered) {
  *answered = false;
  if ((tls_ || plain_) && !sameOrigin(connected_, to)) close();
  if (!tls_ && !plain_) {
    auto c = co_await connect(to, deadline);
    if (!c) co_return std::unexpected(c.error());
  }
  if (tls_) co_return co_await exchange(*tls_, call, to, deadline, answered);
  co_return co_await exchange(*plain_, call, to, deadline, answered);
}

asio::awaitable<std::expected<Reply, std::string>> Connection::follow(Call& call) {
  ServerAddress to = remote_->address_;
  for (int hop = 0;; ++hop) {
    const bool reused = tls_ || plain_;
    bool answered = false;
    // One deadline for the request's head, whatever it takes to get there.
    const auto deadline = Clock::now() + remote_->limits_.headTimeout + call.longPoll;
    auto r = co_await attempt(call, to, deadline, &answered);
    if (!r) {
      close();
      // A kept-alive connection the server closed in the meantime fails before
      // any answer arrives; that one request is worth repeating on a new one,
      // within what is left of its deadline: a server that holds the request
      // without a word has had its time.
      if (reused && !answered && Clock::now() < deadline) r = co_await attempt(call, to, deadline, &answered);
      if (!r) {
        close();
        co_return r;
      }
    }
    const std::string_view location = r->headers[bhttp::field::location];
    if (!isRedirect(r->status) || location.empty()) co_return r;
    if (hop == kMaxRedirects) co_return std::unexpected("more than " + std::to_string(kMaxRedirects) + " redirects");
    auto next = ParseLocation(location, to);
    if (!next) co_return std::unexpected(next.error());
    if (auto ok = CheckRedirect(to, next->address, remote_->sameHost_); !ok) {
      co_return std::unexpected(ok.error() + ": " + std::string(location));
    }
    // A permanent move of the whole server (as from http to https) holds for
    // every later request of this run.
    if ((r->status == 301 || r->status == 308) && sameOrigin(to, remote_->address_) &&
        !sameOrigin(next->address, to)) {
      remote_->address_ = next->address;
    }
    if (r->status == 303) {
      call.method = bhttp::verb::get;
      call.body.clear();
    }
    to = std::move(next->address);
    call.target = std::move(next->target);
  }
}

asio::awaitable<std::expected<Reply, std::string>> Connection::request(bhttp::verb method, std::string target,
                                                                       Headers headers, std::string body,
                                                                       std::chrono::seconds longPoll,
                                                                       uint64_t maxBody) {
  Call call{method, std::move(target), &headers, std::move(body), longPoll, maxBody, nullptr, nullptr, 0};
  co_return co_await follow(call);
}

asio::awaitable<std::expected<Reply, std::string>> Connection::download(std::string target, Headers headers,
                                                                        HeadCheck check, BodySink sink,
                                                                        uint64_t maxSink) {
  Call call{bhttp::verb::get, std::move(target), &headers, {}, std::chrono::seconds(0), kSmallAnswer,
            &check, &sink, maxSink};
  co_return co_await follow(call);
}

}  // namespace client
