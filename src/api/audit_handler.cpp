#include "api/audit_handler.hpp"

#include <charconv>

#include "api/stored_json.hpp"
#include "http/error_reply.hpp"
#include "http/json.hpp"
#include "platform/text.hpp"
#include "platform/time_text.hpp"

namespace quorvane::api {
namespace {

using platform::concat;

constexpr std::int64_t kDefaultLimit = 100;
constexpr std::int64_t kMaxLimit = 1000;
// Far beyond any trail, and small enough for every SQLite integer.
constexpr std::int64_t kMaxOffset = std::int64_t{1} << 53;
// The most one answer holds; the rows after it come with the next page.
constexpr std::size_t kMaxPageBytes = 1 << 20;

// A parameter of plain decimal digits within [low, high]; the fallback when
// absent or empty; none when malformed or out of range.
std::optional<std::int64_t> wholeNumber(const http::Request& r, std::string_view name,
                                        std::int64_t fallback, std::int64_t low,
                                        std::int64_t high) {
  const auto text = r.queryValue(name);
  if (!text || text->empty()) return fallback;
  std::int64_t value = 0;
  const char* end = text->data() + text->size();
  const auto [stopped, error] = std::from_chars(text->data(), end, value);
  if (error != std::errc() || stopped != end || (*text)[0] == '-' || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// The filters as the request gave them, for the next page's address.
struct AuditFilters {
  std::vector<std::pair<std::string_view, std::string>> given;
};

// The next page's address: the same limit and filters (the user as the query cut it).
std::string nextPageTarget(const users::AuditQuery& query, const AuditFilters& filters,
                           std::int64_t limit, std::int64_t nextOffset) {
  std::string target = concat("/api/audit?limit=", limit, "&offset=", nextOffset);
  if (query.username) {
    target += concat("&user=", http::encodeQueryValue(users::auditUsername(*query.username)));
  }
  for (const auto& [name, value] : filters.given) {
    target += concat("&", name, "=", http::encodeQueryValue(value));
  }
  return target;
}

// Reads actor, action, since and until into the query; an error is the 400's message.
platform::Status readFilters(const http::Request& r, users::AuditQuery& query,
                             AuditFilters& filters) {
  for (const std::string_view name : {"actor", "action"}) {
    auto value = r.queryValue(name);
    if (!value || value->empty()) continue;
    filters.given.emplace_back(name, *value);
    (name == "actor" ? query.actor : query.action) = std::move(*value);
  }
  for (const std::string_view name : {"since", "until"}) {
    auto value = r.queryValue(name);
    if (!value || value->empty()) continue;
    const auto when = platform::parseRfc3339(*value);
    if (!when) {
      return platform::Error(concat("Invalid ", name,
                                    ": an RFC 3339 date-time is required, such as "
                                    "2026-12-14T10:00:00Z"));
    }
    filters.given.emplace_back(name, *value);
    (name == "since" ? query.since : query.until) = platform::sqliteUtcText(*when);
  }
  return platform::success();
}

void writeRecord(http::JsonWriter& out, const users::AuditRecord& record) {
  out.beginObject();
  out.key("id").number(record.id);
  out.key("time").string(platform::sqliteTimeToRfc3339(record.time));
  out.key("actor").string(record.actor);
  out.key("action").string(record.action);
  out.key("username").string(record.username);
  out.key("success").boolean(record.success);
  out.key("detail").string(record.detail);
  out.key("changes");
  writeStoredObject(out, record.changes);
  out.endObject();
}

}  // namespace

std::shared_ptr<AuditHandler> NewAuditHandler(std::shared_ptr<const users::UsersService> users) {
  return std::make_shared<AuditHandler>(std::move(users));
}

void AuditHandler::RegisterRoutes(http::Router& router) const {
  router.handle("GET /api/audit",
                [this](http::Response& w, http::Request& r) { handleList(w, r); });
}

void AuditHandler::handleList(http::Response& w, http::Request& r) const {
  users::AuditQuery query;
  const auto limit = wholeNumber(r, "limit", kDefaultLimit, 1, kMaxLimit);
  if (!limit)
    return http::writeError(w, 400, "Invalid limit: a whole number from 1 to 1000 is required");
  const auto offset = wholeNumber(r, "offset", 0, 0, kMaxOffset);
  if (!offset) return http::writeError(w, 400, "Invalid offset: a whole number from 0 is required");
  // One row more than the page, to know whether another page follows.
  query.limit = *limit + 1;
  query.offset = *offset;
  if (auto user = r.queryValue("user"); user && !user->empty()) query.username = std::move(*user);
  AuditFilters filters;
  if (auto read = readFilters(r, query, filters); !read) {
    return http::writeError(w, 400, read.error().message());
  }

  auto records = users_->auditTrail(query);
  if (!records) return http::writeError(w, records.error());
  http::JsonWriter out;
  out.beginArray();
  std::int64_t listed = 0;
  for (const auto& record : *records) {
    if (listed == *limit) break;
    http::JsonWriter row;
    writeRecord(row, record);
    // The first row always fits: each text of a row is cut short.
    if (listed > 0 && out.text().size() + row.text().size() + 2 > kMaxPageBytes) break;
    out.raw(row.text());
    ++listed;
  }
  out.endArray();
  if (static_cast<std::size_t>(listed) < records->size()) {
    http::setNextPageLink(w, nextPageTarget(query, filters, *limit, *offset + listed));
  }
  http::writeJson(w, out.take());
}

}  // namespace quorvane::api
