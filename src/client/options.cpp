#include "client/options.hpp"

#include "platform/hex.hpp"

#include <cctype>
#include <charconv>

namespace client {

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string Usage() {
  return "Usage: syncsrv-client URL PROJECT DIR [options]\n"
         "  --host NAME       Host header to send (default: the URL's host)\n"
         "  --password P      project password (X-Project-Password)\n"
         "  --client-id ID    client id (default: generated once, kept in DIR/.syncsrv-client)\n"
         "  --watch           keep DIR in sync, following the server's change feed\n"
         "  --delete          remove local files that the project no longer lists\n"
         "  --jobs N          parallel downloads (default 4)\n"
         "  --json            print a JSON summary of each sync\n";
}

std::expected<Options, std::string> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "-h" || a == "--help") {
      o.help = true;
      return o;
    }
    if (!a.starts_with("--") || a == "--") {
      positional.emplace_back(a);
      continue;
    }
    std::string name(a.substr(2));
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "watch" || name == "delete" || name == "json") {
      if (hasValue) return std::unexpected("option --" + name + " takes no value");
      (name == "watch" ? o.watch : name == "delete" ? o.deleteExtra : o.json) = true;
      continue;
    }
    if (name != "host" && name != "password" && name != "client-id" && name != "jobs") {
      return std::unexpected("unknown option --" + name);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return std::unexpected("option --" + name + " needs a value");
      value = args[++i];
    }
    if (name == "host") o.host = value;
    else if (name == "password") o.password = value;
    else if (name == "client-id") o.clientId = value;
    else {
      int n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc{} || end != value.data() + value.size() || n < 1 || n > 64) {
        return std::unexpected("--jobs wants a number from 1 to 64, not \"" + value + "\"");
      }
      o.jobs = n;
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
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::unexpected("the URL must start with http://");
  std::string_view rest = url.substr(scheme.size());
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    if (rest.substr(slash) != "/") return std::unexpected("the URL must not have a path");
    rest = rest.substr(0, slash);
  }
  ServerAddress a;
  a.hostHeader = std::string(rest);
  std::string_view port;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected("unclosed [ in the URL");
    a.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::unexpected("junk after ] in the URL");
      port = after.substr(1);
    }
  } else {
    auto colon = rest.rfind(':');
    a.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (a.host.empty()) return std::unexpected("the URL has no host");
  if (port.empty()) port = "80";
  for (char c : port) {
    if (c < '0' || c > '9') return std::unexpected("the URL's port is not a number");
  }
  a.port = std::string(port);
  return a;
}

std::expected<void, std::string> CheckIndexPath(std::string_view rel) {
  if (rel.empty()) return std::unexpected("empty path");
  if (rel.find('\0') != std::string_view::npos) return std::unexpected("NUL in path");
  if (rel.starts_with('/')) return std::unexpected("absolute path");
  if (rel.find('\\') != std::string_view::npos) return std::unexpected("backslash in path");
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t end = rel.find('/', start);
    std::string_view elem = rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (elem.empty()) return std::unexpected("empty path element");
    if (elem == "." || elem == "..") return std::unexpected("\"" + std::string(elem) + "\" in path");
    if (first && elem == kStateDirName) return std::unexpected("path inside the client's state folder");
    first = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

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
