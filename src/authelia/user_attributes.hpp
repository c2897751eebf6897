#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// The attributes Authelia 4.39 keeps for a user beside the five base fields:
// the OpenID Connect profile texts, the address and the extra attributes
// declared in its configuration. They feed claims; the service keeps them as
// the users file has them.
namespace quorvane::authelia {

// The texts, in the order the users file holds them; the last five are the
// parts of "address".
enum class AttributeText : std::uint8_t {
  kGivenName,
  kMiddleName,
  kFamilyName,
  kNickname,
  kGender,
  kBirthdate,
  kWebsite,
  kProfile,
  kPicture,
  kZoneinfo,
  kLocale,
  kPhoneNumber,
  kPhoneExtension,
  kStreetAddress,
  kLocality,
  kRegion,
  kPostalCode,
  kCountry,
};

inline constexpr std::size_t kAttributeTextCount = 18;
inline constexpr std::size_t kFirstAddressPart = 13;

// Every text in file order.
const std::array<AttributeText, kAttributeTextCount>& allAttributeTexts();
// Its key in the users file, and in the JSON object: "given_name", ...,
// "street_address" (under "address").
std::string_view keyOf(AttributeText text);
bool isAddressPart(AttributeText text);

// One value of an extra attribute: a text, an integer or a boolean, as its
// declared value_type says.
using ExtraScalar = std::variant<std::string, std::int64_t, bool>;

// An extra attribute's value: one scalar, or (multi_valued) a sequence of
// them, which may be empty.
struct ExtraValue {
  std::vector<ExtraScalar> items;  // exactly one unless multiValued
  bool multiValued = false;

  static ExtraValue single(ExtraScalar value) { return {{std::move(value)}, false}; }
  static ExtraValue sequence(std::vector<ExtraScalar> values) { return {std::move(values), true}; }
  bool operator==(const ExtraValue&) const = default;
};

struct ExtraAttribute {
  std::string name;
  ExtraValue value;
  bool operator==(const ExtraAttribute&) const = default;
};

// A user's attributes. Only what is set takes room (most users have none,
// and a large users file is held whole on import). Empty texts are not
// kept: setting one removes it. Extra attributes are kept in the natural
// order of their names, each name once, whatever their names are (the users
// file may hold names its Authelia does not declare).
class UserAttributes {
 public:
  std::string_view text(AttributeText field) const;
  void setText(AttributeText field, std::string value);

  // In the natural order of names.
  const std::vector<ExtraAttribute>& extra() const { return extra_; }
  // Adds or replaces one.
  void setExtra(std::string name, ExtraValue value);
  // Replaces all: sorted into the natural order; of names given twice the
  // last value stays.
  void setExtra(std::vector<ExtraAttribute> extra);

  bool hasAddress() const;
  bool empty() const { return texts_.empty() && extra_.empty(); }
  bool operator==(const UserAttributes&) const = default;

 private:
  std::vector<std::pair<AttributeText, std::string>> texts_;  // by field, none empty
  std::vector<ExtraAttribute> extra_;
};

}  // namespace quorvane::authelia
