#pragma once

#include <cstddef>
#include <string_view>

// The subtags golang.org/x/text/language takes, lower case and ordered,
// written at build time by tools/authelia-tables into the build folder
// (generated/language_registry.cpp): every two- and three-letter language,
// script, two-letter and three-digit region it parses without an error, and
// every variant of its registry.
namespace quorvane::users::registry {

extern const std::string_view kLanguages[];
extern const std::size_t kLanguagesCount;
extern const std::string_view kScripts[];
extern const std::size_t kScriptsCount;
extern const std::string_view kRegions[];
extern const std::size_t kRegionsCount;
extern const std::string_view kVariants[];
extern const std::size_t kVariantsCount;

}  // namespace quorvane::users::registry
