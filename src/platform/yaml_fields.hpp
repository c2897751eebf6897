#pragma once

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

// Strict readers for fields of YAML documents: a key that is absent or null
// gives the empty value; a scalar of any kind given for a text is its literal
// text; a value of the wrong kind (a mapping where a text belongs, a word
// that is no boolean) is an error naming its line.
namespace quorvane::platform::yaml {

// Parses one document; parser exceptions become errors. An empty document
// gives a null node.
Result<YAML::Node> parseDocument(const std::string& text);

// The document or a nested value as a mapping: a null node (absent or null)
// is fine and reads as empty; anything else but a mapping is an error.
Status expectMapping(const YAML::Node& node, std::string_view into);

// The value under key of a mapping (a null node when the key is absent).
YAML::Node child(const YAML::Node& mapping, std::string_view key);

Result<std::string> text(const YAML::Node& node);
Result<bool> boolean(const YAML::Node& node);

// The words YAML 1.1 and 1.2 readers take for booleans ("true", "yes",
// "on", "off", ... in their three spellings); none for any other text.
std::optional<bool> booleanWord(std::string_view word);
Result<std::vector<std::string>> textList(const YAML::Node& node);

}  // namespace quorvane::platform::yaml
