#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authelia/users_file.hpp"
#include "authelia/users_state.hpp"
#include "database/handle.hpp"
#include "database/users.hpp"
#include "platform/result.hpp"
#include "platform/sip_hash.hpp"

namespace quorvane::sync {

// The one reconciliation of Authelia's users file with the users table: the
// start imports the file through it (bootstrap), and a sync takes over
// through it what Authelia's portal and hand edits changed in the file since
// the last one. Both follow the same rule about whose value is newer and
// differ only in what they take from the file (ReconcileRules).
//
// A password digest, or a user's attributes, that the file and the table
// hold differently (written: what the service wrote into the users file, when
// it is known):
// - the file holds a value the service wrote: the table's is newer (changed
//   through the API since; a crash or a failed sync kept it from the file);
// - the table holds a value the service never wrote either: both changed since
//   the last sync, and the change made through the API wins;
// - otherwise the file's is newer (the portal, a hand edit), and so it is
//   when nothing is known about what the service wrote.
// Attributes the table holds none of are only known as the service's own by
// the file's side: a user with none in the table takes the file's unless the
// service wrote them.

// What a reconciliation takes from the file.
struct ReconcileRules {
  // What becomes of a user only the file holds.
  enum class FileOnly {
    leftOut,  // the next file drops them: the table decides who exists
    // inserted, unless the service wrote that entry: then the user was
    // deleted through the API since
    takenInUnlessWritten,
  };
  FileOnly fileOnly = FileOnly::leftOut;
  // A user both hold: the file's whole entry replaces the row, or only the
  // fields that change between syncs (the password digest and the
  // attributes) are taken over.
  bool wholeEntries = false;
  // Access the file found had taken away stays taken away: a user only the
  // table holds whom the service had written into the file, with the digest
  // the table holds, comes back disabled (the file lost them since: the
  // database was restored from a copy older than the file, or the user was
  // removed from the file by hand), and a user the file holds disabled stays
  // disabled where the table's entry is otherwise newer.
  bool keepAccessTakenAway = false;
};

// The start: the file is what Authelia served while the service was stopped
// (and, after the database was restored from a copy, what it served since).
inline constexpr ReconcileRules kImportRules{ReconcileRules::FileOnly::takenInUnlessWritten, true,
                                             true};
// A sync: the table decides who exists and every field the API sets.
inline constexpr ReconcileRules kTakeOverRules{ReconcileRules::FileOnly::leftOut, false, false};

// What became of one user.
enum class Outcome {
  unchanged,   // both hold the same, or only table's values are newer
  takenIn,     // only in the file: inserted as the file has them
  replaced,    // the file's whole entry replaced the row, which held other values
  takenOver,   // the file's digest, attributes or both replaced the table's
  superseded,  // the file's entry is older than the table's (changed or deleted through the API
               // since): the row stays as it is, or the user stays deleted
  leftOut,     // only in the file and not taken in
  tableOnly,   // only in the table: it stays, and the next file holds it
  // keepAccessTakenAway:
  returnedDisabled,  // only in the table, though the service had written them into the
                     // file: the row stays, disabled, and the next file holds it so
  keptDisabled,      // superseded, but the file has them disabled: the row stays, disabled
};
inline constexpr std::size_t kOutcomeCount = static_cast<std::size_t>(Outcome::keptDisabled) + 1;

// One user's outcome and what the table takes from the file.
struct Decision {
  std::string username;
  Outcome outcome = Outcome::unchanged;
  // The file's entry (its own copy); none for tableOnly and returnedDisabled.
  std::shared_ptr<const authelia::UserEntry> entry;
  // takenOver: the values taken (attributes as canonical JSON, "" for none)
  // and the table's they replace, so that a row changed since keeps its own.
  std::optional<std::string> digest;
  std::optional<std::string> attributes;
  database::DigestAndAttributes seen;  // the table's row as read; empty for users only in the file
};

struct Reconciliation {
  // The users whose outcome is not unchanged: the file's in the file's
  // order, then those only the table holds in byte order of usernames. A
  // user of the file whom the table holds exactly as the file has them (or
  // whose values in the table are newer) has none: a large file in which a
  // few users changed gives a few decisions.
  std::vector<Decision> decisions;
  // How many users had each outcome, unchanged ones included.
  std::array<std::size_t, kOutcomeCount> counts{};

  std::size_t count(Outcome outcome) const { return counts[static_cast<std::size_t>(outcome)]; }
};

// The table's users, as the reconciliation compares them with the file's.
using StoredUsers = database::FileRows;

// Decides what becomes of every user of the file and of the table, user by
// user as a reader visits the file (authelia::visitUsersFile), so that the
// file's entries are never all held: only those of the decisions are kept.
// Writes nothing. The table must outlive it.
class Reconciler {
 public:
  Reconciler(const StoredUsers& table, const std::optional<authelia::UsersState>& written,
             ReconcileRules rules);
  // The next user of the file, in the file's order.
  void add(authelia::UserEntry&& user);
  // Adds the users only the table holds and gives every decision.
  Reconciliation finish() &&;
  // The same for a file known to be exactly one the service wrote (its
  // fingerprint is one the saved state holds, sync::knownFile): no one else
  // changed it, so nothing in it is newer than the table. Every user it
  // holds otherwise than the table (or that the table no longer holds) is
  // superseded, whatever the rules would take from another file, and no user
  // only the table holds was taken away from it: each is tableOnly, the next
  // file holds them as the table has them.
  Reconciliation finishForOwnFile() &&;

 private:
  void decide(Decision decision);

  // The table's row of that name; none when the table holds none.
  std::optional<std::size_t> positionOf(std::string_view username) const;
  std::size_t slotOf(std::string_view username) const;

  const StoredUsers& table_;
  const std::optional<authelia::UsersState>& written_;
  ReconcileRules rules_;
  // The table's rows by username: 1 + a position in the table, 0 for none, at
  // a slot given by a hash with a key of its own, so that no choice of
  // usernames makes lookups slow. At most half the slots are taken.
  platform::SipKey key_;
  std::vector<std::uint32_t> slots_;
  std::vector<bool> inFile_;  // by position in the table
  Reconciliation reconciliation_;
};

// The same for a file already read whole.
Reconciliation reconcile(const std::vector<authelia::UserEntry>& file, const StoredUsers& table,
                         const std::optional<authelia::UsersState>& written, ReconcileRules rules);

// Writes what the table takes in one transaction and returns how many users
// it changed. A digest or attributes taken over replace only the value the
// reconciliation saw: a row changed through the API since keeps its newer one.
platform::Result<std::size_t> apply(database::Handle& db, const Reconciliation& reconciliation);

}  // namespace quorvane::sync
