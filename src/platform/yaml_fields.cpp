/*
 * Turns yaml-cpp nodes into plain values or errors. A caller parses a text, checks with
 * expectMapping that a node is a mapping, fetches fields with child and hands them to a typed
 * reader. child answers with a null node when it finds nothing, and the readers turn null into an
 * empty value, so optional fields need no test of their own.
 */
#include "platform/yaml_fields.hpp"

#include "platform/text.hpp"

namespace quorvane::platform::yaml {
namespace {

// IsDefined comes first: yaml-cpp may throw when an invalid node is asked for its type.
bool isNull(const YAML::Node& node) { return !node.IsDefined() || node.IsNull(); }

std::string kindName(const YAML::Node& node) {
  if (node.IsMap()) return "!!map";
  if (node.IsSequence()) return "!!seq";
  return "!!str";
}

Error kindError(const YAML::Node& node, std::string_view into) {
  std::string what = kindName(node);
  if (node.IsScalar()) what += concat(" `", node.Scalar(), "`");
  // yaml-cpp counts lines from zero, hence the + 1.
  return Error(
      concat("yaml: line ", node.Mark().line + 1, ": cannot unmarshal ", what, " into ", into));
}

}  // namespace

Result<YAML::Node> parseDocument(const std::string& text) {
  try {
    return YAML::Load(text);
  } catch (const std::exception& failure) {
    return Error(failure.what());
  }
}

Status expectMapping(const YAML::Node& node, std::string_view into) {
  if (isNull(node) || node.IsMap()) return success();
  return kindError(node, into);
}

YAML::Node child(const YAML::Node& mapping, std::string_view key) {
  if (isNull(mapping) || !mapping.IsMap()) return YAML::Node(YAML::NodeType::Null);
  // Keys that are not scalars are skipped, and the first match wins if a key is repeated.
  for (const auto& entry : mapping) {
    if (entry.first.IsScalar() && entry.first.Scalar() == key) return entry.second;
  }
  return YAML::Node(YAML::NodeType::Null);
}

Result<std::string> text(const YAML::Node& node) {
  if (isNull(node)) return std::string();
  if (!node.IsScalar()) return kindError(node, "string");
  return node.Scalar();
}

Result<bool> boolean(const YAML::Node& node) {
  if (isNull(node)) return false;
  if (!node.IsScalar()) return kindError(node, "bool");
  // Only the scalar's text counts, so a quoted "yes" is true as well, while "1" is an error.
  const auto word = booleanWord(node.Scalar());
  if (!word) return kindError(node, "bool");
  return *word;
}

// Spellings are matched exactly: "tRUE" gives none.
std::optional<bool> booleanWord(std::string_view word) {
  for (const char* yes :
       {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
    if (word == yes) return true;
  }
  for (const char* no :
       {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
    if (word == no) return false;
  }
  return std::nullopt;
}

Result<std::vector<std::string>> textList(const YAML::Node& node) {
  std::vector<std::string> items;
  if (isNull(node)) return items;
  if (!node.IsSequence()) return kindError(node, "[]string");
  items.reserve(node.size());
  for (const auto& item : node) {
    // A null item becomes an empty string; the first item of a wrong kind fails the whole list.
    auto value = text(item);
    if (!value) return value.error();
    items.push_back(std::move(*value));
  }
  return items;
}

}  // namespace quorvane::platform::yaml
