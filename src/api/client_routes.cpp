/*
 * Reads what sync clients say about themselves, in headers or in a ping body, and lets the
 * registry of clients be updated, listed and pruned. The parsers return optional values so that
 * something not sent stays distinct from something sent as false or as an empty list. The handlers
 * share one order: find the instance, require its client store, check the input, then call the
 * store and turn its result into a status. Pings and deletions are awaited on the registry's
 * executor, while a listing reads its page directly.
 */
#include "api/client_routes.hpp"

#include "auth_admin.hpp"
#include "http/uri.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "platform/unicode.hpp"
#include "runtime.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

namespace syncsrv {

namespace asio = http::asio;

namespace {

// The answer to a body over its route's cap.
constexpr std::string_view kBodyTooLarge = "request body too large";

// A page of the registry as GET /clients answers it: keys in byte order, each
// record written by the clients file's own writer.
std::string clientsPageBody(const ClientStore::Page& page, uint64_t revision) {
  std::string text;
  json::Writer w(text);
  w.beginObject();
  w.key("clients");
  w.beginArray();
  for (const ClientStore::PageEntry& e : page.entries) {
    w.beginObject();
    // A since beyond the feed is from before a restart: how far behind is unknown.
    w.key("behind");
    // The comparison also protects the unsigned subtraction from wrapping. At revision 120 a since
    // of 100 gives 20, while a since of 130 or none at all gives null.
    if (e.since && *e.since <= revision) {
      w.number(revision - *e.since);
    } else {
      w.null();
    }
    w.key("id");
    w.string(e.id);
    w.key("record");
    WriteClientInfo(w, e.record);
    w.key("since");
    if (e.since) {
      w.number(*e.since);
    } else {
      w.null();
    }
    w.endObject();
  }
  w.endArray();
  w.key("next");
  // The last id on this page is what the caller sends back as "after". The emptiness check comes
  // first because back() on an empty page would be undefined.
  if (page.more && !page.entries.empty()) {
    w.string(page.entries.back().id);
  } else {
    w.null();
  }
  w.key("revision");
  w.number(revision);
  w.key("total");
  w.number(static_cast<uint64_t>(page.total));
  w.endObject();
  return text;
}

}  // namespace

// ---- client headers ----

std::string getClientID(std::string_view headerValue) { return std::string(platform::TrimSpace(headerValue)); }

std::optional<bool> parseOptBoolHeader(std::string_view headerValue) {
  const std::string_view v = platform::TrimSpace(headerValue);
  if (v.empty()) return std::nullopt;
  const std::string word = platform::ToLower(v);
  if (word == "1" || word == "true" || word == "yes" || word == "ja") return true;
  if (word == "0" || word == "false" || word == "no" || word == "nein") return false;
  return std::nullopt;
}

std::optional<std::vector<std::string>> parseAutoSyncSeriesHeader(std::string_view headerValue) {
  std::string_view v = platform::TrimSpace(headerValue);
  if (v.empty()) return std::nullopt;
  // A given list even when nothing is left: "," clears the stored series.
  std::vector<std::string> out;
  while (true) {
    const size_t comma = v.find(',');
    // Without a comma left, substr(0, npos) takes the whole rest, so the last piece is handled
    // before the loop breaks. "a, ,b," gives a and b.
    const std::string_view piece = platform::TrimSpace(v.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

std::string getClientID(const http::Request& req) {
  const std::string v = req.header(kHeaderClientID);
  return getClientID(std::string_view(v));
}

std::optional<bool> parseOptBoolHeader(const http::Request& req, std::string_view name) {
  const std::string v = req.header(name);
  return parseOptBoolHeader(std::string_view(v));
}

std::optional<std::vector<std::string>> parseAutoSyncSeriesHeader(const http::Request& req) {
  const std::string v = req.header(kHeaderAutoSyncSeries);
  return parseAutoSyncSeriesHeader(std::string_view(v));
}

// ---- client endpoints ----

std::expected<clientPingReq, std::string> parseClientPingReq(std::string_view body) {
  auto obj = json::ParseObjectBody(body);
  if (!obj) return std::unexpected(obj.error().message);
  clientPingReq req;
  // Reading goes on after a bad field and each later failure overwrites the earlier one, so the
  // message returned is that of the last bad field.
  std::optional<std::string> failure;
  // A field that is absent leaves the member at its default; only a value that was really read
  // replaces it.
  auto text = [&](std::string_view name, std::string& into) {
    auto v = json::GetString(*obj, name);
    if (!v) {
      failure = v.error().message;
    } else if (*v) {
      into = std::move(**v);
    }
  };
  // The optional is stored as it came, which keeps a flag that was not sent apart from one sent as
  // false.
  auto flag = [&](std::string_view name, std::optional<bool>& into) {
    auto v = json::GetBool(*obj, name);
    if (!v) {
      failure = v.error().message;
    } else {
      into = *v;
    }
  };
  text("client_id", req.ClientID);
  text("version", req.Version);
  text("platform", req.Platform);
  text("language", req.Language);
  text("ts", req.TS);
  flag("autostart", req.Autostart);
  flag("auto_sync_enabled", req.AutoSyncEnabled);
  if (auto series = json::GetStringList(*obj, "auto_sync_series"); !series) {
    failure = series.error().message;
  } else {
    req.AutoSyncSeries = std::move(*series);
  }
  flag("configured", req.Configured);
  if (failure) return std::unexpected(*failure);
  // The registry's limits apply to the bytes as sent: the readers above turn
  // invalid UTF-8 into U+FFFD, which would hide it and change the length.
  auto raw = [&](std::string_view name) {
    // The views point into obj, which therefore has to live until CheckClientFields has returned.
    // A field that is missing or no string is checked as empty text.
    const boost::json::value* v = json::FindField(*obj, name);
    return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
  };
  std::vector<std::string> rawSeries;
  if (const boost::json::value* v = json::FindField(*obj, "auto_sync_series"); v != nullptr && v->is_array()) {
    for (const boost::json::value& e : v->get_array()) {
      // An element that is no string becomes an empty entry instead of being skipped, so the
      // checked list is as long as the array sent.
      rawSeries.emplace_back(e.is_string() ? std::string_view(e.get_string()) : std::string_view());
    }
  }
  if (auto ok = CheckClientFields({{"client_id", raw("client_id")},
                                   {"version", raw("version")},
                                   {"platform", raw("platform")},
                                   {"language", raw("language")},
                                   {"ts", raw("ts")}},
                                  rawSeries);
      !ok) {
    return std::unexpected(ok.error());
  }
  return req;
}

http::asio::awaitable<void> ClientPingHandler(http::Context& ctx) {
  auto inst = co_await requireInstance(ctx);
  if (!inst) co_return;
  std::shared_ptr<ClientStore> store = inst->Clients;
  if (!store) {
    co_await ctx.abortWithError(500, "clients store not available");
    co_return;
  }
  auto body = co_await ctx.readBody(ctx.bodyLimits().json);
  // Only a body over the cap gets 413; any other read failure falls through to the 400 below.
  if (!body && body.error() == boost::beast::http::error::body_limit) {
    co_await ctx.abortWithError(413, kBodyTooLarge);
    co_return;
  }
  // Starts out as a failure so that a body that could not be read and one that could not be parsed
  // take the same path. The message inside is not sent; the client gets the fixed text.
  std::expected<clientPingReq, std::string> req = std::unexpected(std::string("unreadable body"));
  if (body) req = parseClientPingReq(*body);
  // The registry keeps ids trimmed, as removals name them: blanks alone are no id.
  if (!req || platform::TrimSpace(req->ClientID).empty()) {
    co_await ctx.abortWithError(400, "invalid json or client_id");
    co_return;
  }
  // The answer waits for the journal write; no thread waits with it. Locals,
  // not temporaries, in the co_await expression (g++ 12).
  const http::asio::any_io_executor pool = inst->registryExecutor();
  std::string ip = ClientIP(ctx.req);
  const std::expected<void, ClientStoreError> saved = co_await store->AsyncPing(pool, std::move(ip), std::move(*req));
  // A refusal by the store is blamed on the request and answered like a malformed body; every
  // other store error is a 500.
  if (!saved && saved.error().code == ClientStoreErrc::Refused) {
    co_await ctx.abortWithError(400, "invalid json or client_id");
    co_return;
  }
  if (!saved) {
    co_await ctx.abortWithError(500, "could not store client ping");
    co_return;
  }
  // Reached only once the store has reported success, so a 204 tells the client that its ping was
  // recorded.
  ctx.writer->writeHeader(204);
}

std::optional<size_t> parseClientsLimit(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Past the cap the rest only needs to be digits.
    if (v <= kMaxClientsPage) v = v * 10 + static_cast<size_t>(c - '0');
  }
  if (v == 0) return std::nullopt;
  return std::min(v, kMaxClientsPage);
}

http::asio::awaitable<void> ListClientsHandler(http::Context& ctx) {
  auto inst = co_await requireInstance(ctx);
  if (!inst) co_return;
  std::shared_ptr<ClientStore> store = inst->Clients;
  if (!store) {
    co_await ctx.abortWithError(500, "clients store not available");
    co_return;
  }
  const http::Query query = http::ParseQuery(ctx.req.rawQuery);
  const std::string limitText = query.get("limit");
  size_t limit = kDefaultClientsPage;
  // A blank limit counts as not given and leaves the default of 500, whereas "0" is given and ends
  // in a 400.
  if (const std::string_view v = platform::TrimSpace(limitText); !v.empty()) {
    const std::optional<size_t> parsed = parseClientsLimit(v);
    if (!parsed) {
      co_await ctx.abortWithError(400, "invalid limit");
      co_return;
    }
    limit = *parsed;
  }
  // Ids are compared byte for byte: "after" is taken as sent, not trimmed.
  std::optional<std::string> after;
  // Presence is asked separately because get alone could not tell "after=" from a query without
  // it.
  if (query.has("after")) after = query.get("after");
  // Read before the page: if the feed moves on in between, a client may show a since above this
  // revision, and clientsPageBody then writes null for it. Without a feed the revision is 0.
  const uint64_t revision = inst->ChangeFeed ? inst->ChangeFeed->currentRevision() : 0;
  const ClientStore::Page page = store->ClientsPage(after, limit);

  const std::string text = clientsPageBody(page, revision);
  http::SetNoCache(ctx.writer->header());
  co_await ctx.json(200, text);
}

http::asio::awaitable<void> DeleteClientHandler(http::Context& ctx) {
  auto inst = co_await requireInstance(ctx);
  if (!inst) co_return;
  std::shared_ptr<ClientStore> store = inst->Clients;
  if (!store) {
    co_await ctx.abortWithError(500, "clients store not available");
    co_return;
  }
  const std::string raw = ctx.param("id");
  // Trimmed because ids are stored that way; ClientPingHandler refuses blank ones for the same
  // reason.
  const std::string id(platform::TrimSpace(raw));
  if (id.empty()) {
    co_await ctx.abortWithError(400, "missing client id");
    co_return;
  }
  const http::asio::any_io_executor pool = inst->registryExecutor();
  // Two levels of result: the outer one fails when the store could not do the deletion (500), the
  // inner bool is false when there was no such client (404). The id is not moved in, as the answer
  // below still names it.
  const std::expected<bool, std::string> found = co_await store->AsyncDelete(pool, id);
  if (!found) {
    co_await ctx.abortWithError(500, "could not delete client");
    co_return;
  }
  if (!*found) {
    co_await ctx.abortWithError(404, "client not found");
    co_return;
  }
  const std::string text = json::Write(boost::json::object{{"deleted", id}});
  co_await ctx.json(200, text);
}

}  // namespace syncsrv
