#pragma once

#include <string_view>

#include "http/json.hpp"

namespace quorvane::api {

// Writes a JSON object the service stored as text (an audit row's changes)
// through the writer, so that the answer escapes its strings as every
// answer does; a text that is empty or no JSON object is written as {}.
void writeStoredObject(http::JsonWriter& out, std::string_view text);

}  // namespace quorvane::api
