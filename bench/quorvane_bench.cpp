// In-process benchmarks of the costs the service's hot paths are built from.
// bench/run.py runs this program with --benchmark_out and reads the figures
// from its JSON; it passes the prepared inputs through the environment:
//   QUORVANE_BENCH_USERS_DB    a database with many users (users file generation)
//   QUORVANE_BENCH_USERS_FILE  where the generation writes the users file
//   QUORVANE_BENCH_READ_FILE   a large users file to read
//   QUORVANE_BENCH_AUTHELIA    the instant stand-in for Authelia's program
//   QUORVANE_BENCH_SCRATCH     a directory for databases made here
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/token.hpp"
#include "authelia/passwords.hpp"
#include "authelia/users_file.hpp"
#include "bootstrap/bootstrap.hpp"
#include "database/database.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "sync/engine.hpp"

namespace {

using quorvane::platform::concat;

std::string envOr(const char* name, const std::string& fallback = "") {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

long minorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Resets VmHWM to the current resident size, so the next peak is this step's.
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One cost-10 bcrypt verification, the price of every authenticated request.
void BM_BcryptVerifyCost10(benchmark::State& state) {
  const std::string token = "bench-session-secret-0123456789";
  const auto hash = quorvane::auth::hashToken(token);
  if (!hash) return state.SkipWithError(hash.error().message().c_str());
  for (auto _ : state) {
    if (!quorvane::auth::tokenMatches(token, *hash)) return state.SkipWithError("no match");
  }
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}
BENCHMARK(BM_BcryptVerifyCost10)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// The same on every core at once: what the machine gives when nothing else
// limits the authenticated requests (for context beside the computed limit).
void BM_BcryptVerifyAllCores(benchmark::State& state) {
  const std::string token = "bench-session-secret-0123456789";
  const auto hash = quorvane::auth::hashToken(token);
  if (!hash) return state.SkipWithError(hash.error().message().c_str());
  for (auto _ : state) {
    if (!quorvane::auth::tokenMatches(token, *hash)) return state.SkipWithError("no match");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BcryptVerifyAllCores)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Threads(static_cast<int>(std::max(1U, std::thread::hardware_concurrency())));

// Replaces the password digest of the user whose entry is the index-th of
// the users file with another of the same length, as Authelia's portal does
// after a password reset: the file is written anew and renamed into place.
// An empty text when it went well, else what failed.
std::string changeOneDigest(const std::string& usersPath, std::size_t index) {
  std::string text;
  {
    std::ifstream in(usersPath, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  constexpr std::string_view kKey = "        password: ";
  std::size_t at = 0;
  for (std::size_t seen = 0;; ++seen) {
    at = text.find(kKey, at);
    if (at == std::string::npos) return "the users file has too few password lines";
    at += kKey.size();
    if (seen == index) break;
  }
  const std::size_t end = text.find('\n', at);
  if (end == std::string::npos || end - at < 8) return "no digest on the password line";
  // The digest's last characters: base64 letters, turned into others.
  for (std::size_t i = end - 6; i < end; ++i) text[i] = text[i] == 'Q' ? 'R' : 'Q';
  const std::string temporary = usersPath + ".bench";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return "cannot write " + temporary;
  }
  if (::rename(temporary.c_str(), usersPath.c_str()) != 0) return "cannot rename " + temporary;
  return "";
}

// Changes one user's display name in the table (another one each round), as
// an update through the API does.
quorvane::platform::Status changeOneUser(quorvane::database::Handle& db, std::int64_t round) {
  auto changed = db.exec(
      "UPDATE users SET displayname = displayname || ' ' || ? WHERE rowid = "
      "(SELECT rowid FROM users ORDER BY rowid LIMIT 1 OFFSET ? % (SELECT COUNT(*) FROM users))",
      {concat("r", round), round * 7919});
  if (!changed) return changed.error();
  return quorvane::platform::success();
}

// The prepared database and users file bench/run.py names; none, with the
// benchmark told why it cannot run, when they are not set.
struct UsersBenchPaths {
  std::string db;
  std::string usersFile;
};

std::optional<UsersBenchPaths> usersBenchPaths(benchmark::State& state) {
  UsersBenchPaths paths{envOr("QUORVANE_BENCH_USERS_DB"), envOr("QUORVANE_BENCH_USERS_FILE")};
  if (paths.db.empty() || paths.usersFile.empty()) {
    state.SkipWithError("QUORVANE_BENCH_USERS_DB and QUORVANE_BENCH_USERS_FILE not set");
    return std::nullopt;
  }
  return paths;
}

// One generation of the users file, the only part of an iteration that is
// timed: called and left with the timing paused. It starts as in a service
// that has been idle: the memory that earlier work freed is given back, so
// the generation pays for the memory it needs and its peak is its own.
struct MeasuredGeneration {
  quorvane::platform::Status outcome;
  long rssBeforeKiB = 0;
  long peakKiB = 0;
  long minorFaults = 0;
};

MeasuredGeneration measuredGeneration(benchmark::State& state, quorvane::sync::Engine& engine) {
  ::malloc_trim(0);
  const long before = statusKiB("VmRSS");
  resetPeakMemory();
  const long faultsBefore = minorFaults();
  state.ResumeTiming();
  auto outcome = engine.generateYAML();
  state.PauseTiming();
  return {std::move(outcome), before, statusKiB("VmHWM"), minorFaults() - faultsBefore};
}

// The generations' registration: each repetition one timed run, the
// fastest of them reported by bench/run.py.
void oneRunEach(benchmark::internal::Benchmark* benchmark, int repetitions) {
  benchmark->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(repetitions);
}
void fourRuns(benchmark::internal::Benchmark* benchmark) { oneRunEach(benchmark, 4); }
void threeRuns(benchmark::internal::Benchmark* benchmark) { oneRunEach(benchmark, 3); }

// The sync engine's generation of the users file from a prepared database, as
// after every change in production: the users file is already there, and one
// user changed since it was written (a display name, as an update does).
void BM_GenerateUsersFile(benchmark::State& state) {
  const auto paths = usersBenchPaths(state);
  if (!paths) return;
  const std::string& dbPath = paths->db;
  const std::string& usersPath = paths->usersFile;
  auto db = quorvane::database::Init(dbPath);
  if (!db) return state.SkipWithError(db.error().message().c_str());
  auto engine = quorvane::sync::NewEngine(*db, usersPath, true);
  // Not measured: the first generation, so that each measured one replaces a
  // file this engine wrote (a file it did not write is read back first, once).
  ::unlink(usersPath.c_str());
  if (auto ok = engine->generateYAML(); !ok)
    return state.SkipWithError(ok.error().message().c_str());

  long peakGrowthKiB = 0;
  long faults = 0;
  static std::int64_t round = 0;  // another user in each repetition
  for (auto _ : state) {
    state.PauseTiming();
    if (auto changed = changeOneUser(**db, round++); !changed)
      return state.SkipWithError(changed.error().message().c_str());
    const MeasuredGeneration run = measuredGeneration(state, *engine);
    faults += run.minorFaults;
    state.ResumeTiming();
    if (!run.outcome) return state.SkipWithError(run.outcome.error().message().c_str());
    peakGrowthKiB = std::max(peakGrowthKiB, run.peakKiB - run.rssBeforeKiB);
  }
  state.counters["peak_growth_KiB"] = static_cast<double>(peakGrowthKiB);
  state.counters["page_faults"] =
      benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_GenerateUsersFile)->Apply(fourRuns);

// The first users file a start writes: the start's import of the file in
// place (the one the last engine wrote, so its entries are kept for the first
// sync) on a database handle of its own, then a new engine on a new handle
// (SQLite's cache empty) given those entries, and one user changed in the
// table since, as by an update through the API. Without the import
// (FirstUsersFileWithoutEntries), the engine has no entries and writes every
// one anew: the first file after a start whose file was changed by others.
void firstUsersFile(benchmark::State& state, bool withImport) {
  const auto paths = usersBenchPaths(state);
  if (!paths) return;
  const std::string& dbPath = paths->db;
  const std::string& usersPath = paths->usersFile;
  {
    // Not measured: a file in place that an engine wrote, its state saved.
    auto db = quorvane::database::Init(dbPath);
    if (!db) return state.SkipWithError(db.error().message().c_str());
    auto engine = quorvane::sync::NewEngine(*db, usersPath, true);
    if (auto ok = engine->generateYAML(); !ok)
      return state.SkipWithError(ok.error().message().c_str());
    (*db)->close();
  }
  long peakGrowthKiB = 0;
  std::size_t kept = 0;
  static std::int64_t round = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<quorvane::sync::StartEntries> entries;
    if (withImport) {
      auto db = quorvane::database::Init(dbPath);
      if (!db) return state.SkipWithError(db.error().message().c_str());
      auto imported = quorvane::bootstrap::importExistingUsers(**db, usersPath);
      if (!imported) return state.SkipWithError(imported.error().message().c_str());
      entries = std::move(imported->firstSyncEntries);
      if (!entries) return state.SkipWithError("the import kept no entries");
      kept = entries->entries.users();
      (*db)->close();
    }
    auto db = quorvane::database::Init(dbPath);
    if (!db) return state.SkipWithError(db.error().message().c_str());
    auto engine = quorvane::sync::NewEngine(*db, usersPath, true);
    engine->takeStartEntries(std::move(entries));
    if (auto changed = changeOneUser(**db, round++); !changed)
      return state.SkipWithError(changed.error().message().c_str());
    const MeasuredGeneration run = measuredGeneration(state, *engine);
    engine.reset();
    (*db)->close();
    state.ResumeTiming();
    if (!run.outcome) return state.SkipWithError(run.outcome.error().message().c_str());
    peakGrowthKiB = std::max(peakGrowthKiB, run.peakKiB - run.rssBeforeKiB);
  }
  state.counters["peak_growth_KiB"] = static_cast<double>(peakGrowthKiB);
  state.counters["entries_kept"] = static_cast<double>(kept);
}

void BM_FirstUsersFile(benchmark::State& state) { firstUsersFile(state, true); }
BENCHMARK(BM_FirstUsersFile)->Apply(fourRuns);

void BM_FirstUsersFileWithoutEntries(benchmark::State& state) { firstUsersFile(state, false); }
BENCHMARK(BM_FirstUsersFileWithoutEntries)->Apply(fourRuns);

// A sync of a service that has been running (its entries kept from the file
// it wrote last) after Authelia's portal changed one user's digest in the
// users file: the change is taken over into the table, then the file is
// written. peak_growth_KiB is what the sync adds to the memory held before
// it; held_KiB what the process held before it (the kept entries included).
void BM_TakeOverOneChange(benchmark::State& state) {
  const auto paths = usersBenchPaths(state);
  if (!paths) return;
  const std::string& dbPath = paths->db;
  const std::string& usersPath = paths->usersFile;
  auto db = quorvane::database::Init(dbPath);
  if (!db) return state.SkipWithError(db.error().message().c_str());
  auto engine = quorvane::sync::NewEngine(*db, usersPath, true);
  if (auto ok = engine->generateYAML(); !ok)
    return state.SkipWithError(ok.error().message().c_str());
  long peakGrowthKiB = 0;
  long heldKiB = 0;
  static std::size_t round = 17;
  for (auto _ : state) {
    state.PauseTiming();
    if (auto failed = changeOneDigest(usersPath, (round++ * 7919) % 1000); !failed.empty())
      return state.SkipWithError(failed.c_str());
    const MeasuredGeneration run = measuredGeneration(state, *engine);
    state.ResumeTiming();
    if (!run.outcome) return state.SkipWithError(run.outcome.error().message().c_str());
    if (run.peakKiB - run.rssBeforeKiB > peakGrowthKiB) {
      peakGrowthKiB = run.peakKiB - run.rssBeforeKiB;
      heldKiB = run.rssBeforeKiB;
    }
  }
  state.counters["peak_growth_KiB"] = static_cast<double>(peakGrowthKiB);
  state.counters["held_KiB"] = static_cast<double>(heldKiB);
}
BENCHMARK(BM_TakeOverOneChange)->Apply(fourRuns);

// The streaming reader on the users file the generation wrote, as the import
// at start and the take-over before a sync read it: time and peak memory.
void BM_ReadUsersFile(benchmark::State& state) {
  const std::string path = envOr("QUORVANE_BENCH_READ_FILE");
  if (path.empty()) return state.SkipWithError("QUORVANE_BENCH_READ_FILE not set");
  long peakGrowthKiB = 0;
  std::size_t users = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ::malloc_trim(0);
    const long before = statusKiB("VmRSS");
    resetPeakMemory();
    state.ResumeTiming();
    auto read = quorvane::authelia::readUsersFileAt(path);
    state.PauseTiming();
    const long peak = statusKiB("VmHWM");
    if (!read.users) return state.SkipWithError(read.users.error().message().c_str());
    users = read.users->size();
    read.users = std::vector<quorvane::authelia::UserEntry>();  // freed outside the timing
    state.ResumeTiming();
    peakGrowthKiB = std::max(peakGrowthKiB, peak - before);
  }
  state.counters["peak_growth_KiB"] = static_cast<double>(peakGrowthKiB);
  state.counters["users"] = static_cast<double>(users);
}
BENCHMARK(BM_ReadUsersFile)->Apply(threeRuns);

// What each user created by a bulk request must cost at the least: one run of
// Authelia's hash command through the service's spawn call, and one committed
// insert into a WAL database set up as the service sets it up. 1000 users per
// iteration, as in the largest bulk request.
void BM_BulkCreateFloor(benchmark::State& state) {
  const std::string authelia = envOr("QUORVANE_BENCH_AUTHELIA");
  const std::string scratch = envOr("QUORVANE_BENCH_SCRATCH", "/tmp");
  if (authelia.empty()) return state.SkipWithError("QUORVANE_BENCH_AUTHELIA not set");
  const int users = static_cast<int>(state.range(0));
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dbPath = concat(scratch, "/floor-", ::getpid(), "-", round++, ".db");
    auto db = quorvane::database::Init(dbPath);
    if (!db) return state.SkipWithError(db.error().message().c_str());
    state.ResumeTiming();
    for (int i = 0; i < users; ++i) {
      const auto ran = quorvane::platform::runProcess(
          authelia, {"crypto", "hash", "generate", "argon2", "--random", "--random.length", "16",
                     "--random.characters", std::string(quorvane::authelia::kPasswordAlphabet),
                     "--no-confirm", "--config", "/dev/null"});
      if (!ran.ok()) return state.SkipWithError(ran.error->message().c_str());
      const std::string name = concat("user", i);
      auto inserted = (*db)->exec(
          "INSERT INTO users (username, displayname, email, password_hash, groups, disabled) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          {name, concat("User ", i), concat(name, "@example.org"), ran.output,
           std::string_view("[\"staff\",\"dev\"]"), std::int64_t{0}});
      if (!inserted) return state.SkipWithError(inserted.error().message().c_str());
    }
    state.PauseTiming();
    (*db)->close();
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink(concat(dbPath, suffix).c_str());
    state.ResumeTiming();
  }
  state.counters["users"] = users;
}
BENCHMARK(BM_BulkCreateFloor)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
