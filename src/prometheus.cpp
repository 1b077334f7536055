/*
 * Counts the server's answers as they finish and, when a scrape asks, writes those counts and the
 * state of the rest of the process as Prometheus text. The counts lie in one flat row of cells, a
 * fixed block per route slot; answered adds to a block and renderRequests reads it back, so both
 * rely on the same offsets. Instances, watchers, index builds and process figures are not stored
 * here but fetched while rendering. Render joins the parts, and the small helpers at the top fix
 * the line format. The setters fill plain members without a lock, so they must be done before
 * answers and scrapes run.
 */
#include "prometheus.hpp"

#include "changefeed.hpp"
#include "clients.hpp"
#include "platform/host_stats.hpp"
#include "project.hpp"
#include "runtime.hpp"
#include "watcher.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>

namespace syncsrv {

namespace {

// Request durations reach from a 304 (well under a millisecond) to a long
// poll's whole wait (up to two minutes).
constexpr int64_t kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs;
// Upper limits in nanoseconds. They must ascend, because histogram adds the buckets up in this
// order. 5 * kS / 2 gives 2.5 s in whole nanoseconds.
constexpr int64_t kDurationBounds[] = {500 * kUs, 1 * kMs,   2500 * kUs, 5 * kMs, 10 * kMs, 25 * kMs,
                                       50 * kMs,  100 * kMs, 250 * kMs,  500 * kMs, 1 * kS, 5 * kS / 2,
                                       5 * kS,    10 * kS,   30 * kS,    60 * kS,   120 * kS};
// One more than the 17 bounds: the 18th bucket takes durations above 120 s and is written as
// "+Inf".
constexpr size_t kBuckets = std::size(kDurationBounds) + 1;

// The cells of one route slot.
constexpr size_t kClasses = 5;  // 1xx .. 5xx
// Offsets within a slot's block: status classes at 0 to 4, buckets at 5 to 22, the duration sum at
// 23 and the bytes at 24, which makes 25 cells. They follow from the length of kDurationBounds, so
// a new bound moves the later cells without further edits.
constexpr size_t kBucketCell = kClasses;
constexpr size_t kSumCell = kBucketCell + kBuckets;
constexpr size_t kBytesCell = kSumCell + 1;
constexpr size_t kCellsPerRoute = kBytesCell + 1;
constexpr size_t kSlots = ServerMetrics::kMaxRoutes + 1;  // the last is "other"

// A negative route, or one of 32 and above, falls into slot 32, so the result is a valid slot for
// any int.
size_t slotOf(int route) {
  return route >= 0 && static_cast<size_t>(route) < ServerMetrics::kMaxRoutes ? static_cast<size_t>(route)
                                                                              : ServerMetrics::kMaxRoutes;
}

// 404 / 100 is 4, which gives index 3, the "4xx" cell. The clamp keeps odd codes inside the five
// cells: status 0 counts as 1xx and 700 as 5xx. Without it they would reach a neighbouring cell.
size_t classOf(unsigned status) { return std::clamp<unsigned>(status / 100, 1, 5) - 1; }

// A label value in the exposition format's escaping.
std::string labelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The shortest text that reads back as `v` ("0.0005", not "0.00050000000000000001").
std::string number(double v) {
  // The shortest form of a double needs at most 24 characters, so 32 are enough and the error code
  // in r need not be looked at.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// With this overload beside the one for double, a signed integer argument would be ambiguous; that
// is why callers cast to uint64_t first.
std::string number(uint64_t v) { return std::to_string(v); }

// Prometheus takes durations in seconds while the cells hold nanoseconds: 2500000 becomes
// "0.0025".
std::string seconds(int64_t ns) { return number(static_cast<double>(ns) / 1e9); }

// Must come once per metric name, ahead of its samples. The help text goes out unescaped, so it
// may hold no line break or backslash.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// One sample line; `labels` already formatted without braces, may be empty.
void sample(std::string& out, std::string_view name, std::string_view labels, std::string_view value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(value).append("\n");
}

// A histogram's lines from non-cumulative bucket counts.
void histogram(std::string& out, std::string_view name, std::string_view labels, std::span<const int64_t> boundsNs,
               std::span<const uint64_t> counts, int64_t sumNs) {
  // The comma belongs to the prefix so that le can follow directly; with no labels there must be
  // no comma at all.
  const std::string prefix = labels.empty() ? std::string() : std::string(labels) + ",";
  const std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  // counts must have exactly one element more than boundsNs, so that the last line, and only that
  // one, is "+Inf". With bounds of 1 ms and 5 ms and counts 2, 0, 3, the lines read 2, 2 and 5.
  for (size_t i = 0; i < counts.size(); ++i) {
    cumulative += counts[i];
    const std::string le = i < boundsNs.size() ? seconds(boundsNs[i]) : "+Inf";
    sample(out, bucket, prefix + "le=\"" + le + "\"", number(cumulative));
  }
  sample(out, std::string(name) + "_sum", labels, seconds(sumNs));
  // The count is the running total, not a separate counter, so it equals the "+Inf" bucket even
  // when answers are being counted during the scrape.
  sample(out, std::string(name) + "_count", labels, number(cumulative));
}

}  // namespace

// Asks for all 33 * 25 = 825 cells at once, so a cell's index depends only on its route slot and
// offset.
ServerMetrics::ServerMetrics(std::shared_ptr<http::AnswerObserver> next)
    : next_(std::move(next)), cells_(kSlots * kCellsPerRoute) {}

// A pattern's position must equal the route number in the answer records, or counts appear under
// another route's name. Patterns from position 32 on are not shown by name.
void ServerMetrics::setRoutes(std::vector<std::string> patterns) { routes_ = std::move(patterns); }
void ServerMetrics::setRuntime(std::shared_ptr<Runtime> rt) { runtime_ = std::move(rt); }
void ServerMetrics::setOpenConnections(std::function<size_t()> open) { openConnections_ = std::move(open); }
// The pointer is not owned and is used at each scrape, so the watcher must outlive the scrapes.
// Add an ID only once: a second entry would produce two samples with the same name and labels.
void ServerMetrics::addWatcher(std::string instanceID, const Watcher* watcher) {
  watchers_.emplace_back(std::move(instanceID), watcher);
}
void ServerMetrics::setBuildInfo(std::string version, std::string revision) {
  version_ = std::move(version);
  revision_ = std::move(revision);
}

// The note serves only next_. The counters need nothing from the request's start, as the record
// passed to answered carries route, status, duration and bytes.
std::unique_ptr<http::AnswerObserver::Note> ServerMetrics::begin(const http::Request& req) {
  return next_ ? next_->begin(req) : nullptr;
}

void ServerMetrics::answered(const http::AnswerRecord& r, Note* note) noexcept {
  // Route 2 starts at cell 50, so a 404 there counts in cell 53, its duration adds to cell 73 and
  // its bytes to cell 74.
  const size_t base = slotOf(r.route) * kCellsPerRoute;
  cells_.add(base + classOf(r.status));
  // A negative duration is taken as 0; cast to unsigned, it would add a huge number to the sum.
  const int64_t ns = std::max<int64_t>(r.durationNs, 0);
  // The bucket index must stay within 0 to 17, since the cell after the last bucket is the
  // duration sum.
  cells_.add(base + kBucketCell + platform::BucketFor(kDurationBounds, ns));
  cells_.add(base + kSumCell, static_cast<uint64_t>(ns));
  cells_.add(base + kBytesCell, r.bytes);
  if (next_) next_->answered(r, note);
}

void ServerMetrics::renderRequests(std::string& out) const {
  struct routeRow {
    std::string label;
    size_t base;
  };
  // The rows are chosen once and used for all three route families, so a route whose first answer
  // arrives during the scrape cannot appear in one family and be absent from another.
  std::vector<routeRow> rows;
  for (size_t slot = 0; slot < kSlots; ++slot) {
    const bool other = slot == ServerMetrics::kMaxRoutes;
    // Slots without a registered pattern have no name to show. The "other" slot is exempt, because
    // its number usually lies beyond the list.
    if (!other && slot >= routes_.size()) continue;
    const size_t base = slot * kCellsPerRoute;
    uint64_t total = 0;
    for (size_t c = 0; c < kClasses; ++c) total += cells_.value(base + c);
    if (total == 0) continue;  // a route shows up with its first answer
    rows.push_back({"route=\"" + labelValue(other ? "other" : routes_[slot]) + "\"", base});
  }

  family(out, "syncsrv_http_requests_total", "counter", "Answered requests by route and status class.");
  static constexpr std::array<const char*, kClasses> kClassNames = {"1xx", "2xx", "3xx", "4xx", "5xx"};
  for (const auto& row : rows) {
    for (size_t c = 0; c < kClasses; ++c) {
      const uint64_t n = cells_.value(row.base + c);
      // Classes without answers are left out, so a route that has only sent 200s has just its
      // "2xx" line.
      if (n != 0) sample(out, "syncsrv_http_requests_total", row.label + ",code=\"" + kClassNames[c] + "\"", number(n));
    }
  }
  family(out, "syncsrv_http_request_duration_seconds", "histogram",
         "Time from a request's complete head to its answer's last byte, long polls included.");
  for (const auto& row : rows) {
    std::array<uint64_t, kBuckets> counts{};
    for (size_t b = 0; b < kBuckets; ++b) counts[b] = cells_.value(row.base + kBucketCell + b);
    // The sum is kept unsigned and turned back to signed here; it fits until about 292 years of
    // request time have added up.
    histogram(out, "syncsrv_http_request_duration_seconds", row.label, kDurationBounds, counts,
              static_cast<int64_t>(cells_.value(row.base + kSumCell)));
  }
  family(out, "syncsrv_http_sent_bytes_total", "counter", "Bytes written to clients (heads and bodies) by route.");
  for (const auto& row : rows) sample(out, "syncsrv_http_sent_bytes_total", row.label, number(cells_.value(row.base + kBytesCell)));
  family(out, "syncsrv_http_open_connections", "gauge", "Open client connections.");
  // Calling an empty std::function would throw, so 0 is reported when no source was set.
  sample(out, "syncsrv_http_open_connections", "", number(static_cast<uint64_t>(openConnections_ ? openConnections_() : 0)));
}

void ServerMetrics::renderInstances(std::string& out) const {
  // One list serves all the instance families, so they name the same instances. Without a runtime
  // the list is empty and those families have only their header lines.
  const auto instances = runtime_ ? runtime_->Instances() : std::vector<std::shared_ptr<InstanceRuntime>>{};
  auto label = [](const std::string& id) { return "sync_instance=\"" + labelValue(id) + "\""; };
  family(out, "syncsrv_changes_waiting", "gauge", "Long polls on /changes waiting for a change.");
  for (const auto& inst : instances) {
    // An instance without a change feed reports 0 and keeps its series; below, a null Clients is
    // treated the same way. The clamp stops a negative count from wrapping to a huge unsigned
    // value.
    const int64_t n = inst->ChangeFeed ? inst->ChangeFeed->waiting() : 0;
    sample(out, "syncsrv_changes_waiting", label(inst->ID), number(static_cast<uint64_t>(std::max<int64_t>(n, 0))));
  }
  family(out, "syncsrv_changefeed_revision", "gauge", "Revision of the latest change announced on the change feed.");
  for (const auto& inst : instances) {
    sample(out, "syncsrv_changefeed_revision", label(inst->ID),
           number(inst->ChangeFeed ? inst->ChangeFeed->currentRevision() : 0));
  }
  family(out, "syncsrv_clients_registered", "gauge", "Clients in the registry.");
  for (const auto& inst : instances) {
    sample(out, "syncsrv_clients_registered", label(inst->ID),
           number(static_cast<uint64_t>(inst->Clients ? inst->Clients->Size() : 0)));
  }
  family(out, "syncsrv_clients_evicted_total", "counter",
         "Clients dropped from the registry, the least recently seen first, to stay within limits.max_clients.");
  for (const auto& inst : instances) {
    sample(out, "syncsrv_clients_evicted_total", label(inst->ID), number(inst->Clients ? inst->Clients->Evicted() : 0));
  }
  family(out, "syncsrv_clients_fold_failures_total", "counter",
         "Failed rewrites of clients.json from the registry's journal.");
  for (const auto& inst : instances) {
    sample(out, "syncsrv_clients_fold_failures_total", label(inst->ID),
           number(inst->Clients ? inst->Clients->FoldFailures() : 0));
  }
  family(out, "syncsrv_clients_fold_failing", "gauge",
         "1 while the last rewrite of clients.json failed: it lags behind the registry.");
  for (const auto& inst : instances) {
    sample(out, "syncsrv_clients_fold_failing", label(inst->ID),
           number(static_cast<uint64_t>(inst->Clients && inst->Clients->FoldFailing() ? 1 : 0)));
  }
  family(out, "syncsrv_watcher_events_total", "counter", "File-system change events the watcher handled.");
  // Watchers and their IDs come from addWatcher, not from the runtime's list, so these lines
  // appear even when no runtime is set.
  for (const auto& [id, w] : watchers_) sample(out, "syncsrv_watcher_events_total", label(id), number(w->EventsSeen()));
  family(out, "syncsrv_watcher_polls_total", "counter", "Polls of the project folders the watcher ran.");
  for (const auto& [id, w] : watchers_) sample(out, "syncsrv_watcher_polls_total", label(id), number(w->PollsRun()));

  // Read once, so that the totals and the histogram below are written from the same result.
  const IndexBuildStats builds = ReadIndexBuildStats();
  family(out, "syncsrv_index_builds_total", "counter", "Project index builds run.");
  sample(out, "syncsrv_index_builds_total", "", number(builds.builds));
  family(out, "syncsrv_index_build_failures_total", "counter", "Project index builds that failed.");
  sample(out, "syncsrv_index_build_failures_total", "", number(builds.failures));
  family(out, "syncsrv_index_build_duration_seconds", "histogram", "Duration of project index builds.");
  // Builds are counted for the whole process, hence no instance label.
  histogram(out, "syncsrv_index_build_duration_seconds", "", IndexBuildDurationBounds(), builds.durationBuckets,
            builds.durationNsSum);
  family(out, "syncsrv_index_hashed_bytes_total", "counter", "File content read to compute digests.");
  sample(out, "syncsrv_index_hashed_bytes_total", "", number(builds.hashedBytes));
}

void ServerMetrics::renderProcess(std::string& out) {
  auto s = platform::ReadProcessStats(platform::MetricsSources{});
  if (!s) return;  // no /proc: the process families are left out
  family(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  sample(out, "process_cpu_seconds_total", "", number(s->cpuSeconds));
  family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  sample(out, "process_resident_memory_bytes", "", number(s->residentBytes));
  family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  sample(out, "process_virtual_memory_bytes", "", number(s->virtualBytes));
  family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
  sample(out, "process_open_fds", "", number(s->openFds));
  // A limit of 0 is treated as not known, and the family is left out rather than shown as 0.
  if (s->maxFds != 0) {
    family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
    sample(out, "process_max_fds", "", number(s->maxFds));
  }
  family(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  sample(out, "process_start_time_seconds", "", number(s->startTime));
}

std::string ServerMetrics::Render() const {
  std::string out;
  out.reserve(16 * 1024);
  family(out, "syncsrv_build_info", "gauge", "Version and revision of the running server.");
  // The information sits in the labels; the value is a constant 1, the usual form for such a
  // metric.
  sample(out, "syncsrv_build_info",
         "version=\"" + labelValue(version_) + "\",revision=\"" + labelValue(revision_) + "\"", "1");
  renderRequests(out);
  renderInstances(out);
  renderProcess(out);
  return out;
}

}  // namespace syncsrv
