#include "api/user_list_query.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text.hpp"

namespace quorvane::api {
namespace {

using platform::concat;
using platform::Error;

// A search text longer than this is no name anyone types.
constexpr std::size_t kMaxSearchBytes = 1024;

// Ten years: any expiry anyone plans.
constexpr std::int64_t kMaxExpiringWithinDays = 3650;
// The longest dormancy asked for: a hundred years.
constexpr std::int64_t kMaxDormantDays = 36500;

constexpr std::string_view kListParameters[] = {
    "q", "group", "disabled", "limit", "offset", "dormant_days", "expiring_within_days"};
// GET /api/groups takes the search and the paging of GET /api/users.
constexpr std::string_view kGroupListParameters[] = {"q", "limit", "offset"};

Error invalid(std::string_view name, std::string_view why) {
  return Error(concat("Invalid query parameter \"", name, "\": ", why));
}

// A decimal number of digits only, within [minimum, maximum].
std::optional<std::int64_t> readInteger(std::string_view text, std::int64_t minimum,
                                        std::int64_t maximum) {
  // The digit check comes first because std::from_chars would take a leading minus sign. Empty
  // text, "-5", "+5" and "5 " are refused here, while "007" passes and reads as 7.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: "9223372036854775808" is one above the largest int64 and
  // comes back as an error, not as a wrapped value.
  if (failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < minimum || value > maximum) return std::nullopt;
  return value;
}

platform::Status readParameter(users::UserFilter& filter, std::string_view name,
                               const std::string& value) {
  if (name == "q") {
    if (value.size() > kMaxSearchBytes) return invalid(name, "longer than 1024 bytes");
    filter.text = value;
  } else if (name == "group") {
    filter.group = value;
  } else if (name == "disabled") {
    if (value != "true" && value != "false") return invalid(name, "must be true or false");
    filter.disabled = value == "true";
  } else if (name == "limit") {
    const auto limit = readInteger(value, 1, kMaxPageSize);
    if (!limit) return invalid(name, "must be an integer from 1 to 1000");
    filter.limit = *limit;
  } else if (name == "expiring_within_days") {
    const auto days = readInteger(value, 0, kMaxExpiringWithinDays);
    if (!days) return invalid(name, "must be an integer from 0 to 3650");
    filter.expiringWithinDays = *days;
  } else if (name == "dormant_days") {
    const auto days = readInteger(value, 1, kMaxDormantDays);
    if (!days) return invalid(name, "must be an integer from 1 to 36500");
    filter.dormantDays = *days;
  } else if (name == "offset") {
    // There is no upper bound of its own, so the limit is what an int64 holds; a larger number
    // gets the same message as a negative one.
    const auto offset = readInteger(value, 0, std::numeric_limits<std::int64_t>::max());
    if (!offset) return invalid(name, "must be an integer of 0 or more");
    filter.offset = *offset;
  }
  return platform::success();
}

bool isOneOf(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool hasQuery(const http::Request& r, std::span<const std::string_view> names) {
  const auto params = r.queryParams();
  return std::any_of(params.begin(), params.end(),
                     [names](const http::QueryParam& param) { return isOneOf(names, param.name); });
}

// The parameters among names into a filter; the first of repeated ones counts.
platform::Result<users::UserFilter> parseQuery(const http::Request& r,
                                               std::span<const std::string_view> names) {
  users::UserFilter filter;
  std::vector<std::string_view> seen;
  const auto params = r.queryParams();
  for (const auto& param : params) {
    if (!isOneOf(names, param.name)) continue;
    if (std::find(seen.begin(), seen.end(), param.name) != seen.end()) continue;
    seen.push_back(param.name);
    if (!param.value) return invalid(param.name, "malformed percent-encoding");
    if (auto ok = readParameter(filter, param.name, *param.value); !ok) return ok.error();
  }
  return filter;
}

}  // namespace

bool hasListQuery(const http::Request& r) { return hasQuery(r, kListParameters); }

platform::Result<users::UserFilter> parseListQuery(const http::Request& r) {
  return parseQuery(r, kListParameters);
}

// Each optional part ends with "&" and offset, which is present in every target, closes the text
// without one. A filter with group "ops" and limit 50, continued at 100, gives
// "/api/users?group=ops&limit=50&offset=100". The filter's own offset is not used.
std::string nextPageTarget(const users::UserFilter& filter, std::int64_t nextOffset) {
  std::string target = "/api/users?";
  if (filter.text) target += concat("q=", http::encodeQueryValue(*filter.text), "&");
  if (filter.group) target += concat("group=", http::encodeQueryValue(*filter.group), "&");
  // The test is whether the parameter was given, not its value, so disabled=false is carried to
  // the next page too.
  if (filter.disabled) target += concat("disabled=", *filter.disabled ? "true" : "false", "&");
  if (filter.expiringWithinDays) {
    target += concat("expiring_within_days=", *filter.expiringWithinDays, "&");
  }
  if (filter.dormantDays) target += concat("dormant_days=", *filter.dormantDays, "&");
  if (filter.limit) target += concat("limit=", *filter.limit, "&");
  target += concat("offset=", nextOffset);
  return target;
}

bool hasGroupListQuery(const http::Request& r) { return hasQuery(r, kGroupListParameters); }

platform::Result<users::GroupFilter> parseGroupListQuery(const http::Request& r) {
  auto read = parseQuery(r, kGroupListParameters);
  if (!read) return read.error();
  return users::GroupFilter{std::move(read->text), read->limit, read->offset};
}

std::string nextGroupsPageTarget(const users::GroupFilter& filter, std::int64_t nextOffset) {
  std::string target = "/api/groups?";
  if (filter.text) target += concat("q=", http::encodeQueryValue(*filter.text), "&");
  if (filter.limit) target += concat("limit=", *filter.limit, "&");
  target += concat("offset=", nextOffset);
  return target;
}

void setPageHeaders(http::Response& w, std::int64_t limit, std::int64_t offset, std::int64_t listed,
                    std::int64_t total,
                    const std::function<std::string(std::int64_t)>& nextTarget) {
  const std::int64_t next = offset + listed;
  // Only a full page can have more after it.
  if (listed == limit && next < total) http::setNextPageLink(w, nextTarget(next));
  w.headers.set("X-Total-Count", std::to_string(total));
}

}  // namespace quorvane::api
