#include "api/token_request.hpp"

#include <boost/json.hpp>

#include "api/json_body.hpp"
#include "platform/text.hpp"
#include "users/user_rules.hpp"

namespace quorvane::api {
namespace {

using platform::concat;
using platform::Error;

// An object of one text.
constexpr std::size_t kMaxTokenBodyDepth = 2;

}  // namespace

platform::Result<std::string> decodeTokenCreate(std::string_view body) {
  auto object = parseJsonObjectBody(body, kMaxTokenBodyDepth);
  if (!object) return object.error();
  const boost::json::value* name = nullptr;
  for (const auto& member : *object) {
    if (member.key() != "name") {
      return Error(concat("Unknown member ", users::quotedForMessage(member.key())));
    }
    name = &member.value();
  }
  if (name == nullptr) return Error("Member \"name\" is required: the new token's name");
  if (!name->is_string()) return Error("Member \"name\" must be a string");
  return std::string(name->get_string());
}

}  // namespace quorvane::api
