/*
 * Describes what changed in a user as JSON text, holding only what differs between a before and an
 * after. Plain fields and attributes are given as old and new values, groups as the names added
 * and removed. The functions at the end each start an empty object, let the helpers add a member
 * where they find a difference, and serialize it; the field and group comparisons give an empty
 * string when nothing changed.
 */
#include "users/audit_changes.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <vector>

#include "database/group_list.hpp"

namespace quorvane::users {
namespace {

namespace json = boost::json;

json::value textOrNull(std::string_view text) {
  if (text.empty()) return nullptr;
  return json::string(text);
}

json::object oldAndNew(json::value before, json::value after) {
  json::object change;
  change["old"] = std::move(before);
  change["new"] = std::move(after);
  return change;
}

// Keeps "no change" apart from a change by returning an empty string rather than "{}".
std::string textOf(const json::object& changes) {
  return changes.empty() ? std::string() : json::serialize(changes);
}

// The names of `from` that `without` lacks, in the order of `from`, each once.
json::array missingFrom(const std::vector<std::string_view>& from,
                        const std::vector<std::string_view>& without) {
  json::array names;
  for (const auto name : from) {
    if (std::find(without.begin(), without.end(), name) != without.end()) continue;
    // Drops repeats: from [a,b,a,c] without [b] gives [a,c]. Both searches are linear, so the cost
    // grows with the product of the list lengths.
    if (std::find(names.begin(), names.end(), json::value(json::string(name))) != names.end()) {
      continue;
    }
    names.emplace_back(json::string(name));
  }
  return names;
}

void addGroupChanges(json::object& changes, std::string_view before, std::string_view after) {
  // Compares the parsed names and not the two texts, so a list that only changed its order or
  // repeats a name adds no change.
  const auto old = database::readGroupListViews(before);
  const auto now = database::readGroupListViews(after);
  auto added = missingFrom(now, old);
  auto removed = missingFrom(old, now);
  if (added.empty() && removed.empty()) return;
  json::object groups;
  groups["added"] = std::move(added);
  groups["removed"] = std::move(removed);
  changes["groups"] = std::move(groups);
}

// A stored attributes text as its object; {} for none (or for a text that
// does not read, which only a hand-edited database could hold).
json::object attributesObject(std::string_view text) {
  // Handled before parsing, as an empty text is not valid JSON.
  if (text.empty()) return {};
  boost::system::error_code ec;
  auto parsed = json::parse(text, ec);
  if (ec || !parsed.is_object()) return {};
  return std::move(parsed.as_object());
}

// The pointer refers into the object and holds only as long as that object is left unmodified.
const json::value* memberOf(const json::object& object, std::string_view name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &found->value();
}

// The members of two objects that differ, old and new (null when absent).
void addDifferences(json::object& out, const json::object& before, const json::object& after) {
  const auto add = [&](std::string_view name) {
    // A name that differs and is in both objects comes up in both loops; it was already written by
    // the first. From {"a":1,"b":2} to {"b":3,"c":4}, a becomes 1 and null, b 2 and 3, c null and
    // 4.
    if (out.contains(name)) return;
    const auto* old = memberOf(before, name);
    const auto* now = memberOf(after, name);
    if (old != nullptr && now != nullptr && *old == *now) return;
    out[name] = oldAndNew(old != nullptr ? *old : json::value(nullptr),
                          now != nullptr ? *now : json::value(nullptr));
  };
  for (const auto& member : before) add(member.key());
  for (const auto& member : after) add(member.key());
}

void addAttributeChanges(json::object& changes, std::string_view before, std::string_view after) {
  // Equal texts need no parsing. Unequal ones may still hold the same values, for instance with
  // members in another order, and then add nothing.
  if (before == after) return;
  auto old = attributesObject(before);
  auto now = attributesObject(after);
  // The extra attributes count by their own names, beside the users file's.
  const auto extraOf = [](json::object& attributes) {
    json::object extra;
    if (auto* found = attributes.if_contains("extra"); found != nullptr && found->is_object()) {
      extra = std::move(found->as_object());
    }
    // Erased even when it is not an object, so that "extra" itself is never compared as an
    // attribute.
    attributes.erase("extra");
    return extra;
  };
  const auto oldExtra = extraOf(old);
  const auto newExtra = extraOf(now);
  json::object differences;
  // Both calls write into the same object, so the result is one flat list of attribute names.
  addDifferences(differences, old, now);
  addDifferences(differences, oldExtra, newExtra);
  if (!differences.empty()) changes["attributes"] = std::move(differences);
}

}  // namespace

std::string fieldChanges(const database::EditableUser& before,
                         const database::EditableUser& after) {
  json::object changes;
  if (before.displayName != after.displayName) {
    changes["display_name"] =
        oldAndNew(textOrNull(before.displayName), textOrNull(after.displayName));
  }
  if (before.email != after.email) {
    changes["email"] = oldAndNew(textOrNull(before.email), textOrNull(after.email));
  }
  addGroupChanges(changes, before.groups, after.groups);
  addAttributeChanges(changes, before.attributes, after.attributes);
  return textOf(changes);
}

// Does not compare the two: the member is written even when they are equal. From false to true it
// gives {"disabled":{"old":false,"new":true}}.
std::string disabledChanges(bool before, bool after) {
  json::object changes;
  changes["disabled"] = oldAndNew(before, after);
  return textOf(changes);
}

// For a change to the groups alone, in the same form as in fieldChanges; empty when the same names
// are on both sides.
std::string groupListChanges(std::string_view before, std::string_view after) {
  json::object changes;
  addGroupChanges(changes, before, after);
  return textOf(changes);
}

}  // namespace quorvane::users
