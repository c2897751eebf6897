/*
 * Checks a locale tag by walking its subtags once, left to right, against the registry tables. A
 * subtag's shape (its length, letters or digits) decides which table it is looked up in, and an
 * absent script or region is simply passed over. Whatever remains must be a variant, which is how
 * extensions and other forms end up refused.
 */
#include "users/locale_rule.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "platform/text.hpp"
#include "users/language_registry.hpp"

namespace quorvane::users {
namespace {

// No tag of the plain form is longer: language, script, region and a few
// variants.
constexpr std::size_t kMaxTagBytes = 64;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }

template <typename Test>
bool all(std::string_view text, Test test) {
  return std::all_of(text.begin(), text.end(), test);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The binary search relies on tables sorted and in lower case, so the subtag is lowered first.
bool listed(const std::string_view* first, std::size_t count, std::string_view subtag) {
  const std::span<const std::string_view> table(first, count);
  return std::binary_search(table.begin(), table.end(), lower(subtag));
}

bool isScript(std::string_view s) { return s.size() == 4 && all(s, isAlpha); }
bool isRegion(std::string_view s) {
  return (s.size() == 2 && all(s, isAlpha)) || (s.size() == 3 && all(s, isDigit));
}
bool isVariant(std::string_view s) {
  // A four-byte variant must start with a digit, which keeps it apart from a script: in
  // "de-DE-Latn" the last subtag comes too late to be a script and is no variant either.
  return (s.size() >= 5 && s.size() <= 8 && all(s, isAlnum)) ||
         (s.size() == 4 && isDigit(s[0]) && all(s, isAlnum));
}

}  // namespace

bool isKnownLocale(std::string_view tag) {
  using namespace registry;
  if (tag.empty() || tag.size() > kMaxTagBytes) return false;
  const auto subtags = platform::splitText(tag, '-');
  auto next = subtags.begin();
  const std::string_view language = *next++;
  if (language.size() < 2 || language.size() > 3 || !all(language, isAlpha) ||
      !listed(kLanguages, kLanguagesCount, language)) {
    return false;
  }
  if (next != subtags.end() && isScript(*next)) {
    if (!listed(kScripts, kScriptsCount, *next++)) return false;
  }
  if (next != subtags.end() && isRegion(*next)) {
    if (!listed(kRegions, kRegionsCount, *next++)) return false;
  }
  std::vector<std::string> variants;
  for (; next != subtags.end(); ++next) {
    if (!isVariant(*next) || !listed(kVariants, kVariantsCount, *next)) return false;
    // Compared in lower case, so that "sl-rozaj-ROZAJ" counts as a repeated variant.
    std::string variant = lower(*next);
    if (std::find(variants.begin(), variants.end(), variant) != variants.end()) return false;
    variants.push_back(std::move(variant));
  }
  return true;
}

}  // namespace quorvane::users
