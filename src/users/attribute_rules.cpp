#include "users/attribute_rules.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/text.hpp"
#include "users/locale_rule.hpp"
#include "users/profile_url.hpp"
#include "users/user_rules.hpp"

namespace quorvane::users {
namespace {

namespace json = boost::json;
using authelia::AttributeText;
using authelia::ExtraScalar;
using authelia::ExtraValue;
using config::ExtraAttributeDeclaration;
using platform::concat;
using platform::Error;
using platform::Result;
using platform::Status;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True for an empty text, so callers check the length first.
bool all(std::string_view text, bool (*test)(char)) {
  return std::all_of(text.begin(), text.end(), test);
}

// The month must be 1 to 12, as it indexes the table unchecked. February has 29 days in 2024 and
// 2000, but 28 in 2023 and in 2100, which is divisible by 100 and not by 400.
int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Year 0000 stands for a withheld year: 29 February stays possible.
  const bool leap = year == 0 || (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0));
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Expects digits only and has no overflow check; the callers pass two or four digits, so "07"
// gives 7 and the largest value is 9999.
int number(std::string_view digits) {
  int value = 0;
  for (const char c : digits) value = value * 10 + (c - '0');
  return value;
}

Error attributeError(std::string_view where, std::string_view problem) {
  return Error(concat("attributes.", where, ": ", problem));
}

// The text of a member, checked for its kind, length and syntax.
Result<std::string> readText(const json::value& value, AttributeText field,
                             std::string_view where) {
  if (!value.is_string()) return attributeError(where, "must be a string");
  const json::string& text = value.get_string();
  // Counts bytes, not characters: a text with accents or other non-ASCII letters reaches the limit
  // with fewer characters.
  if (text.size() > kMaxTextBytes) {
    return attributeError(where, concat("too long (max ", kMaxTextBytes, " bytes)"));
  }
  const std::string_view view(text);
  // Returned before the syntax checks, so an empty website or birthdate is accepted instead of
  // being refused as malformed.
  if (view.empty()) return std::string();
  switch (field) {
    case AttributeText::kWebsite:
    case AttributeText::kProfile:
    case AttributeText::kPicture:
      if (!users::isProfileUrl(view)) return attributeError(where, "not an http(s) URL");
      break;
    case AttributeText::kLocale:
      if (!users::isKnownLocale(view)) {
        return attributeError(where, "not a language tag Authelia knows");
      }
      break;
    case AttributeText::kBirthdate:
      if (!isBirthdate(view)) {
        return attributeError(where, "not a date as YYYY-MM-DD, YYYY or 0000-MM-DD");
      }
      break;
    // The other texts have no syntax of their own; kind and length are all that is checked.
    default:
      break;
  }
  return std::string(view);
}

// The texts of one level: the top (the profile texts) or "address".
Status readTexts(const json::object& object, bool address, authelia::UserAttributes& attributes) {
  for (const auto& member : object) {
    const std::string_view key = member.key();
    // These two hold objects and are read by readRequestAttributes itself. Inside "address" the
    // skip does not apply, so a member named "extra" there is an unknown attribute.
    if (!address && (key == "address" || key == "extra")) continue;
    const auto& all = authelia::allAttributeTexts();
    const auto* field = std::find_if(all.begin(), all.end(), [&](AttributeText text) {
      // The level has to match as well as the name: a part of the address given at the top level
      // is unknown, and so is a profile text inside "address".
      return authelia::isAddressPart(text) == address && authelia::keyOf(text) == key;
    });
    const std::string where = concat(address ? "address." : "", key);
    if (field == all.end()) {
      return Error(concat("attributes: unknown attribute ", quotedForMessage(where)));
    }
    auto text = readText(member.value(), *field, where);
    if (!text) return text.error();
    attributes.setText(*field, std::move(*text));
  }
  return platform::success();
}

// "an integer", "a boolean", "a string".
std::string typeName(ExtraAttributeDeclaration::ValueType type) {
  const std::string_view name = config::valueTypeName(type);
  // Picks the article for the error texts: "an" fits only the integer type.
  return concat(type == ExtraAttributeDeclaration::ValueType::Integer ? "an " : "a ", name);
}

// One value of a declared type; none for an empty text, which is left out.
Result<std::optional<ExtraScalar>> readExtraScalar(const json::value& value,
                                                   const ExtraAttributeDeclaration& declaration,
                                                   std::string_view where) {
  using Type = ExtraAttributeDeclaration::ValueType;
  const auto wrongKind = [&] {
    return attributeError(where, concat("must be ", typeName(declaration.Type)));
  };
  switch (declaration.Type) {
    case Type::String: {
      if (!value.is_string()) return wrongKind();
      if (value.get_string().size() > kMaxTextBytes) {
        return attributeError(where, concat("too long (max ", kMaxTextBytes, " bytes)"));
      }
      // An empty text is no error but yields no value; the callers then drop it.
      if (value.get_string().empty()) return std::optional<ExtraScalar>();
      return std::optional<ExtraScalar>(std::string(value.get_string()));
    }
    case Type::Integer:
      if (value.is_int64()) return std::optional<ExtraScalar>(value.get_int64());
      // Boost.JSON's parser gives an integer above INT64_MAX as unsigned, while a value built in
      // code may be unsigned and small. So an unsigned 5 is taken as 5, and 9223372036854775808,
      // one above the maximum, is refused. A number such as 3.0 is a double and is refused too.
      if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return std::optional<ExtraScalar>(static_cast<std::int64_t>(value.get_uint64()));
      }
      return wrongKind();
    case Type::Boolean:
      if (!value.is_bool()) return wrongKind();
      return std::optional<ExtraScalar>(value.get_bool());
  }
  // Reached only if the type is none of the enumerators handled above.
  return wrongKind();
}

// An extra attribute's value; none when nothing is left of it (an empty text).
Result<std::optional<ExtraValue>> readExtraValue(const json::value& value,
                                                 const ExtraAttributeDeclaration& declaration,
                                                 std::string_view where) {
  if (!declaration.MultiValued) {
    auto scalar = readExtraScalar(value, declaration, where);
    if (!scalar) return scalar.error();
    if (!*scalar) return std::optional<ExtraValue>();
    return std::optional<ExtraValue>(ExtraValue::single(std::move(**scalar)));
  }
  if (!value.is_array()) {
    return attributeError(where, concat("must be an array (multi-valued) of values each ",
                                        typeName(declaration.Type)));
  }
  const json::array& array = value.get_array();
  // Counts the items as sent, before empty texts are dropped, so an array over the limit is
  // refused even if most of it is empty.
  if (array.size() > kMaxExtraValues) {
    return attributeError(where, concat("more than ", kMaxExtraValues, " values"));
  }
  std::vector<ExtraScalar> items;
  for (const json::value& item : array) {
    auto scalar = readExtraScalar(item, declaration, where);
    if (!scalar) return scalar.error();
    // Empty texts vanish without an error: ["a","","b"] becomes two items.
    if (*scalar) items.push_back(std::move(**scalar));
  }
  // An array that is empty, or holds only empty texts, still yields a sequence without items,
  // unlike a single empty text, which yields no value at all.
  return std::optional<ExtraValue>(ExtraValue::sequence(std::move(items)));
}

Status readExtra(const json::value& value, const config::ExtraAttributeDeclarations& declared,
                 authelia::UserAttributes& attributes) {
  if (!value.is_object()) return attributeError("extra", "must be an object");
  const json::object& object = value.get_object();
  // Checked before any member is read, which bounds the work of the loop and its search through
  // the declarations.
  if (object.size() > kMaxExtraAttributes) {
    return attributeError("extra", concat("more than ", kMaxExtraAttributes, " attributes"));
  }
  std::vector<authelia::ExtraAttribute> extra;
  for (const auto& member : object) {
    const std::string_view name = member.key();
    const auto declaration =
        std::find_if(declared.begin(), declared.end(),
                     [&](const ExtraAttributeDeclaration& d) { return d.Name == name; });
    if (declaration == declared.end()) {
      return Error(concat("attributes.extra: ", quotedForMessage(name),
                          " is not declared in authentication_backend.file.extra_attributes"));
    }
    auto read = readExtraValue(member.value(), *declaration, concat("extra.", name));
    if (!read) return read.error();
    // A single-valued attribute sent as an empty text is left out here, though its name must still
    // be declared.
    if (*read) extra.push_back({std::string(name), std::move(**read)});
  }
  attributes.setExtra(std::move(extra));
  return platform::success();
}

}  // namespace

// The length decides the form: 4 characters are a year alone, 10 a full date with dashes at
// positions 4 and 7. The substr calls and number() rely on these checks. "2023-02-29" fails as
// that February has 28 days, while "0000-02-29" passes.
bool isBirthdate(std::string_view text) {
  if (text.size() == 4) return all(text, isDigit);
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  const std::string_view year = text.substr(0, 4);
  const std::string_view month = text.substr(5, 2);
  const std::string_view day = text.substr(8, 2);
  if (!all(year, isDigit) || !all(month, isDigit) || !all(day, isDigit)) return false;
  const int m = number(month);
  const int d = number(day);
  // The month's range is tested before daysIn runs, and the order matters: month 00 or 13 would
  // index outside its table.
  return m >= 1 && m <= 12 && d >= 1 && d <= daysIn(number(year), m);
}

Result<authelia::UserAttributes> readRequestAttributes(
    const json::value& value, const config::ExtraAttributeDeclarations& declared) {
  if (!value.is_object()) return Error("attributes: must be an object");
  const json::object& object = value.get_object();
  authelia::UserAttributes attributes;
  // This pass also refuses unknown names at the top level, so the two lookups below need not look
  // for stray members.
  if (auto ok = readTexts(object, false, attributes); !ok) return ok.error();
  if (const json::value* address = object.if_contains("address")) {
    if (!address->is_object()) return attributeError("address", "must be an object");
    if (auto ok = readTexts(address->get_object(), true, attributes); !ok) return ok.error();
  }
  if (const json::value* extra = object.if_contains("extra")) {
    if (auto ok = readExtra(*extra, declared, attributes); !ok) return ok.error();
  }
  return attributes;
}

}  // namespace quorvane::users
