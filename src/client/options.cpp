/*
 * Turns text from outside (command line, server URL, redirect targets, listed paths) into checked
 * values, and paths back into URL form. The functions keep no state between calls, and those that
 * can refuse their input return the reason as text in the error side of std::expected.
 * ParseOptions only collects and range-checks the arguments; the URL it stores is taken apart
 * separately by ParseServerUrl. ParseServerUrl and ParseLocation share splitScheme and
 * parseAuthority, so a configured address and an absolute redirect follow the same rules for host
 * and port. CheckRedirect then judges an address that has already been parsed.
 */
#include "client/options.hpp"

#include "platform/hex.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

namespace client {

namespace {

// Compares plain ranges instead of calling isalnum, so the locale has no say and bytes from 0x80
// up are never unreserved.
bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string Usage() {
  // The defaults named here are literal text, not read from Options, so changing a default means
  // changing this text too.
  return "Usage: syncsrv-client URL PROJECT DIR [options]\n"
         "  URL               http://host[:port] or https://host[:port]\n"
         "  --host NAME       Host header to send (default: the URL's host)\n"
         "  --password P      project password (X-Project-Password)\n"
         "  --client-id ID    client id (default: generated once, kept in DIR/.syncsrv-client)\n"
         "  --cacert FILE     trust the certificates in FILE for https (default: the system's)\n"
         "  --watch           keep DIR in sync, following the server's change feed\n"
         "  --delete          remove local files that the project no longer lists\n"
         "  --jobs N          parallel downloads (default 4)\n"
         "  --no-delta        download changed big files whole, not just the chunks not held locally\n"
         "  --min-rate B/S    give up an answer that brings fewer than B bytes in S seconds (default 1024/60)\n"
         "  --head-timeout S  seconds to wait for an answer's head (default 60)\n"
         "  --max-entries N   refuse file lists with more entries (default 10000000)\n"
         "  --json            print a JSON summary of each sync\n";
}

namespace {

// A whole decimal number from `min` to `max`.
std::expected<int64_t, std::string> number(std::string_view name, std::string_view value, int64_t min, int64_t max) {
  int64_t n = 0;
  // from_chars works on a range, so `value` may be a slice without a terminating NUL, as the two
  // halves of --min-rate are.
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // An empty value and one too big for int64_t both set `ec`. The `end` test refuses trailing
  // characters: "4x" parses as 4 but stops one short of the end.
  if (ec != std::errc{} || end != value.data() + value.size() || n < min || n > max) {
    return std::unexpected("--" + std::string(name) + " wants a number from " + std::to_string(min) + " to " +
                           std::to_string(max) + ", not \"" + std::string(value) + "\"");
  }
  return n;
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, hence the casts for bytes from 0x80
    // up.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// "host[:port]" or "[v6][:port]" as a URL's authority.
std::expected<ServerAddress, std::string> parseAuthority(std::string_view rest, bool tls) {
  ServerAddress a;
  a.tls = tls;
  // Keeps the authority as written, port and brackets included, while `host` below loses both.
  a.hostHeader = std::string(rest);
  // Tested before the split at the colon, since "user:pw@host" has a colon that does not introduce
  // a port.
  if (rest.find('@') != std::string_view::npos) return std::unexpected("user names in the URL are not supported");
  std::string_view port;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected("unclosed [ in the URL");
    // The brackets are dropped: in "[::1]:8443" `close` is 4, so the host is the three characters
    // "::1" and the port "8443".
    a.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::unexpected("junk after ] in the URL");
      port = after.substr(1);
    }
  } else {
    auto colon = rest.rfind(':');
    // Without a colon, `colon` is npos and substr takes the whole text.
    a.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (a.host.empty()) return std::unexpected("the URL has no host");
  if (port.empty()) port = tls ? "443" : "80";
  if (port.size() > 5) return std::unexpected("the URL's port is not a number");
  for (char c : port) {
    if (c < '0' || c > '9') return std::unexpected("the URL's port is not a number");
  }
  a.port = std::string(port);
  return a;
}

// The scheme of `url` (http or https, any letter case) and what follows "://".
std::expected<std::pair<bool, std::string_view>, std::string> splitScheme(std::string_view url) {
  // The second half of the result is a view into `url`, so the caller's text must outlive it.
  const auto sep = url.find("://");
  if (sep != std::string_view::npos) {
    const std::string_view scheme = url.substr(0, sep);
    if (asciiEqualFold(scheme, "http")) return std::pair{false, url.substr(sep + 3)};
    if (asciiEqualFold(scheme, "https")) return std::pair{true, url.substr(sep + 3)};
  }
  return std::unexpected("the URL must start with http:// or https://");
}

}  // namespace

std::expected<Options, std::string> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "-h" || a == "--help") {
      // Returns before the positional arguments are counted, so --help works alone; `url`,
      // `project` and `dir` may then be unset. A bad option standing before it is still reported
      // first.
      o.help = true;
      return o;
    }
    // Words with a single dash, and "--" itself, count as positional arguments; "--" does not end
    // the options.
    if (!a.starts_with("--") || a == "--") {
      positional.emplace_back(a);
      continue;
    }
    std::string name(a.substr(2));
    std::string value;
    bool hasValue = false;
    // Splits at the first '=', so "--password=a=b" gives the value "a=b". The value is copied out
    // before `name` is cut down.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "watch" || name == "delete" || name == "json" || name == "no-delta") {
      if (hasValue) return std::unexpected("option --" + name + " takes no value");
      if (name == "no-delta") {
        o.delta = false;
      } else {
        (name == "watch" ? o.watch : name == "delete" ? o.deleteExtra : o.json) = true;
      }
      continue;
    }
    static constexpr std::string_view kValued[] = {"host",     "password",     "client-id",  "jobs",
                                                   "cacert",   "min-rate",     "head-timeout", "max-entries"};
    if (std::find(std::begin(kValued), std::end(kValued), name) == std::end(kValued)) {
      return std::unexpected("unknown option --" + name);
    }
    // "--host=" has a value, an empty one, and so does not swallow the next argument. Without '='
    // the next argument is taken whatever it looks like, even if it starts with "--", and the
    // increment keeps the loop from reading it again.
    if (!hasValue) {
      if (i + 1 >= args.size()) return std::unexpected("option --" + name + " needs a value");
      value = args[++i];
    }
    if (name == "host") o.host = value;
    else if (name == "password") o.password = value;
    else if (name == "client-id") o.clientId = value;
    else if (name == "cacert") {
      if (value.empty()) return std::unexpected("--cacert wants a file");
      o.caFile = value;
    } else if (name == "jobs") {
      auto n = number(name, value, 1, 64);
      if (!n) return std::unexpected(n.error());
      o.jobs = static_cast<int>(*n);
    } else if (name == "head-timeout") {
      auto n = number(name, value, 1, 86400);
      if (!n) return std::unexpected(n.error());
      o.limits.headTimeout = std::chrono::seconds(*n);
    } else if (name == "max-entries") {
      // The shift is done in 64 bits because 1 << 32 does not fit a 32-bit int.
      auto n = number(name, value, 1, int64_t{1} << 32);
      if (!n) return std::unexpected(n.error());
      o.limits.maxEntries = *n;
    } else {
      // Only min-rate is left here, because kValued let no other name through. A name added to
      // kValued needs its own branch above, or it would be read as a rate.
      const auto slash = value.find('/');
      if (slash == std::string::npos) return std::unexpected("--min-rate wants BYTES/SECONDS, such as 1024/60");
      // "1024/60" splits at index 4 into 1024 bytes and 60 seconds. A second slash stays in the
      // seconds part, where number() refuses it.
      auto bytes = number(name, std::string_view(value).substr(0, slash), 1, int64_t{1} << 40);
      if (!bytes) return std::unexpected(bytes.error());
      auto secs = number(name, std::string_view(value).substr(slash + 1), 1, 86400);
      if (!secs) return std::unexpected(secs.error());
      o.limits.minRateBytes = *bytes;
      o.limits.minRateWindow = std::chrono::seconds(*secs);
    }
  }
  if (positional.size() != 3) return std::unexpected("want URL PROJECT DIR, got " + std::to_string(positional.size()) + " arguments");
  o.url = positional[0];
  o.project = positional[1];
  o.dir = positional[2];
  if (o.project.empty()) return std::unexpected("the project name is empty");
  if (o.dir.empty()) return std::unexpected("the folder is empty");
  return o;
}

std::expected<ServerAddress, std::string> ParseServerUrl(std::string_view url) {
  auto split = splitScheme(url);
  if (!split) return std::unexpected(split.error());
  std::string_view rest = split->second;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    if (rest.substr(slash) != "/") return std::unexpected("the URL must not have a path");
    rest = rest.substr(0, slash);
  }
  if (rest.find_first_of("?#") != std::string_view::npos) return std::unexpected("the URL must not have a query");
  return parseAuthority(rest, split->first);
}

// Accepts three forms: "//host/path" keeps the scheme of `from`, "/path" keeps its whole address,
// and a full http(s) URL brings its own. A relative path such as "next" has no scheme and is
// refused. Whether the target may be followed is for CheckRedirect to say.
std::expected<RedirectTarget, std::string> ParseLocation(std::string_view location, const ServerAddress& from) {
  if (auto hash = location.find('#'); hash != std::string_view::npos) location = location.substr(0, hash);
  RedirectTarget t;
  std::string_view authority;
  std::string_view path;
  // Must come before the test for a single '/', which would match this form too and take the host
  // for part of the path.
  if (location.starts_with("//")) {
    t.address.tls = from.tls;
    location.remove_prefix(2);
  } else if (location.starts_with('/')) {
    t.address = from;
    t.target = std::string(location);
    return t;
  } else {
    auto split = splitScheme(location);
    if (!split) return std::unexpected("redirect to \"" + std::string(location) + "\" is not an http(s) URL");
    t.address.tls = split->first;
    location = split->second;
  }
  const auto end = location.find_first_of("/?");
  authority = location.substr(0, end);
  path = end == std::string_view::npos ? std::string_view() : location.substr(end);
  auto a = parseAuthority(authority, t.address.tls);
  if (!a) return std::unexpected(a.error());
  t.address = std::move(*a);
  t.target = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  for (char c : t.target) {
    // A blank would end the target early in an HTTP request line. The cast keeps bytes from 0x80
    // up from comparing as negative where char is signed.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::unexpected("redirect target with a blank or control byte");
  }
  return t;
}

// Moving from http to https is allowed, the reverse is refused before the host is looked at. Host
// names compare without regard to letter case, and an empty `sameHost` refuses every redirect.
std::expected<void, std::string> CheckRedirect(const ServerAddress& from, const ServerAddress& to,
                                               const std::vector<std::string>& sameHost) {
  if (from.tls && !to.tls) return std::unexpected("redirect from https to http refused");
  for (const auto& h : sameHost) {
    if (asciiEqualFold(h, to.host)) return {};
  }
  return std::unexpected("redirect to another host (" + to.host + ") refused");
}

// Undoes what a Host header adds to the host: "[::1]:8443" gives "::1", "example.org:8443" gives
// "example.org", and a bare "::1" comes back whole. With an unclosed bracket, all that follows it
// is returned.
std::string HostOfHeader(std::string_view hostHeader) {
  if (hostHeader.starts_with('[')) {
    const auto close = hostHeader.find(']');
    return std::string(hostHeader.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  // One colon: host and port; more than one: an IPv6 address written bare.
  const auto colon = hostHeader.find(':');
  if (colon != std::string_view::npos && hostHeader.find(':', colon + 1) == std::string_view::npos) {
    return std::string(hostHeader.substr(0, colon));
  }
  return std::string(hostHeader);
}

std::string PublicProjectName(std::string_view name) {
  const size_t n = name.size();
  if (n == 0 || name.back() != '_') return std::string(name);
  const size_t i = name.substr(0, n - 1).rfind('_');
  // Both the part before the underscore and the part between the two must be non-empty.
  // "demo_abc_" has n = 9 and i = 4, giving "demo"; "_abc_" (i = 0) and "demo__" (i = 4, n - 2 =
  // 4) come back unchanged.
  if (i != std::string_view::npos && i > 0 && i < n - 2) return std::string(name.substr(0, i));
  return std::string(name);
}

// Accepts only relative paths with '/' between non-empty elements, and refuses instead of
// normalising, so an accepted path is used just as it was listed.
std::expected<void, std::string> CheckIndexPath(std::string_view rel) {
  if (rel.empty()) return std::unexpected("empty path");
  if (rel.find('\0') != std::string_view::npos) return std::unexpected("NUL in path");
  if (rel.starts_with('/')) return std::unexpected("absolute path");
  if (rel.find('\\') != std::string_view::npos) return std::unexpected("backslash in path");
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t end = rel.find('/', start);
    // After a trailing slash `start` equals the size, which substr allows; the element is then
    // empty, so "a/" is refused like "a//b".
    std::string_view elem = rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (elem.empty()) return std::unexpected("empty path element");
    if (elem == "." || elem == "..") return std::unexpected("\"" + std::string(elem) + "\" in path");
    // Only the first element is compared, since the reserved name matters at the top of the
    // folder; deeper down it is an ordinary name.
    if (first && elem == kStateDirName) return std::unexpected("path inside the client's state folder");
    first = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

// Slashes stay, so the path keeps its elements. '%' is encoded like any other reserved byte, so
// the input must be a raw path: one already encoded would be encoded twice. Each encoded byte
// takes three characters, so the result may outgrow the reserve, which is only a first guess.
std::string EncodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (isUnreserved(c) || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += static_cast<char>(std::toupper(platform::HexDigit(c >> 4)));
      out += static_cast<char>(std::toupper(platform::HexDigit(c)));
    }
  }
  return out;
}

}  // namespace client
