/*
 * Turns the query of a /changes request into a small record and answers it from the instance's
 * change feed. With a wait of zero the handler writes the answer itself; otherwise it hands the
 * connection a deferred answer, which is armed on the feed with a timer and may be disarmed again.
 * Both paths end in writeChangesAnswer, which takes its snapshot only then, so a request that
 * waited reports the feed as it stands when it is answered. A malformed since or wait ends in a
 * 400 before anything is registered.
 */
#include "api/changes.hpp"

#include "api/client_routes.hpp"
#include "http/uri.hpp"
#include "json/writer.hpp"
#include "platform/unicode.hpp"
#include "runtime.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

namespace syncsrv {

namespace asio = http::asio;

ProjectFilter parseProjectFilter(std::string_view raw) {
  std::string_view value = platform::TrimSpace(raw);
  if (value.empty()) return std::nullopt;
  std::set<std::string> names;
  // The bound is inclusive because a trailing comma leaves start equal to the size, where substr
  // still gives an empty piece; the step after that ends the loop. "A, b,,a" gives the two names a
  // and b.
  for (size_t start = 0; start <= value.size();) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view piece = platform::TrimSpace(value.substr(start, comma - start));
    if (!piece.empty()) names.insert(platform::ToLower(piece));
    start = comma + 1;
  }
  if (names.empty()) return std::nullopt;
  return names;
}

std::optional<uint64_t> parseSince(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tested before multiplying, since the product could wrap unnoticed. For 18446744073709551615
    // the last step has v = 1844674407370955161 and d = 5, which just passes; with d = 6 the bound
    // is one lower and the value is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<int64_t> parseWait(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so a lone "-" arrives empty and "+-5" still starts with a non-digit;
  // both are refused.
  auto magnitude = parseSince(s);
  if (!magnitude) return std::nullopt;
  if (negative) {
    // The negative range reaches one further than the positive one: -9223372036854775808 is
    // accepted. Negating while still unsigned avoids the signed overflow that this value would
    // cause.
    if (*magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - *magnitude);
  }
  if (*magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

namespace {

int64_t nowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What a /changes request asks for, read from its query outside the waiting
// coroutine, so that a waiting request keeps only this in its frame.
struct changesRequest {
  uint64_t since = 0;
  bool sinceNamed = false;  // the query gave "since"
  // In seconds; stands when the query gives no wait or a blank one.
  int64_t wait = 25;
  ProjectFilter filter;
};

std::expected<changesRequest, std::string_view> parseChangesRequest(std::string_view rawQuery) {
  const http::Query query = http::ParseQuery(rawQuery);
  // The trimmed views below point into these two strings, so they must be named and outlive them.
  const std::string sinceText = query.get("since");
  const std::string waitText = query.get("wait");
  const std::string_view sinceValue = platform::TrimSpace(sinceText);
  const std::string_view waitValue = platform::TrimSpace(waitText);
  changesRequest r;
  if (!sinceValue.empty()) {
    auto v = parseSince(sinceValue);
    if (!v) return std::unexpected("invalid since");
    r.since = *v;
    r.sinceNamed = true;
  }
  if (!waitValue.empty()) {
    auto v = parseWait(waitValue);
    if (!v) return std::unexpected("invalid wait");
    // Out-of-range waits are adjusted, not refused: -5 becomes 0 and is answered at once, 500
    // becomes 120.
    r.wait = std::clamp<int64_t>(*v, 0, 120);
  }
  r.filter = parseProjectFilter(query.get("projects"));
  return r;
}

// The answer to a /changes request from the feed as it is now.
asio::awaitable<void> writeChangesAnswer(http::Context& ctx, InstanceRuntime& inst, const changesRequest& r) {
  const ChangeSnapshot snap = inst.ChangeFeed->snapshot(r.since, r.filter);
  // The waiters one change wakes share one answer text; the first builds it.
  auto text = inst.ChangeFeed->answerFor(snap, r.since, r.filter, [&] {
    // While the sync root is unchanged the listing is one stat, done here
    // rather than through the worker pool.
    std::vector<ProjectDescriptor> descriptors;
    // Descriptors only supply names and password flags, so a snapshot that needs neither skips the
    // listing. If the listing fails the answer still goes out, built from no descriptors.
    if (snap.fullResync || !snap.projects.empty()) {
      if (auto listed = inst.Projects->list()) descriptors = std::move(*listed);
    }
    return ChangesAnswerBody(snap, r.filter, descriptors, nowUnixNanos());
  });
  http::SetNoCache(ctx.writer->header());
  co_await ctx.json(200, *text);
}

// A /changes request left to its connection while it waits for a change.
class changesWait final : public http::DeferredAnswer {
 public:
  // Members are initialised in declaration order, so r_ must stay declared before deadline_, which
  // reads its wait; the parameter r has been moved from by then.
  changesWait(std::shared_ptr<InstanceRuntime> inst, changesRequest r)
      : inst_(std::move(inst)),
        r_(std::move(r)),
        deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(r_.wait)) {}
  // Runs even when arm was never called, so disarming has to cope with a wait that is not
  // registered.
  ~changesWait() override { disarm(); }

  std::chrono::steady_clock::time_point deadline() const override { return deadline_; }
  bool arm(const std::shared_ptr<Timer>& timer) override {
    return inst_->ChangeFeed->arm(r_.since, r_.filter, timer, registered_);
  }
  void disarm() override { inst_->ChangeFeed->disarm(registered_); }
  asio::awaitable<void> answer(http::Context& ctx) override { co_await writeChangesAnswer(ctx, *inst_, r_); }

 private:
  // Shared ownership keeps the instance and its feed reachable after ChangesHandler has returned.
  const std::shared_ptr<InstanceRuntime> inst_;
  const changesRequest r_;
  const std::chrono::steady_clock::time_point deadline_;
  changeWait registered_;
};

}  // namespace

asio::awaitable<void> ChangesHandler(http::Context& ctx) {
  auto inst = co_await requireInstance(ctx);
  if (!inst) co_return;
  auto parsed = parseChangesRequest(ctx.req.rawQuery);
  if (!parsed) {
    const std::string_view why = parsed.error();
    co_await ctx.abortWithError(400, why);
    co_return;
  }
  // Where a registered client stands, for operators; most requests carry no id
  // and cost one header lookup.
  if (parsed->sinceNamed && inst->Clients) {
    // Only a since named in the query is noted, as the default 0 would record a position the
    // client never sent. An id of "-" counts as none.
    const std::string id = getClientID(ctx.req);
    if (!id.empty() && id != "-") inst->Clients->NoteSince(id, parsed->since);
  }
  if (parsed->wait > 0) {
    // The connection waits for the change; this chain's frames are freed meanwhile.
    ctx.defer(std::make_unique<changesWait>(std::move(inst), std::move(*parsed)));
    // inst and *parsed have been moved from, so nothing below may run on this path.
    co_return;
  }
  const changesRequest& r = *parsed;
  co_await writeChangesAnswer(ctx, *inst, r);
}

std::string ChangesAnswerBody(ChangeSnapshot snap, const ProjectFilter& filter,
                              const std::vector<ProjectDescriptor>& descriptors, int64_t serverTimeNanos) {
  if (snap.fullResync && snap.projects.empty()) {
    if (filter) {
      // These names are already sorted and lower-cased by parseProjectFilter, and are listed
      // whether or not such a project exists.
      snap.projects.assign(filter->begin(), filter->end());
    } else {
      for (const auto& d : descriptors) snap.projects.push_back(d.PublicName);
      std::sort(snap.projects.begin(), snap.projects.end());
    }
  }
  boost::json::object passwords;
  if (!snap.projects.empty()) {
    std::map<std::string, bool> flags;
    // Case is folded on both sides, but the flag is stored under the name as listed. With the
    // filter "Design,zzz" and a protected project Design, a full resync that names no projects
    // lists design and zzz and flags only design, as true.
    for (const auto& d : descriptors) flags[platform::ToLower(d.PublicName)] = d.RequiresPassword;
    for (const auto& name : snap.projects) {
      auto it = flags.find(platform::ToLower(platform::TrimSpace(name)));
      if (it != flags.end()) passwords[name] = it->second;
    }
  }
  boost::json::array projects;
  for (const auto& p : snap.projects) projects.emplace_back(p);
  boost::json::object body;
  body["full_resync"] = snap.fullResync;
  // A full resync counts as a change even if the snapshot itself reports none.
  body["has_changes"] = snap.hasChanges || snap.fullResync;
  body["project_password_required"] = std::move(passwords);
  body["projects"] = std::move(projects);
  body["revision"] = snap.revision;
  body["server_time"] = json::FormatRFC3339Nano(serverTimeNanos);
  return json::Write(body);
}

}  // namespace syncsrv
