#include "delta.hpp"

#include "json/writer.hpp"
#include "platform/hex.hpp"

#include <span>
#include <vector>

namespace syncsrv {

namespace {

void appendBase64(std::string& out, std::span<const unsigned char> in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const size_t rest = in.size() - i; rest > 0) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
}

}  // namespace

std::string ChunkListJSON(const ChunkList& list) {
  std::string out;
  out.reserve(256 + list.chunks.size() * 30);
  json::Writer w(out);
  w.beginObject();
  w.key("chunker");
  w.string("gear-fastcdc-v1");
  w.key("digest");
  w.string("sha256-128");
  w.key("min_size");
  w.number(uint64_t{list.params.minSize});
  w.key("avg_size");
  w.number(uint64_t{list.params.avgSize});
  w.key("max_size");
  w.number(uint64_t{list.params.maxSize});
  w.key("size");
  w.number(list.size);
  w.key("sha256");
  w.string(platform::HexEncode(list.sha256));
  w.key("lengths");
  w.beginArray();
  for (const platform::Chunk& c : list.chunks) w.number(uint64_t{c.length});
  w.endArray();
  std::string digests;
  std::vector<unsigned char> raw;
  raw.reserve(list.chunks.size() * sizeof(platform::ChunkDigest));
  for (const platform::Chunk& c : list.chunks) raw.insert(raw.end(), c.digest.begin(), c.digest.end());
  appendBase64(digests, raw);
  w.key("digests");
  w.string(digests);
  w.endObject();
  return out;
}

std::string ChunkListETag(const ChunkList& list) {
  return "\"" + platform::HexEncode(list.sha256) + "-" + std::to_string(list.params.minSize) + "-" +
         std::to_string(list.params.avgSize) + "-" + std::to_string(list.params.maxSize) + "\"";
}

std::shared_ptr<const ChunkListCache::Entry> ChunkListCache::find(const Key& k) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(k);
  return it == entries_.end() ? nullptr : it->second;
}

void ChunkListCache::store(const Key& k, std::shared_ptr<const Entry> e) {
  const size_t size = e->body.size() + e->etag.size();
  if (size > maxBytes_) return;
  std::lock_guard lock(mu_);
  if (auto [it, added] = entries_.try_emplace(k, e); !added) return;
  order_.push_back(k);
  bytes_ += size;
  while (bytes_ > maxBytes_ && !order_.empty()) {
    auto old = entries_.find(order_.front());
    bytes_ -= old->second->body.size() + old->second->etag.size();
    entries_.erase(old);
    order_.pop_front();
  }
}

}  // namespace syncsrv
