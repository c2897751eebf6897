/*
 * Turns a user's attributes into one JSON text and back. Writing walks the list from
 * allAttributeTexts and sorts each set text into the top object or a nested address object, then
 * adds the extras. Reading parses the whole text first, runs the same text check once for the top
 * level and once for "address", and converts the extras last. The first error ends the reading, so
 * a caller gets either complete attributes or an error.
 */
#include "authelia/attributes_json.hpp"

#include <boost/json.hpp>

#include "platform/text.hpp"

namespace quorvane::authelia {
namespace {

namespace json = boost::json;
using platform::concat;
using platform::Error;

json::value scalarToJson(const ExtraScalar& scalar) {
  return std::visit(
      [](const auto& value) -> json::value {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return json::string(value);
        } else {
          return json::value(value);
        }
      },
      scalar);
}

json::value extraToJson(const ExtraValue& value) {
  // The emptiness test keeps items[0] from being read on an empty list; null is written instead.
  if (!value.multiValued) return value.items.empty() ? json::value() : scalarToJson(value.items[0]);
  json::array items;
  for (const ExtraScalar& item : value.items) items.push_back(scalarToJson(item));
  return items;
}

platform::Result<ExtraScalar> scalarFromJson(const json::value& value, std::string_view name) {
  if (value.is_string()) return ExtraScalar(std::string(value.as_string()));
  if (value.is_bool()) return ExtraScalar(value.as_bool());
  if (value.is_int64()) return ExtraScalar(value.as_int64());
  // The parser yields an unsigned number only when it does not fit a signed one, and the bound
  // keeps the cast from changing a value: 9223372036854775808 falls through to the error.
  if (value.is_uint64() && value.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return ExtraScalar(static_cast<std::int64_t>(value.as_uint64()));
  }
  // Fractions such as 1.5, null, objects and arrays nested in an array all end here.
  return Error(
      concat("attributes: extra ", platform::quoted(name), ": not a string, integer or boolean"));
}

// The JSON's shape decides the kind: "a" becomes a single value, while ["a"] stays a sequence of
// one, matching what extraToJson writes.
platform::Result<ExtraValue> extraFromJson(const json::value& value, std::string_view name) {
  if (!value.is_array()) {
    auto scalar = scalarFromJson(value, name);
    if (!scalar) return scalar.error();
    return ExtraValue::single(std::move(*scalar));
  }
  std::vector<ExtraScalar> items;
  for (const json::value& item : value.as_array()) {
    auto scalar = scalarFromJson(item, name);
    if (!scalar) return scalar.error();
    items.push_back(std::move(*scalar));
  }
  return ExtraValue::sequence(std::move(items));
}

// The texts of one level: the top (the profile texts) or "address".
platform::Status textsFromJson(const json::object& object, bool address,
                               UserAttributes& attributes) {
  for (const auto& member : object) {
    // Skipped at the top level only, because attributesFromJson reads these two itself.
    if (!address && (member.key() == "address" || member.key() == "extra")) continue;
    const auto& all = allAttributeTexts();
    // Level and key must both match, so an address part placed at the top level is refused as
    // unknown.
    const auto* field = std::find_if(all.begin(), all.end(), [&](AttributeText text) {
      return isAddressPart(text) == address && keyOf(text) == member.key();
    });
    const std::string where = concat(address ? "address." : "", std::string_view(member.key()));
    if (field == all.end()) {
      return Error(concat("attributes: unknown attribute ", platform::quoted(where)));
    }
    if (!member.value().is_string()) {
      return Error(concat("attributes: ", platform::quoted(where), ": not a string"));
    }
    attributes.setText(*field, std::string(member.value().as_string()));
  }
  return platform::success();
}

}  // namespace

// Boost's object keeps insertion order, so the order of these steps is the order of the members in
// the text.
std::string attributesToJson(const UserAttributes& attributes) {
  json::object object;
  json::object address;
  for (const AttributeText field : allAttributeTexts()) {
    const std::string_view text = attributes.text(field);
    if (text.empty()) continue;
    (isAddressPart(field) ? address : object)[keyOf(field)] = text;
  }
  // Added only when filled, so no empty "address" object is written.
  if (!address.empty()) object["address"] = std::move(address);
  if (!attributes.extra().empty()) {
    json::object extra;
    for (const ExtraAttribute& attribute : attributes.extra()) {
      extra[attribute.name] = extraToJson(attribute.value);
    }
    object["extra"] = std::move(extra);
  }
  return json::serialize(object);
}

platform::Result<UserAttributes> attributesFromJson(std::string_view text) {
  boost::system::error_code failure;
  // With an error code passed, malformed text is reported through it instead of by an exception.
  const json::value document = json::parse(text, failure);
  if (failure) return Error(concat("attributes: not JSON: ", failure.message()));
  if (!document.is_object()) return Error("attributes: not a JSON object");
  const json::object& object = document.as_object();
  UserAttributes attributes;
  if (auto status = textsFromJson(object, false, attributes); !status) return status.error();
  // Only a missing member is skipped: "address": null is present and therefore an error, as it is
  // for "extra".
  if (const json::value* address = object.if_contains("address")) {
    if (!address->is_object()) return Error("attributes: \"address\": not an object");
    if (auto status = textsFromJson(address->as_object(), true, attributes); !status) {
      return status.error();
    }
  }
  if (const json::value* extra = object.if_contains("extra")) {
    if (!extra->is_object()) return Error("attributes: \"extra\": not an object");
    std::vector<ExtraAttribute> values;
    for (const auto& member : extra->as_object()) {
      auto value = extraFromJson(member.value(), member.key());
      if (!value) return value.error();
      // The name is copied because the parsed document ends with this function.
      values.push_back({std::string(member.key()), std::move(*value)});
    }
    attributes.setExtra(std::move(values));
  }
  return attributes;
}

}  // namespace quorvane::authelia
