#pragma once

#include <optional>
#include <string_view>

namespace quorvane::web {

// The Content-Type a web page file is served with, from its name's extension;
// none for a kind of file the page does not use (such a file is not served:
// a browser must never guess a type). Script and style types carry a charset
// because module scripts and style sheets are refused under "nosniff"
// without the exact type.
std::optional<std::string_view> contentTypeFor(std::string_view name);

}  // namespace quorvane::web
