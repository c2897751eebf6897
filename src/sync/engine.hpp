#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "authelia/entry_cache.hpp"
#include "authelia/refused_user.hpp"
#include "authelia/users_file.hpp"
#include "authelia/users_state.hpp"
#include "database/departed_users.hpp"
#include "database/handle.hpp"
#include "database/users.hpp"
#include "metrics/registry.hpp"
#include "platform/mutex.hpp"
#include "platform/result.hpp"
#include "sync/saved_state.hpp"

namespace quorvane::sync {

using authelia::RefusedUser;

// Finds the users Authelia would refuse in the users file as the table now
// has it (the application's: the rules live above the engine).
using UsersFileAudit = std::function<platform::Result<std::vector<RefusedUser>>()>;

// The outcome of one sync (the users file's generation and, without watch,
// Authelia's reload).
struct SyncAttempt {
  std::string time;  // local RFC 3339, like the sync_logs rows
  bool success = false;
  std::string error;  // empty on success
  // The users of the file written that Authelia would refuse (a file
  // imported or edited by hand, rules or settings changed since): Authelia
  // keeps its old file (watch) or does not start, though the sync succeeded.
  // The first kRefusedKept of them, and how many there are.
  std::vector<RefusedUser> refused;
  std::size_t refusedCount = 0;

  static constexpr std::size_t kRefusedKept = 100;
};

// What GET /api/sync answers.
struct SyncStatus {
  std::optional<SyncAttempt> lastAttempt;  // none before this process's first sync
  // Changes to the users table (CREATE, UPDATE and DELETE rows of sync_logs)
  // made since the last users file that was written began.
  std::int64_t changesWaiting = 0;
  // While failed syncs are retried: when the next one runs (local RFC 3339).
  std::optional<std::string> nextRetry;
  // Deleted users whose second factors and bans are still to be removed from
  // Authelia's storage (retried like a failed sync until it succeeds).
  std::vector<database::PendingCleanup> cleanupsWaiting;
  // When a sync last succeeded whole (Unix time): the users file written
  // and, unless Authelia watches it, Authelia reloaded. From sync_logs, so
  // that it outlives the process; none when no such row is kept.
  std::optional<std::int64_t> lastSuccess;
};

// Runs on the loop's thread after each sync that succeeded, with the newest
// sync_logs row the users file now holds; false when it must be tried again
// (at the retry times of a failed sync).
using AfterSync = std::function<bool(std::int64_t coveredLogId)>;

// After a failed sync, the next one runs after this long, whether or not a
// change asks for it; each further failure doubles the delay up to 60 s.
std::chrono::seconds nextRetryDelay(std::chrono::seconds previous);

// Keeps Authelia's users file in step with the users table. One background
// loop performs every sync, one after the other. A sync request carries no
// data and at most one waits: requests made while one is pending merge into
// it, so a burst of changes costs one running and one pending sync.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(database::HandlePtr db, std::string userDatabasePath, bool watchEnabled);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Ends the loop and waits for it (and a sync in progress) to end.
  ~Engine();

  // Sets what checks the users file after each sync; before Start.
  void setUsersFileAudit(UsersFileAudit audit) { audit_ = std::move(audit); }
  // Sets what follows each sync that succeeded; before Start.
  void setAfterSync(AfterSync afterSync) { afterSync_ = std::move(afterSync); }
  // Sets where each sync's outcome and time are counted; before Start.
  void setMetrics(std::shared_ptr<metrics::Registry> metrics) { metrics_ = std::move(metrics); }

  // Starts the loop on its own thread and returns at once.
  void Start();
  // Asks for a sync; never waits.
  void TriggerSync();
  // Ends the loop; never waits for it or for a sync in progress.
  void Stop();
  // Ends the loop once the sync asked for last has run: a sync in progress
  // finishes and a pending one is served (after the watch quiet period).
  // Waits for that until the deadline and ends the loop then in any case.
  // True when the loop has ended, its thread joined; false when the deadline
  // came first and a sync may still be writing.
  bool stopWhenSynced(std::chrono::steady_clock::time_point deadline);

  // With Authelia watching the file, syncs are spaced at least this far apart:
  // its watcher ignores a change that comes right after its previous reload.
  static constexpr std::chrono::milliseconds kWatchQuietPeriod{1000};

  // What the last sync did and what is still waiting for the users file.
  platform::Result<SyncStatus> status();
  // The newest sync_logs row whose change the users file on disk holds.
  std::int64_t coveredLogId() const { return coveredLogId_; }

  // Runs one sync now, on the calling thread (the loop's work; public for
  // tests); true when it succeeded.
  bool syncNow();
  platform::Status generateYAML() REQUIRES(mu_);
  // Removes the temporary users files (users.yml.tmp.<16 hex digits>) that a
  // process ended while writing left beside the users file. Start calls it.
  void removeLeftoverTemporaryFiles() const;
  platform::Status restartAuthelia();

 private:
  void run();
  // syncNow's work, without counting it.
  bool attemptSync();
  // Waits for a request: true for a sync, false for a retry of what
  // follows one alone; none when the loop must end.
  std::optional<bool> waitForRequest();
  void logSync(const std::string& operation, const std::string& username, bool success,
               const std::string& errorMsg);
  // The newest sync_logs row; 0 when there is none or it cannot be read.
  std::int64_t lastLogId() const;
  // Ends a sync: records its outcome and returns whether it succeeded.
  bool finishAttempt(bool success, const std::string& error, std::vector<RefusedUser> refused = {});
  // The users of the file just written that Authelia would refuse, logged.
  std::vector<RefusedUser> auditUsersFile();
  // After the loop's sync: a failed one is tried again later.
  // followed: what follows the sync (AfterSync) succeeded too.
  void scheduleRetry(bool synced, bool followed);
  // Takes over into the table what others changed in the users file since
  // the last sync (reconcile, with kTakeOverRules), comparing the file with
  // the table's rows as read (current: the file's fingerprint, taken before);
  // true when the table changed.
  platform::Result<bool> takeOverOutsideChanges(const database::FileRows& rows,
                                                const std::optional<authelia::Fingerprint>& current)
      REQUIRES(mu_);
  // The rows a later sync read of the users that changed (generate.cpp).
  struct ChangedRows;
  // The users whose rows changed since the file whose entries entries_
  // keeps was generated, their rows in changed; none when every row is to be
  // read (no such file, too many changes, a change that names no user, a
  // table that holds another number of users than the changes give).
  std::optional<std::vector<authelia::EntryCache::Change>> changesSinceCachedFile(
      ChangedRows& changed) REQUIRES(mu_);
  // Writes a new users file with the text writeText hands to its sink,
  // commits its state and renames it into place.
  platform::Status writeUsersFile(
      const std::function<platform::Status(const authelia::TextSink&)>& writeText) REQUIRES(mu_);
  // Saves that the rename of the file just written is done.
  void noteRenamed() REQUIRES(mu_);
  // Reads the saved users state at the first sync.
  void loadStateOnce() REQUIRES(mu_);
  // True when current is the fingerprint of the users file we wrote last.
  bool isOurLastFile(const std::optional<authelia::Fingerprint>& current) const REQUIRES(mu_);

  database::HandlePtr db_;
  std::string userDatabasePath_;
  bool watchEnabled_;
  UsersFileAudit audit_;                        // set before Start, read by the loop only
  AfterSync afterSync_;                         // the same
  std::shared_ptr<metrics::Registry> metrics_;  // the same; none: nothing is counted

  platform::Mutex mu_;  // held for the whole of one sync
  // What the service wrote into the users file last (read from the database
  // at the first sync): while the file still has exactly that content nothing
  // is to be taken over, and entries of it that we wrote are never taken back
  // over newer rows of the table.
  std::optional<authelia::UsersState> written_ GUARDED_BY(mu_);
  // The state the database holds, so that a sync writes only what changed;
  // none when it could not be read (the next save replaces it whole).
  std::optional<SavedState> saved_ GUARDED_BY(mu_);
  bool stateLoaded_ GUARDED_BY(mu_) = false;
  authelia::NaturalOrderCache order_ GUARDED_BY(mu_);  // of the users written last
  authelia::EntryCache entries_ GUARDED_BY(mu_);       // of the users file written last
  // The newest sync_logs row whose change the entries of entries_ hold.
  std::int64_t cachedLogId_ GUARDED_BY(mu_) = 0;

  // The loop's thread; started, joined and destroyed by the owner's thread.
  std::thread loop_;

  platform::Mutex queueMutex_;  // guards the fields below; never held during a sync
  std::condition_variable wakeUp_;
  std::condition_variable settled_;  // a sync ended, or the loop did
  bool pending_ GUARDED_BY(queueMutex_) = false;
  bool syncing_ GUARDED_BY(queueMutex_) = false;
  bool stopped_ GUARDED_BY(queueMutex_) = false;
  std::optional<std::chrono::steady_clock::time_point> lastFileWrite_ GUARDED_BY(queueMutex_);
  // A failed sync runs again then.
  std::optional<std::chrono::steady_clock::time_point> retryAt_ GUARDED_BY(queueMutex_);
  std::chrono::seconds retryDelay_ GUARDED_BY(queueMutex_){0};
  bool syncFailed_ GUARDED_BY(queueMutex_) = false;  // the last sync failed
  std::optional<SyncAttempt> lastAttempt_ GUARDED_BY(queueMutex_);

  // The last sync_logs row the users file on disk is known to hold (rows
  // written before its generation read the table); read at the start.
  std::atomic<std::int64_t> coveredLogId_{0};
  std::int64_t readingLogId_ GUARDED_BY(mu_) = 0;  // the generation in progress
};

std::shared_ptr<Engine> NewEngine(database::HandlePtr db, std::string userDatabasePath,
                                  bool watchEnabled);

}  // namespace quorvane::sync
