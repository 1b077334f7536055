#include "api/write.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "http/uri.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/unicode.hpp"
#include "project_access.hpp"
#include "reindex.hpp"
#include "runtime.hpp"
#include "storage.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

namespace syncsrv {

namespace asio = http::asio;

namespace {

// The answer to a body over its route's cap.
constexpr std::string_view kBodyTooLarge = "request body too large";

}  // namespace

std::string firstSegment(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string cleaned = http::CleanPath(p);
  std::string_view rest = cleaned;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty() || rest == ".") return {};
  return std::string(rest.substr(0, rest.find('/')));
}

namespace {

// "path" and "name" joined with the host separator and cleaned.
std::string joinRel(std::string_view path, std::string_view name) {
  return platform::CleanPath(platform::JoinPath({path, name}));
}

asio::awaitable<void> answerObject(http::Context& ctx, unsigned status, boost::json::object obj) {
  const std::string body = json::Write(obj);
  // With its length declared, the answer is complete for the client as soon as
  // it is flushed, while the re-indexing goes on (a compressed answer drops it).
  ctx.writer->header().set("Content-Length", std::to_string(body.size()));
  co_await ctx.json(status, body);
}

asio::awaitable<void> reindex(http::Context& ctx, std::shared_ptr<InstanceRuntime> inst, std::vector<std::string> names);

// The form of an admin write; nothing once a body over its cap has been
// answered 413. A body that is no form reads as an empty one (every field "").
asio::awaitable<std::optional<http::Form>> readWriteForm(http::Context& ctx) {
  http::FormLimits limits;
  auto form = co_await http::ReadForm(ctx, limits);
  if (!form && form.error().tooLarge) {
    co_await ctx.abortWithError(413, kBodyTooLarge);
    co_return std::nullopt;
  }
  if (!form) co_return http::Form{};
  co_return std::move(*form);
}

// Answers a successful change, then re-indexes the touched project folders.
asio::awaitable<void> answerThenReindex(http::Context& ctx, const std::shared_ptr<InstanceRuntime>& inst, unsigned status,
                                        boost::json::object answer, std::vector<std::string> touched) {
  co_await answerObject(ctx, status, std::move(answer));
  co_await reindex(ctx, inst, std::move(touched));
}

// Runs the re-indexing of `names` on the worker pool; the answer is already out.
asio::awaitable<void> reindex(http::Context& ctx, std::shared_ptr<InstanceRuntime> inst, std::vector<std::string> names) {
  std::erase_if(names, [](const std::string& n) { return n.empty(); });
  if (names.empty()) co_return;
  // The answer must reach the client now, not after the re-indexing.
  (void)co_await ctx.writer->flush();
  // Awaited, not run on a pool thread: waiting for a build of the same
  // project that runs already must not hold one. Locals in the co_await (g++ 12).
  const asio::any_io_executor pool = ctx.blockingExecutor();
  co_await AsyncReindexProjectsAndNotify(pool, std::move(inst), std::move(names));
}

// Runs the storage change `op` on the worker pool. Its error text is answered
// 400; success is answered `status` with `answer`, then the touched project
// folders are re-indexed.
template <class Op>
asio::awaitable<void> changeThenAnswer(http::Context& ctx, std::shared_ptr<InstanceRuntime> inst, Op op,
                                       unsigned status, boost::json::object answer,
                                       std::vector<std::string> touched) {
  std::expected<void, std::string> done = co_await ctx.runBlocking(op);
  if (!done) {
    co_await ctx.abortWithError(400, done.error());
    co_return;
  }
  co_await answerThenReindex(ctx, inst, status, std::move(answer), std::move(touched));
}

}  // namespace

asio::awaitable<void> MkDirHandler(http::Context& ctx) {
  auto inst = co_await requireInstance(ctx);
  if (!inst) co_return;
  auto body = co_await ctx.readBody(ctx.bodyLimits().json);
  if (!body && body.error() == boost::beast::http::error::body_limit) {
    co_await ctx.abortWithError(413, kBodyTooLarge);
    co_return;
  }
  std::optional<std::string> path;
  std::optional<std::string> dir;
  bool ok = false;
  if (body) {
    if (auto obj = json::ParseObjectBody(*body)) {
      auto p = json::GetString(*obj, "path");
      auto d = json::GetString(*obj, "dirname");
      if (p && d) {
        ok = true;
        path = *p;
        dir = *d;
      }
    }
  }
  if (!ok) {
    co_await ctx.abortWithError(400, "invalid json");
    co_return;
  }
  const std::string syncRoot = inst->Paths.SyncRoot;
  const std::string dirname = dir.value_or("");
  if (!path.value_or("").empty()) {
    const std::string rel = joinRel(*path, dirname);
    auto op = [&] { return Mkdir(syncRoot, rel); };
    boost::json::object answer{{"created", rel}};
    std::vector<std::string> touched{firstSegment(rel)};
    co_await changeThenAnswer(ctx, inst, op, 201, std::move(answer), std::move(touched));
    co_return;
  }
  auto op = [&] {
    auto r = Mkdir(syncRoot, dirname);
    if (r) {
      // A new project gets its standard layout; these may fail without consequence.
      (void)Mkdir(syncRoot, platform::JoinPath({dirname, "content", "cars"}));
      (void)Mkdir(syncRoot, platform::JoinPath({dirname, "content", "tracks"}));
    }
    return r;
  };
  boost::json::object answer{{"created", dirname}};
  std::vector<std::string> touched{dirname};
  co_await changeThenAnswer(ctx, inst, op, 201, std::move(answer), std::move(touched));
}

namespace {

// The error text of a part whose path `rel` was refused.
std::string invalidPath(const std::string& rel) { return "invalid path " + rel; }

}  // namespace

UploadOutcome SaveUploadParts(const std::string& syncRoot, const std::string& prefix,
                              const std::vector<http::FilePart>& files, int64_t limit) {
  UploadOutcome o;
  auto root = platform::Root::Open(syncRoot);
  for (const auto& part : files) {
    // Only the last element of the client's file name counts.
    std::string name = part.filename;
    if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name.erase(0, cut + 1);
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) name.erase(0, 2);
    const std::string rel = prefix.empty() ? name : joinRel(prefix, name);
    // A name that is no file name ("", "." or "..") would make the target
    // folder itself, or its parent, the file to write.
    if (name.empty() || name == "." || name == ".." || !SecureJoin(syncRoot, rel)) {
      o.errors.push_back(invalidPath(rel));
      continue;
    }
    if (!root) {
      o.errors.push_back(root.error().text());
      continue;
    }
    const std::string target = RootRelative(rel);
    // Refused before anything is written: a path that leads out of the sync
    // root through a link, and a folder standing where the file would go.
    if (auto st = root->lstat(target); !st && st.error().outside) {
      o.errors.push_back(invalidPath(rel));
      continue;
    } else if (st && st->type == platform::EntryType::Directory) {
      o.errors.push_back(platform::MakePathError("open", root->full(target), EISDIR).text());
      continue;
    }
    if (auto r = root->mkdirAll(platform::DirName(target)); !r) {
      o.errors.push_back(r.error().outside ? invalidPath(rel) : r.error().text());
      continue;
    }
    if (part.size > static_cast<uint64_t>(limit)) {
      o.errors.push_back("file too large " + name);
      continue;
    }
    if (auto r = SaveUploadedFile(*root, part, target); !r) {
      o.errors.push_back(r.error().outside ? invalidPath(rel) : r.error().text());
      continue;
    }
    ++o.saved;
    o.touched.push_back(firstSegment(rel));
  }
  return o;
}

asio::awaitable<void> UploadHandler(http::Context& ctx, int64_t maxUploadSize) {
  auto inst = co_await requireInstance(ctx);
  if (!inst) co_return;
  // An upload's temporary name carries this run's tag, and a name left by a
  // crash is removed by a later start only when its run is on record: no
  // upload before it is.
  if (!inst->Uploads->recorded()) {
    // A local, not a temporary in the co_await: it holds a reference count.
    auto ensure = [u = inst->Uploads] { return u->ensure(); };
    const std::expected<void, std::string> recorded = co_await ctx.runBlocking(std::move(ensure));
    if (!recorded) {
      co_await ctx.abortWithError(500, "uploads not available");
      co_return;
    }
  }
  std::optional<http::Form> form = co_await readWriteForm(ctx);
  if (!form) co_return;
  if (form->kind != http::FormKind::Multipart) {
    co_await ctx.abortWithError(400, "invalid multipart");
    co_return;
  }
  std::string prefix = form->value("path");
  std::replace(prefix.begin(), prefix.end(), '\\', '/');
  prefix = platform::CleanPath(prefix);
  if (prefix == ".") prefix.clear();
  const auto& files = form->files("files");
  if (files.empty()) {
    co_await ctx.abortWithError(400, "no files");
    co_return;
  }
  const int64_t limit = maxUploadSize;
  const std::string syncRoot = inst->Paths.SyncRoot;

  UploadOutcome out = co_await ctx.runBlocking([&] { return SaveUploadParts(syncRoot, prefix, files, limit); });
  boost::json::array errors;
  for (const auto& e : out.errors) errors.emplace_back(e);
  boost::json::object answer{{"errors", std::move(errors)}, {"saved", out.saved}};
  co_await answerThenReindex(ctx, inst, 201, std::move(answer), std::move(out.touched));
}

asio::awaitable<void> DeleteHandler(http::Context& ctx) {
  auto inst = co_await requireInstance(ctx);
  if (!inst) co_return;
  std::optional<http::Form> form = co_await readWriteForm(ctx);
  if (!form) co_return;
  const std::string path = form->value("path");
  const std::string target = form->value("target");
  if (target.empty()) {
    co_await ctx.abortWithError(400, "no target");
    co_return;
  }
  const std::string rel = joinRel(path, target);
  const std::string syncRoot = inst->Paths.SyncRoot;
  auto op = [&] { return DeletePath(syncRoot, rel); };
  boost::json::object answer{{"deleted", rel}};
  std::vector<std::string> touched{firstSegment(rel)};
  co_await changeThenAnswer(ctx, inst, op, 200, std::move(answer), std::move(touched));
}

asio::awaitable<void> RenameHandler(http::Context& ctx) {
  auto inst = co_await requireInstance(ctx);
  if (!inst) co_return;
  std::optional<http::Form> form = co_await readWriteForm(ctx);
  if (!form) co_return;
  const std::string path = form->value("path");
  const std::string oldName = form->value("old_name");
  const std::string newName = form->value("new_name");
  if (oldName.empty() || newName.empty()) {
    co_await ctx.abortWithError(400, "missing fields");
    co_return;
  }
  const std::string oldRel = joinRel(path, oldName);
  const std::string newRel = joinRel(path, newName);
  const std::string syncRoot = inst->Paths.SyncRoot;
  auto op = [&] { return RenamePath(syncRoot, oldRel, newRel); };
  const std::string a = firstSegment(oldRel);
  const std::string b = firstSegment(newRel);
  std::vector<std::string> touched = a == b ? std::vector<std::string>{a} : std::vector<std::string>{a, b};
  boost::json::object answer{{"renamed", oldRel + " -> " + newRel}};
  co_await changeThenAnswer(ctx, inst, op, 200, std::move(answer), std::move(touched));
}

}  // namespace syncsrv
