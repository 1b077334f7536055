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

namespace {

void writeHead(json::Writer& w, const ChunkList& list) {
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
}

// "lengths" and "digests" of chunks [first, last] of each span.
void writeChunks(json::Writer& w, const ChunkList& list, const std::vector<ChunkSpan>& spans) {
  std::vector<unsigned char> raw;
  w.key("lengths");
  w.beginArray();
  for (const auto& [first, last] : spans) {
    for (size_t i = first; i <= last; ++i) {
      const platform::Chunk& c = list.chunks[i];
      w.number(uint64_t{c.length});
      raw.insert(raw.end(), c.digest.begin(), c.digest.end());
    }
  }
  w.endArray();
  std::string digests;
  appendBase64(digests, raw);
  w.key("digests");
  w.string(digests);
}

}  // namespace

std::string ChunkListJSON(const ChunkList& list) {
  std::string out;
  out.reserve(256 + list.chunks.size() * 30);
  json::Writer w(out);
  w.beginObject();
  writeHead(w, list);
  if (!list.chunks.empty()) {
    writeChunks(w, list, {{0, list.chunks.size() - 1}});
  } else {
    writeChunks(w, list, {});
  }
  w.endObject();
  return out;
}

std::string ChunkGroupsJSON(const ChunkList& list) {
  const std::vector<platform::ChunkGroup> groups = platform::GroupChunks(list.chunks);
  std::string out;
  out.reserve(320 + groups.size() * 40);
  json::Writer w(out);
  w.beginObject();
  writeHead(w, list);
  w.key("chunks");
  w.number(uint64_t{list.chunks.size()});
  w.key("group_chunks");
  w.beginArray();
  for (const auto& g : groups) w.number(uint64_t{g.count});
  w.endArray();
  w.key("group_sizes");
  w.beginArray();
  for (const auto& g : groups) w.number(g.bytes);
  w.endArray();
  std::vector<unsigned char> raw;
  for (const auto& g : groups) raw.insert(raw.end(), g.digest.begin(), g.digest.end());
  std::string digests;
  appendBase64(digests, raw);
  w.key("group_digests");
  w.string(digests);
  w.endObject();
  return out;
}

std::optional<std::vector<ChunkSpan>> ParseChunkSpans(std::string_view text, size_t count) {
  std::vector<ChunkSpan> spans;
  auto number = [](std::string_view s) -> std::optional<size_t> {
    if (s.empty() || s.size() > 12) return std::nullopt;
    size_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<size_t>(c - '0');
    }
    return v;
  };
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view one = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (comma != std::string_view::npos && text.empty()) return std::nullopt;  // a trailing comma
    const size_t dash = one.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto first = number(one.substr(0, dash));
    auto last = number(one.substr(dash + 1));
    if (!first || !last || *first > *last || *last >= count) return std::nullopt;
    if (!spans.empty() && *first <= spans.back().second) return std::nullopt;
    if (spans.size() == kMaxChunkSpans) return std::nullopt;
    spans.emplace_back(*first, *last);
  }
  if (spans.empty()) return std::nullopt;
  return spans;
}

std::string ChunkSpansJSON(const ChunkList& list, const std::vector<ChunkSpan>& spans) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  writeChunks(w, list, spans);
  w.endObject();
  return out;
}

ChunkListCache::Entry::Entry(ChunkList l)
    : etag(ChunkListETag(l)), body(ChunkListJSON(l)), groups(ChunkGroupsJSON(l)), list(std::move(l)) {}

size_t ChunkListCache::Entry::bytes() const {
  return etag.size() + body.size() + groups.size() + list.chunks.size() * sizeof(platform::Chunk);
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
  const size_t size = e->bytes();
  if (size > maxBytes_) return;
  std::lock_guard lock(mu_);
  if (auto [it, added] = entries_.try_emplace(k, e); !added) return;
  order_.push_back(k);
  bytes_ += size;
  while (bytes_ > maxBytes_ && !order_.empty()) {
    auto old = entries_.find(order_.front());
    bytes_ -= old->second->bytes();
    entries_.erase(old);
    order_.pop_front();
  }
}

}  // namespace syncsrv
