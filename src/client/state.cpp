#include "client/state.hpp"

#include "platform/fs.hpp"
#include "platform/hex.hpp"

#include <boost/json.hpp>
#include <openssl/rand.h>

#include <array>

namespace client {

namespace {

constexpr std::string_view kStateFile = "state.json";

std::string stringAt(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

int64_t intAt(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v && v->is_int64()) return v->get_int64();
  if (v && v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  return 0;
}

}  // namespace

State LoadState(const platform::Root& stateDir) {
  State s;
  auto opened = stateDir.openRead(kStateFile);
  if (!opened) return s;
  std::string text(static_cast<size_t>(opened->info.size), '\0');
  auto n = platform::PRead(opened->file.fd(), text, 0, kStateFile);
  if (!n || *n != text.size()) return s;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return s;
  const auto& o = v.get_object();
  s.etag = stringAt(o, "etag");
  s.indexText = stringAt(o, "index");
  s.revision = static_cast<uint64_t>(intAt(o, "revision"));
  s.clientId = stringAt(o, "client_id");
  if (const auto* files = o.if_contains("files"); files && files->is_object()) {
    for (const auto& [path, entry] : files->get_object()) {
      if (!entry.is_object()) continue;
      const auto& e = entry.get_object();
      s.files[std::string(path)] = CachedFile{intAt(e, "size"), intAt(e, "mtime_ns"), stringAt(e, "hash")};
    }
  }
  return s;
}

std::expected<void, std::string> SaveState(const platform::Root& stateDir, const State& state) {
  boost::json::object files;
  for (const auto& [path, f] : state.files) {
    files[path] = boost::json::object{{"size", f.size}, {"mtime_ns", f.mtimeNanos}, {"hash", f.hash}};
  }
  boost::json::object o{{"etag", state.etag},       {"index", state.indexText}, {"revision", state.revision},
                        {"client_id", state.clientId}, {"files", std::move(files)}};
  const std::string text = boost::json::serialize(o);
  platform::Root::ReplaceOptions opts;
  opts.tempPrefix = ".state.";
  auto r = stateDir.replace(kStateFile, opts, [&](int fd) { return platform::WriteAll(fd, text, kStateFile); });
  if (!r) return std::unexpected(r.error().text());
  return {};
}

std::string NewClientId() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The id only has to be unlikely to collide between a site's clients.
    return "client-without-random";
  }
  return platform::HexEncode(bytes);
}

}  // namespace client
