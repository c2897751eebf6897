/*
 * Checks isKnownLocale() against two lists of language tags, one that must pass and one that must
 * be refused.
 */
#include "users/locale_rule.hpp"

#include <gtest/gtest.h>

namespace quorvane::users {
namespace {

TEST(LocaleRule, CommonLocalesPass) {
  // Beside language and region the list covers scripts, a numeric region (es-419), one or two
  // variants (de-CH-1901, sl-rozaj-biske) and unusual case (EN-us).
  for (const char* locale :
       {"en",         "en-US", "en-GB",      "de-DE",      "de-AT",          "fr-CA",
        "fr-FR",      "pt-BR", "pt-PT",      "es-419",     "es-ES",          "zh-Hant-TW",
        "zh-Hans-CN", "zh-CN", "sr-Latn-RS", "sr-Cyrl",    "ja-JP",          "ko-KR",
        "nl-NL",      "it-IT", "ru-RU",      "pl-PL",      "sv-SE",          "ar-EG",
        "he-IL",      "hi-IN", "gsw",        "de-CH-1901", "sl-rozaj-biske", "ca-ES-valencia",
        "EN-us",      "yue",   "und"}) {
    EXPECT_TRUE(isKnownLocale(locale)) << locale;
  }
}

// Unknown subtags (what x/text refuses), and what is refused in doubt:
// extensions, private use, extended languages, grandfathered tags.
TEST(LocaleRule, UnknownOrDoubtfulTagsAreRefused) {
  // Some of these differ from a good tag in one detail: an underscore for the hyphen, an empty
  // subtag, or a region, script or variant given twice, as in en-US-US.
  for (const char* locale : {"",          "zz",           "en-abcde",
                             "en-QQQ",    "en-Xyzw",      "en_US",
                             "en-",       "-en",          "en--US",
                             "en-US-US",  "en-Latn-Latn", "de-1996-1996",
                             "x-private", "en-x-foo",     "en-u-ca-gregory",
                             "en-a-bbb",  "zh-yue",       "i-klingon",
                             "en-GB-oed", "english",      "1234",
                             "e",         "en US",        "en-ÜS"}) {
    EXPECT_FALSE(isKnownLocale(locale)) << locale;
  }
}

}  // namespace
}  // namespace quorvane::users
