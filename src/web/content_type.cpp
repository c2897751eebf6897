/*
 * Picks a media type by comparing the end of the name with each extension of a small constant
 * table; case counts, so "A.CSS" finds none.
 */
#include "web/content_type.hpp"

#include <array>
#include <utility>

namespace quorvane::web {

std::optional<std::string_view> contentTypeFor(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [extension, type] : kTypes) {
    // The strict size test refuses a bare extension: ".css" gives none, while "a.css" matches.
    if (name.size() > extension.size() && name.ends_with(extension)) return type;
  }
  return std::nullopt;
}

}  // namespace quorvane::web
