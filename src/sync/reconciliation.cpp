#include "sync/reconciliation.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "authelia/attributes_json.hpp"
#include "database/group_list.hpp"
#include "platform/text.hpp"

namespace quorvane::sync {
namespace {

using platform::concat;

enum class Newer { neither, file, table };

// Whose password digest is newer (see the rule in the header).
Newer newerDigest(std::string_view username, std::string_view inFile, std::string_view inTable,
                  const std::optional<authelia::UsersState>& written) {
  if (inFile == inTable) return Newer::neither;
  if (!written) return Newer::file;
  if (written->wrote(username, inFile)) return Newer::table;
  if (!written->wrote(username, inTable)) return Newer::table;  // both changed: the API's wins
  return Newer::file;
}

// Whose attributes are newer. Only attributes that are not empty have an
// entry of their own in what the service wrote.
Newer newerAttributes(std::string_view username, std::string_view inFile, std::string_view inTable,
                      const std::optional<authelia::UsersState>& written) {
  if (inFile == inTable) return Newer::neither;
  const auto wrote = [&](std::string_view attributes) {
    return written && !attributes.empty() && written->wroteAttributes(username, attributes);
  };
  // Removed from the file: by others when the table still holds what the
  // service wrote, so that attributes set through the API since are kept.
  if (inFile.empty()) return wrote(inTable) ? Newer::file : Newer::table;
  if (wrote(inFile)) return Newer::table;
  if (written && !inTable.empty() && !wrote(inTable)) return Newer::table;  // both changed
  return Newer::file;
}

std::string attributesOf(const authelia::UserEntry& user) {
  return user.attributes.empty() ? std::string() : authelia::attributesToJson(user.attributes);
}

Decision onlyInFile(const authelia::UserEntry& user,
                    const std::optional<authelia::UsersState>& written, ReconcileRules rules) {
  Decision decision{user.username, Outcome::leftOut, &user, {}, {}, {}};
  if (written && written->wrote(user.username, user.password)) {
    decision.outcome = Outcome::superseded;
  } else if (rules.fileOnly == ReconcileRules::FileOnly::takenInUnlessWritten) {
    decision.outcome = Outcome::takenIn;
  }
  return decision;
}

Decision inBoth(const authelia::UserEntry& user, const database::DigestAndAttributes& stored,
                const std::optional<authelia::UsersState>& written, ReconcileRules rules) {
  Decision decision{user.username, Outcome::unchanged, &user, {}, {}, stored};
  const Newer digest = newerDigest(user.username, user.password, stored.digest, written);
  if (rules.wholeEntries) {
    // The entry is the digest's: one the table has changed since is the
    // service's own old entry, whatever else it holds.
    decision.outcome = digest == Newer::table ? Outcome::superseded : Outcome::replaced;
    if (decision.outcome == Outcome::superseded && rules.keepAccessTakenAway && user.disabled &&
        !stored.disabled) {
      decision.outcome = Outcome::keptDisabled;
    }
    return decision;
  }
  if (digest == Newer::file) decision.digest = user.password;
  std::string attributes = attributesOf(user);
  if (newerAttributes(user.username, attributes, stored.attributes, written) == Newer::file) {
    decision.attributes = std::move(attributes);
  }
  if (decision.digest || decision.attributes) decision.outcome = Outcome::takenOver;
  return decision;
}

// Puts the file's whole entry, as the file has it: extra names Authelia does
// not declare too, as the import checks nothing Authelia did not check.
platform::Status putEntry(database::UserImport& import, const authelia::UserEntry& user) {
  const std::string groups = database::writeGroupList(user.groups);
  const std::string attributes = attributesOf(user);
  return import.put({user.username, user.displayName, user.email, user.password, groups,
                     user.disabled, attributes});
}

// Writes one decision; true when it changed the user's row.
platform::Result<bool> write(database::UserImport& import, const Decision& decision) {
  switch (decision.outcome) {
    case Outcome::takenIn:
    case Outcome::replaced:
      if (auto put = putEntry(import, *decision.entry); !put) {
        return platform::wrap(concat("failed to import user ", decision.username), put.error());
      }
      return true;
    case Outcome::returnedDisabled:
    case Outcome::keptDisabled:
      return import.disable(decision.username);
    case Outcome::takenOver: {
      bool changed = false;
      if (decision.digest) {
        auto taken =
            import.takeOverPassword(decision.username, *decision.digest, decision.seen.digest);
        if (!taken) return taken.error();
        changed = *taken;
      }
      if (decision.attributes) {
        auto taken = import.takeOverAttributes(decision.username, *decision.attributes,
                                               decision.seen.attributes);
        if (!taken) return taken.error();
        changed = changed || *taken;
      }
      return changed;
    }
    default:
      return false;
  }
}

bool writes(const Decision& decision) {
  switch (decision.outcome) {
    case Outcome::takenIn:
    case Outcome::replaced:
    case Outcome::takenOver:
    case Outcome::returnedDisabled:
    case Outcome::keptDisabled:
      return true;
    default:
      return false;
  }
}

// A user only the table holds.
Decision onlyInTable(const std::string& username, const database::DigestAndAttributes& stored,
                     const std::optional<authelia::UsersState>& written, ReconcileRules rules) {
  Decision decision{username, Outcome::tableOnly, nullptr, {}, {}, stored};
  if (rules.keepAccessTakenAway && !stored.disabled && written &&
      written->wrote(username, stored.digest)) {
    decision.outcome = Outcome::returnedDisabled;
  }
  return decision;
}

}  // namespace

std::size_t Reconciliation::count(Outcome outcome) const {
  return static_cast<std::size_t>(
      std::count_if(decisions.begin(), decisions.end(),
                    [outcome](const Decision& decision) { return decision.outcome == outcome; }));
}

Reconciliation reconcile(const std::vector<authelia::UserEntry>& file, const StoredUsers& table,
                         const std::optional<authelia::UsersState>& written, ReconcileRules rules) {
  Reconciliation reconciliation;
  reconciliation.decisions.reserve(std::max(file.size(), table.size()));
  std::unordered_set<std::string_view> inFile;
  for (const auto& user : file) {
    inFile.insert(user.username);
    const auto stored = table.find(user.username);
    reconciliation.decisions.push_back(stored == table.end()
                                           ? onlyInFile(user, written, rules)
                                           : inBoth(user, stored->second, written, rules));
  }
  for (const auto& [username, stored] : table) {
    if (!inFile.contains(username)) {
      reconciliation.decisions.push_back(onlyInTable(username, stored, written, rules));
    }
  }
  return reconciliation;
}

platform::Result<std::size_t> apply(database::Handle& db, const Reconciliation& reconciliation) {
  // Nothing to write takes no write lock: a sync that takes nothing over only reads.
  if (std::none_of(reconciliation.decisions.begin(), reconciliation.decisions.end(), writes)) {
    return std::size_t{0};
  }
  auto import = database::UserImport::begin(db);
  if (!import) return import.error();
  std::size_t changed = 0;
  for (const auto& decision : reconciliation.decisions) {
    auto written = write(*import, decision);
    if (!written) return written.error();
    if (*written) ++changed;
  }
  if (auto committed = import->commit(); !committed) return committed.error();
  return changed;
}

}  // namespace quorvane::sync
