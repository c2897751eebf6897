#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "auth/bcrypt_gate.hpp"
#include "auth/failed_attempts.hpp"
#include "auth/verified_tokens.hpp"
#include "database/admin_tokens.hpp"
#include "database/handle.hpp"
#include "platform/mutex.hpp"
#include "platform/result.hpp"

namespace quorvane::auth {

// What the verifier decided about one bearer token.
struct Verdict {
  enum class Outcome { admitted, refused, tooManyFailures };
  Outcome outcome = Outcome::refused;
  std::string actor;                   // admitted: the administrator's name
  std::string credential;              // admitted: the token's SHA-256, in hex
  std::chrono::seconds retryAfter{0};  // tooManyFailures: when to try again
};

// Decides whether a bearer token belongs to a usable administrator, at the
// cost of one query and at most one bcrypt run per request:
// - the usable administrators are read anew for every request, so a revoked
//   token is refused at the very next request and a missing table is an error;
// - a token remembered from an earlier success is admitted while its row still
//   holds the hash it verified against, with no bcrypt run (and only that row
//   read, so the cost does not grow with the number of tokens);
// - a named token ("qv_<id>_<secret>") is checked against the one hash of its
//   id; an unknown id is checked like any other text (so a session secret
//   that happens to look like a named token still works) and, with nothing to
//   check against, costs a dummy run: a refusal takes as long whether or not
//   the id exists;
// - any other text is checked against the rows without an id, the bootstrap
//   administrator and rows an operator added, first match wins;
// - a token over 72 bytes is refused before any hashing;
// - the request that is about to hash reserves one of its client address's
//   attempts first (FailedAttempts), so concurrent guesses count before they
//   are hashed; an address out of attempts gets tooManyFailures without any
//   hashing (remembered tokens, and requests that wait for another
//   request's check of the same token, reserve nothing);
// - requests that bring the same token at once wait for the first one's
//   verification instead of each running bcrypt.
// Safe for concurrent use.
class TokenVerifier {
 public:
  explicit TokenVerifier(database::HandlePtr db,
                         std::size_t bcryptSlots = BcryptGate::defaultSlots());
  TokenVerifier(const TokenVerifier&) = delete;
  TokenVerifier& operator=(const TokenVerifier&) = delete;

  platform::Result<Verdict> verify(std::string_view token, std::string_view client = {});

  // verify's answer for a remembered token, given without waiting for
  // anything, for threads that must not wait: admitted when the token is
  // remembered, its row still holds the hash it verified against and its
  // last use need not be written yet; none in every other case (an unknown
  // or changed token, a use to write, a database that would make it wait or
  // fails), which verify then decides. Never runs bcrypt, reserves no
  // attempt, writes nothing and forgets nothing.
  std::optional<Verdict> admitRemembered(std::string_view token);

  // bcrypt runs so far (for tests and benchmarks).
  std::size_t bcryptRuns() const { return gate_.runs(); }

 private:
  using Credentials = std::vector<database::AdminCredential>;

  const database::AdminCredential* rememberedAdmin(const TokenDigest& key,
                                                   const Credentials& admins);
  const database::AdminCredential* verifyByHashing(std::string_view token,
                                                   const Credentials& admins);
  const database::AdminCredential* verifyUnnamed(std::string_view token, const Credentials& admins);
  void noteUse(const TokenDigest& key, const database::AdminCredential& admin);
  // Waits while another request verifies the same token; true when this
  // request is now the one to verify it (it must call finishVerifying).
  bool startVerifying(const TokenDigest& key);
  void finishVerifying(const TokenDigest& key);

  database::HandlePtr db_;
  VerifiedTokens verified_;
  BcryptGate gate_;
  FailedAttempts failures_;
  platform::Mutex verifyingMutex_;
  std::condition_variable verifyingDone_;
  std::set<TokenDigest> verifying_ GUARDED_BY(verifyingMutex_);
};

}  // namespace quorvane::auth
