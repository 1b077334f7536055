#include "api/ops.hpp"

#include "json/writer.hpp"
#include "project.hpp"
#include "runtime.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>

namespace syncsrv {

namespace {

// Enough changes to see what happened lately; the feed keeps many more.
constexpr size_t kStatusChanges = 50;

boost::json::value optionalNumber(const std::optional<int64_t>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

// The projects of `inst` with what their stored index files say. Blocks on
// disk (one read of each index file, nothing built): run on the worker pool.
boost::json::array projectsStatus(InstanceRuntime& inst) {
  boost::json::array out;
  auto list = inst.Projects->list();
  if (!list) return out;
  for (const ProjectDescriptor& d : *list) {
    const StoredIndexFigures f = storedIndexFigures(inst.Paths, d);
    boost::json::object p;
    // The public name only: a protected project's folder name holds its password.
    p["name"] = d.PublicName;
    p["protected"] = d.RequiresPassword;
    p["files"] = optionalNumber(f.files);
    p["bytes"] = optionalNumber(f.bytes);
    p["indexed_at"] =
        f.writtenNanos ? boost::json::value(json::FormatRFC3339Nano(*f.writtenNanos)) : boost::json::value(nullptr);
    p["build_running"] = projectBuildRunning(inst.Paths, d);
    out.push_back(std::move(p));
  }
  return out;
}

boost::json::object feedStatus(changeFeed& feed) {
  const std::vector<changeEvent> recent = feed.recentChanges(kStatusChanges);
  boost::json::array changes;
  for (const changeEvent& e : recent) {
    changes.push_back(boost::json::object{
        {"project", e.Project}, {"revision", e.Revision}, {"time", json::FormatRFC3339Nano(e.TimeNanos)}});
  }
  // The revision of the newest change listed, so that the two always agree.
  const uint64_t revision = recent.empty() ? feed.currentRevision() : recent.front().Revision;
  return boost::json::object{{"changes", std::move(changes)}, {"revision", revision}};
}

}  // namespace

http::asio::awaitable<void> StatusHandler(http::Context& ctx, std::shared_ptr<healthMetricsCollector> collector) {
  auto inst = co_await requireInstance(ctx);
  if (!inst) co_return;
  // Index files, the listing and the host sample are disk and system reads.
  const std::string body = co_await ctx.runBlocking([&] {
    // Members in byte order, as in every ad-hoc object; the host sample is
    // the metrics record as it is written elsewhere, embedded unchanged.
    std::string out = "{\"feed\":";
    out += json::Write(feedStatus(*inst->ChangeFeed));
    out += ",\"host\":";
    out += HealthSystemMetricsJSON(collector->snapshot());
    out += ",\"instance\":";
    out += json::Write(boost::json::value(inst->ID));
    out += ",\"projects\":";
    out += json::Write(projectsStatus(*inst));
    out += '}';
    return out;
  });
  http::SetNoCache(ctx.writer->header());
  co_await ctx.json(200, body);
}

http::asio::awaitable<void> HealthHandler(http::Context& ctx) {
  co_await ctx.json(200, R"({"status":"ok"})");
}

http::asio::awaitable<void> HealthSystemMetricsHandler(http::Context& ctx,
                                                       std::shared_ptr<healthMetricsCollector> collector) {
  // The reads are quick but blocking file and system calls; keep them off the io threads.
  HealthSystemMetrics m = co_await ctx.runBlocking([&] { return collector->snapshot(); });
  const std::string body = HealthSystemMetricsJSON(m);
  http::SetNoCache(ctx.writer->header());
  co_await ctx.json(200, body);
}

http::Handler MetricsHandler(std::shared_ptr<const ServerMetrics> metrics) {
  return [metrics](http::Context& ctx) -> boost::asio::awaitable<void> {
    // Off the io thread: counting the open descriptors walks a directory as
    // long as the connection count.
    const ServerMetrics* m = metrics.get();  // the handler keeps it alive
    const std::string text = co_await ctx.runBlocking([m] { return m->Render(); });
    http::SetNoCache(ctx.writer->header());
    co_await ctx.send(200, "text/plain; version=0.0.4; charset=utf-8", text);
  };
}

}  // namespace syncsrv
