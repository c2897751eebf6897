#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "authelia/hash_slots.hpp"
#include "metrics/registry.hpp"
#include "platform/mutex.hpp"

namespace quorvane::authelia {

// How Authelia's program makes placeholders: unknown until its first answer,
// then the "--random" form, or "--password" once it refused "--random".
enum class HashForm { unknown, random, password };

// What the program is known to accept, learned from its answers for the life
// of the Program.
class HashForms {
 public:
  HashForm current() const;
  void learnRandom();
  // True for the one call that learned it, so that only one warning is logged.
  bool learnPassword();

 private:
  mutable platform::Mutex mutex_;
  HashForm form_ GUARDED_BY(mutex_) = HashForm::unknown;
};

// Authelia's program as the service runs it: where it is, how many runs of
// its hash command may be under way at once (QUORVANE_HASH_WORKERS), and the
// forms of that command it takes, and where its hash runs are counted. The
// application owns one and passes it to whatever runs the program; it is
// safe for any thread.
class Program {
 public:
  // metrics: none, nothing is counted.
  Program(std::string path, std::size_t hashWorkers,
          std::shared_ptr<metrics::Registry> metrics = nullptr)
      : path_(std::move(path)), slots_(hashWorkers), metrics_(std::move(metrics)) {}
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  const std::string& path() const { return path_; }
  HashSlots& hashSlots() const { return slots_; }
  HashForms& hashForms() const { return forms_; }
  // Where each placeholder made is counted, or none.
  metrics::Outcomes* hashRuns() const { return metrics_ ? &metrics_->service().hashRuns : nullptr; }

 private:
  const std::string path_;
  mutable HashSlots slots_;
  mutable HashForms forms_;
  const std::shared_ptr<metrics::Registry> metrics_;
};

}  // namespace quorvane::authelia
