#include "sync/reconciliation.hpp"

#include <algorithm>
#include <bit>
#include <string_view>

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

std::shared_ptr<const authelia::UserEntry> kept(authelia::UserEntry&& user) {
  return std::make_shared<const authelia::UserEntry>(std::move(user));
}

// Whether writing the file's whole entry (putEntry) would leave the row as
// it is: every column the entry sets already holds what it would write.
bool rowHolds(const database::UserFields& row, const authelia::UserEntry& user) {
  if (row.displayName != user.displayName || row.email != user.email ||
      row.passwordHash != user.password || row.disabled != user.disabled) {
    return false;
  }
  if (row.groups != database::writeGroupList(user.groups)) return false;
  // Attributes are rare: their text is made only for the users that have some.
  if (user.attributes.empty()) return row.attributes.empty();
  return row.attributes == authelia::attributesToJson(user.attributes);
}

Decision onlyInFile(authelia::UserEntry&& user, const std::optional<authelia::UsersState>& written,
                    ReconcileRules rules) {
  Decision decision{user.username, Outcome::leftOut, {}, {}, {}, {}};
  if (written && written->wrote(user.username, user.password)) {
    decision.outcome = Outcome::superseded;
  } else if (rules.fileOnly == ReconcileRules::FileOnly::takenInUnlessWritten) {
    decision.outcome = Outcome::takenIn;
  }
  decision.entry = kept(std::move(user));
  return decision;
}

Decision inBoth(authelia::UserEntry&& user, const database::UserFields& row,
                const std::optional<authelia::UsersState>& written, ReconcileRules rules) {
  Decision decision;
  const Newer digest = newerDigest(user.username, user.password, row.passwordHash, written);
  if (rules.wholeEntries) {
    // The entry is the digest's: one the table has changed since is the
    // service's own old entry, whatever else it holds.
    if (digest == Newer::table) {
      decision.outcome = Outcome::superseded;
      if (rules.keepAccessTakenAway && user.disabled && !row.disabled) {
        decision.outcome = Outcome::keptDisabled;
      }
    } else if (!rowHolds(row, user)) {
      decision.outcome = Outcome::replaced;
    }
  } else {
    if (digest == Newer::file) decision.digest = user.password;
    std::string attributes = attributesOf(user);
    if (newerAttributes(user.username, attributes, row.attributes, written) == Newer::file) {
      decision.attributes = std::move(attributes);
    }
    if (decision.digest || decision.attributes) decision.outcome = Outcome::takenOver;
  }
  if (decision.outcome != Outcome::unchanged) {
    decision.username = user.username;
    decision.seen = database::FileRows::digestAndAttributesOf(row);
    decision.entry = kept(std::move(user));
  }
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
Decision onlyInTable(const database::UserFields& row,
                     const std::optional<authelia::UsersState>& written, ReconcileRules rules) {
  Decision decision{std::string(row.username),
                    Outcome::tableOnly,
                    {},
                    {},
                    {},
                    database::FileRows::digestAndAttributesOf(row)};
  if (rules.keepAccessTakenAway && !row.disabled && written &&
      written->wrote(row.username, row.passwordHash)) {
    decision.outcome = Outcome::returnedDisabled;
  }
  return decision;
}

}  // namespace

Reconciler::Reconciler(const StoredUsers& table, const std::optional<authelia::UsersState>& written,
                       ReconcileRules rules)
    : table_(table),
      written_(written),
      rules_(rules),
      key_(platform::randomSipKey()),
      slots_(std::bit_ceil(2 * table.rows().size() + 2), 0),
      inFile_(table.rows().size(), false) {
  const auto& rows = table.rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    slots_[slotOf(rows[i].username)] = static_cast<std::uint32_t>(i + 1);
  }
}

std::size_t Reconciler::slotOf(std::string_view username) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = platform::sipHash13(key_, username) & mask;
  while (slots_[slot] != 0 && table_.rows()[slots_[slot] - 1].username != username) {
    slot = (slot + 1) & mask;
  }
  return slot;
}

std::optional<std::size_t> Reconciler::positionOf(std::string_view username) const {
  const std::uint32_t found = slots_[slotOf(username)];
  if (found == 0) return std::nullopt;
  return found - 1;
}

void Reconciler::decide(Decision decision) {
  ++reconciliation_.counts[static_cast<std::size_t>(decision.outcome)];
  if (decision.outcome != Outcome::unchanged) {
    reconciliation_.decisions.push_back(std::move(decision));
  }
}

void Reconciler::add(authelia::UserEntry&& user) {
  const auto position = positionOf(user.username);
  if (!position) return decide(onlyInFile(std::move(user), written_, rules_));
  inFile_[*position] = true;
  decide(inBoth(std::move(user), table_.rows()[*position], written_, rules_));
}

Reconciliation Reconciler::finish() && {
  std::vector<const database::UserFields*> onlyInTable;
  for (std::size_t i = 0; i < inFile_.size(); ++i) {
    if (!inFile_[i]) onlyInTable.push_back(&table_.rows()[i]);
  }
  std::sort(onlyInTable.begin(), onlyInTable.end(),
            [](const database::UserFields* a, const database::UserFields* b) {
              return a->username < b->username;
            });
  for (const database::UserFields* row : onlyInTable) {
    decide(sync::onlyInTable(*row, written_, rules_));
  }
  return std::move(reconciliation_);
}

Reconciliation Reconciler::finishForOwnFile() && {
  Reconciliation reconciliation = std::move(*this).finish();
  // Every user whose outcome is not unchanged has a decision: only the
  // outcomes change, and the counts with them.
  const std::size_t unchanged = reconciliation.count(Outcome::unchanged);
  reconciliation.counts = {};
  reconciliation.counts[static_cast<std::size_t>(Outcome::unchanged)] = unchanged;
  for (Decision& decision : reconciliation.decisions) {
    const bool tableOnly =
        decision.outcome == Outcome::tableOnly || decision.outcome == Outcome::returnedDisabled;
    decision.outcome = tableOnly ? Outcome::tableOnly : Outcome::superseded;
    decision.digest.reset();
    decision.attributes.reset();
    ++reconciliation.counts[static_cast<std::size_t>(decision.outcome)];
  }
  return reconciliation;
}

Reconciliation reconcile(const std::vector<authelia::UserEntry>& file, const StoredUsers& table,
                         const std::optional<authelia::UsersState>& written, ReconcileRules rules) {
  Reconciler reconciler(table, written, rules);
  for (const auto& user : file) reconciler.add(authelia::UserEntry(user));
  return std::move(reconciler).finish();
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
