#include "api/bulk_request.hpp"

#include <boost/json.hpp>

#include <cctype>

#include "api/json_body.hpp"
#include "platform/text.hpp"

namespace quorvane::api {
namespace {

namespace json = boost::json;
using platform::concat;
using platform::Error;
using platform::Result;
using platform::Status;

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The member of an object for a field name: every member whose name equals
// it, exactly or without regard to case, sets the field, so the last one counts.
const json::value* member(const json::object& object, std::string_view name) {
  const json::value* found = nullptr;
  for (const auto& entry : object) {
    if (equalIgnoringCase(entry.key(), name)) found = &entry.value();
  }
  return found;
}

Error kindError(const json::value& value, std::string_view field, std::string_view type) {
  return Error(concat("json: cannot unmarshal ", jsonKindName(value), " into field ", field,
                      " of type ", type));
}

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80                    ? 1
                    : lead >= 0xC2 && lead <= 0xDF ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
    bool valid = length > 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      if (k == 1 && valid) {  // overlong forms, surrogates and values past U+10FFFF
        valid = !(lead == 0xE0 && next < 0xA0) && !(lead == 0xED && next > 0x9F) &&
                !(lead == 0xF0 && next < 0x90) && !(lead == 0xF4 && next > 0x8F);
      }
    }
    if (!valid) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

Status readText(const json::value* value, std::string_view field, std::string& out) {
  if (value == nullptr || value->is_null()) return platform::success();
  if (!value->is_string()) return kindError(*value, field, "string");
  out = validUtf8(value->get_string());
  return platform::success();
}

Status readGroups(const json::value* value, std::vector<std::string>& out) {
  if (value == nullptr || value->is_null()) return platform::success();
  if (!value->is_array()) return kindError(*value, "users.groups", "[]string");
  out.clear();
  for (const auto& item : value->get_array()) {
    std::string group;
    if (auto ok = readText(&item, "users.groups", group); !ok) return ok;
    out.push_back(std::move(group));
  }
  return platform::success();
}

Status readUser(const json::value& value, UserCreate& user) {
  if (value.is_null()) return platform::success();
  if (!value.is_object()) return kindError(value, "users", "api.UserCreate");
  const auto& object = value.get_object();
  if (auto ok = readText(member(object, "username"), "users.username", user.Username); !ok)
    return ok;
  if (auto ok = readText(member(object, "display_name"), "users.display_name", user.DisplayName);
      !ok) {
    return ok;
  }
  if (auto ok = readText(member(object, "email"), "users.email", user.Email); !ok) return ok;
  return readGroups(member(object, "groups"), user.Groups);
}

Result<BulkUserRequest> readRequest(const json::value& document) {
  BulkUserRequest request;
  if (document.is_null()) return request;
  if (!document.is_object()) return kindError(document, "(request)", "api.BulkUserRequest");
  const json::value* users = member(document.get_object(), "users");
  if (users == nullptr || users->is_null()) return request;
  if (!users->is_array()) return kindError(*users, "users", "[]api.UserCreate");
  request.Users.resize(users->get_array().size());
  for (size_t i = 0; i < request.Users.size(); ++i) {
    if (auto ok = readUser(users->get_array()[i], request.Users[i]); !ok) return ok.error();
  }
  return request;
}

}  // namespace

Result<BulkUserRequest> decodeBulkUserRequest(std::string_view body) {
  auto document = parseJsonBody(body, JsonBodyRules{});
  if (!document) return document.error();
  return readRequest(*document);
}

}  // namespace quorvane::api
