#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "authelia/users_file.hpp"
#include "authelia/users_state.hpp"
#include "database/handle.hpp"
#include "platform/result.hpp"

namespace quorvane::sync {

// Keeps Authelia's users file in step with the users table. One background
// loop performs every sync, one after the other. A sync request carries no
// data and at most one waits: requests made while one is pending merge into
// it, so a burst of changes costs one running and one pending sync.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(database::HandlePtr db, std::string userDatabasePath, bool watchEnabled);

  // Starts the loop on its own thread and returns at once.
  void Start();
  // Asks for a sync; never waits.
  void TriggerSync();
  // Ends the loop; never waits for it or for a sync in progress.
  void Stop();
  // Ends the loop once the sync asked for last has run: a sync in progress
  // finishes and a pending one is served (after the watch quiet period).
  // Waits for that until the deadline and ends the loop then in any case;
  // false when the deadline came first.
  bool StopWhenSynced(std::chrono::steady_clock::time_point deadline);

  // With Authelia watching the file, syncs are spaced at least this far apart:
  // its watcher ignores a change that comes right after its previous reload.
  static constexpr std::chrono::milliseconds kWatchQuietPeriod{1000};

  // Takes the passwords that others set in the users file since the last sync
  // (Authelia's portal) over into the table now, between two syncs, so that a
  // change the caller makes afterwards (a password reset) is newer than all
  // of them and no later sync takes them over it.
  platform::Status takeOverOutsideChanges();

  // Runs one sync now, on the calling thread (the loop's work; public for tests).
  void syncNow();
  platform::Status generateYAML();
  platform::Status restartAuthelia();

 private:
  void run();
  // Waits for a request; false when the loop must end.
  bool waitForRequest();
  void logSync(const std::string& operation, const std::string& username, bool success,
               const std::string& errorMsg);
  platform::Status takeOverChangedPasswords();
  void saveState(const authelia::UsersState& state) const;

  database::HandlePtr db_;
  std::string userDatabasePath_;
  bool watchEnabled_;

  std::mutex mu_;  // held for the whole of one sync
  // What the service wrote into the users file last (read from beside the
  // database at the first sync): while the file still has exactly that
  // content nothing is to be taken over, and entries of it that we wrote are
  // never taken back over newer rows of the table.
  std::string statePath_;
  std::optional<authelia::UsersState> written_;
  bool stateLoaded_ = false;
  authelia::NaturalOrderCache order_;  // of the users written last

  std::mutex queueMutex_;  // guards the fields below; never held during a sync
  std::condition_variable wakeUp_;
  std::condition_variable settled_;  // a sync ended, or the loop did
  bool pending_ = false;
  bool syncing_ = false;
  bool stopped_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastFileWrite_;
};

std::shared_ptr<Engine> NewEngine(database::HandlePtr db, std::string userDatabasePath,
                                  bool watchEnabled);

}  // namespace quorvane::sync
