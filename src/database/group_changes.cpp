/*
 * Rewrites the group lists of a chosen set of users inside one transaction. changeGroupLists first
 * reads the whole selection into memory, either a group's members or named users, then passes each
 * stored list to the caller's edit function. A new text is written together with its audit row.
 * The commit comes last, so every earlier return, whether an error or a refusal, leaves the
 * rollback to the Transaction destructor.
 */
#include "database/group_changes.hpp"

namespace quorvane::database {
namespace {

struct GroupListRow {
  std::string username;
  std::string groups;
};

// Every row a statement gives, read out before anything is written: an
// UPDATE of the table while a SELECT on it still steps may show that SELECT
// a row twice.
Result<std::vector<GroupListRow>> readAll(Statement& statement) {
  std::vector<GroupListRow> rows;
  while (true) {
    auto more = statement.step();
    if (!more) return more.error();
    if (!*more) return rows;
    const Row row = statement.row();
    rows.push_back({row.text(0), row.text(1)});
  }
}

// Stops at the first match: step gives true when a row exists and false when none does.
Result<bool> groupHasMembers(const Transaction& transaction, std::string_view group) {
  auto statement =
      transaction.prepare("SELECT 1 FROM users WHERE quorvane_has_group(groups, ?) LIMIT 1");
  if (!statement) return statement.error();
  if (auto bound = statement->bind({group}); !bound) return bound.error();
  return statement->step();
}

Result<std::vector<GroupListRow>> membersOf(const Transaction& transaction,
                                            std::string_view group) {
  auto statement = transaction.prepare(
      "SELECT username, groups FROM users WHERE quorvane_has_group(groups, ?) ORDER BY username");
  if (!statement) return statement.error();
  if (auto bound = statement->bind({group}); !bound) return bound.error();
  return readAll(*statement);
}

// The named users in the order named, each once; the missing ones go to unknown.
Result<std::vector<GroupListRow>> namedUsers(const Transaction& transaction,
                                             const std::vector<std::string>& usernames,
                                             std::vector<std::string>& unknown) {
  auto statement = transaction.prepare("SELECT username, groups FROM users WHERE username = ?");
  if (!statement) return statement.error();
  std::vector<GroupListRow> rows;
  for (const auto& username : usernames) {
    // The one prepared statement serves every name, and SQLite refuses new bindings on a statement
    // that has been stepped until it is reset.
    statement->reset();
    if (auto bound = statement->bind({username}); !bound) return bound.error();
    auto found = readAll(*statement);
    if (!found) return found.error();
    if (found->empty()) {
      unknown.push_back(username);
    } else {
      rows.push_back(std::move(found->front()));
    }
  }
  return rows;
}

}  // namespace

Result<GroupListOutcome> changeGroupLists(Handle& db, const GroupListChange& change) {
  auto transaction = db.begin();
  if (!transaction) return transaction.error();
  GroupListOutcome outcome;
  auto rows = change.membersOf ? membersOf(*transaction, *change.membersOf)
                               : namedUsers(*transaction, change.usernames, outcome.unknown);
  if (!rows) return rows.error();
  // A missing name is reported as an outcome, not an error: for ann and bob with bob missing,
  // unknown holds bob and ann is not edited either.
  if (!outcome.unknown.empty()) return outcome;
  // With no rows to change, the unused group is not checked, so taken stays false even if that
  // group has members.
  if (change.unused && !rows->empty()) {
    auto taken = groupHasMembers(*transaction, *change.unused);
    if (!taken) return taken.error();
    if (*taken) {
      outcome.taken = true;
      return outcome;
    }
  }

  auto update = transaction->prepare("UPDATE users SET groups = ? WHERE username = ?");
  if (!update) return update.error();
  for (const auto& row : *rows) {
    outcome.selected.push_back(row.username);
    auto edited = change.edit(row.username, row.groups);
    if (!edited) return edited.error();
    // An unchanged user stays in selected but gets no UPDATE and no audit row. If edit gives a new
    // text for bob only, selected is ann and bob, and changed is bob.
    if (!*edited) continue;
    update->reset();
    if (auto bound = update->bind({**edited, row.username}); !bound) return bound.error();
    if (auto stepped = update->step(); !stepped) return stepped.error();
    // Each user starts from a fresh copy of the caller's entry, so nothing filled in for one
    // carries over to the next.
    AuditEntry audit = change.audit;
    audit.username = row.username;
    audit.success = true;
    const std::string changes = change.changes ? change.changes(row.groups, **edited) : "";
    audit.changes = changes;
    if (auto recorded = recordAuditIn(*transaction, audit); !recorded) return recorded.error();
    outcome.changed.push_back(row.username);
  }
  // The outcome is returned only after the commit succeeds, so a caller never gets a changed list
  // for writes that were rolled back.
  if (auto committed = transaction->commit(); !committed) return committed.error();
  return outcome;
}

}  // namespace quorvane::database
