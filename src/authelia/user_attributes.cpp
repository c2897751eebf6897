/*
 * Keeps a user's attributes in two sorted vectors, one of texts by field and one of extra
 * attributes by name. The setters hold the order and the uniqueness, so two users with the same
 * attributes compare equal however they were filled. Setting an empty text takes its entry out,
 * which lets empty() and hasAddress() look only at which entries exist. The free functions tie
 * each AttributeText to its key through its numeric value.
 */
#include "authelia/user_attributes.hpp"

#include <algorithm>

#include "authelia/users_file.hpp"

namespace quorvane::authelia {
namespace {

// Indexed by the enum's value, so the order must match AttributeText: kStreetAddress is 13 and
// finds "street_address".
constexpr std::array<std::string_view, kAttributeTextCount> kKeys = {
    "given_name",      "middle_name",    "family_name", "nickname", "gender",      "birthdate",
    "website",         "profile",        "picture",     "zoneinfo", "locale",      "phone_number",
    "phone_extension", "street_address", "locality",    "region",   "postal_code", "country"};

bool nameLess(const ExtraAttribute& a, const ExtraAttribute& b) {
  return naturalLess(a.name, b.name);
}

}  // namespace

const std::array<AttributeText, kAttributeTextCount>& allAttributeTexts() {
  static const auto all = [] {
    std::array<AttributeText, kAttributeTextCount> texts{};
    for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = static_cast<AttributeText>(i);
    return texts;
  }();
  return all;
}

std::string_view keyOf(AttributeText text) { return kKeys[static_cast<std::size_t>(text)]; }

bool isAddressPart(AttributeText text) {
  // Holds because the address parts are the enum's tail, 13 to 17; a text added after kCountry
  // would count as one.
  return static_cast<std::size_t>(text) >= kFirstAddressPart;
}

std::string_view UserAttributes::text(AttributeText field) const {
  for (const auto& [which, value] : texts_) {
    if (which == field) return value;
  }
  return {};
}

void UserAttributes::setText(AttributeText field, std::string value) {
  // The first entry not below field: either the field itself or the place where inserting it keeps
  // the order.
  const auto at =
      std::lower_bound(texts_.begin(), texts_.end(), field,
                       [](const auto& entry, AttributeText f) { return entry.first < f; });
  const bool present = at != texts_.end() && at->first == field;
  if (value.empty()) {
    if (present) texts_.erase(at);
  } else if (present) {
    at->second = std::move(value);
  } else {
    texts_.emplace(at, field, std::move(value));
  }
}

void UserAttributes::setExtra(std::string name, ExtraValue value) {
  ExtraAttribute attribute{std::move(name), std::move(value)};
  const auto at = std::lower_bound(extra_.begin(), extra_.end(), attribute, nameLess);
  if (at != extra_.end() && at->name == attribute.name) {
    at->value = std::move(attribute.value);
  } else {
    extra_.insert(at, std::move(attribute));
  }
}

void UserAttributes::setExtra(std::vector<ExtraAttribute> extra) {
  // Stability keeps equal names in the order given: a=1, b=2, a=3 sorts to a=1, a=3, b=2, and the
  // loop below leaves a=3, b=2.
  std::stable_sort(extra.begin(), extra.end(), nameLess);
  // Of equal names the last given stays: keep the last of each run.
  std::vector<ExtraAttribute> unique;
  unique.reserve(extra.size());
  for (auto& attribute : extra) {
    if (!unique.empty() && unique.back().name == attribute.name) {
      unique.back() = std::move(attribute);
    } else {
      unique.push_back(std::move(attribute));
    }
  }
  extra_ = std::move(unique);
}

bool UserAttributes::hasAddress() const {
  return std::any_of(texts_.begin(), texts_.end(),
                     [](const auto& entry) { return isAddressPart(entry.first); });
}

}  // namespace quorvane::authelia
