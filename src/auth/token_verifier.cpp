#include "auth/token_verifier.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "auth/named_token.hpp"
#include "auth/token.hpp"
#include "platform/encoding.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace quorvane::auth {
namespace {

using database::AdminCredential;
using Clock = VerifiedTokens::Clock;

// A token's last use is written at most this often, so a busy administrator
// costs no write per request.
constexpr auto kUseRecordInterval = std::chrono::minutes(1);

bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Verdict admittedAs(const AdminCredential& admin, const TokenDigest& key) {
  const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
  return Verdict{Verdict::Outcome::admitted, admin.name, platform::hex(bytes), {}};
}

Verdict tooManyFailures(std::chrono::seconds retryAfter) {
  return Verdict{Verdict::Outcome::tooManyFailures, {}, {}, retryAfter};
}

bool hasTokenId(const AdminCredential& admin) { return !admin.tokenId.empty(); }

// The bcrypt runs a refused unnamed token costs: one per row without an id
// that holds a bcrypt text, and at least one.
std::size_t refusalCost(const std::vector<AdminCredential>& admins) {
  const auto runs = std::count_if(admins.begin(), admins.end(), [](const AdminCredential& admin) {
    return !hasTokenId(admin) && looksLikeBcrypt(admin.tokenHash);
  });
  return std::max<std::size_t>(1, static_cast<std::size_t>(runs));
}

}  // namespace

TokenVerifier::TokenVerifier(database::HandlePtr db, std::size_t bcryptSlots)
    : db_(std::move(db)), gate_(bcryptSlots) {}

platform::Result<Verdict> TokenVerifier::verify(std::string_view token, std::string_view client) {
  const TokenDigest key = digestOf(token);
  // A remembered token needs only its own row, still holding the same hash.
  if (const auto entry = verified_.find(key)) {
    auto admin = database::usableAdmin(*db_, entry->adminId);
    if (!admin) return admin.error();
    if (*admin && sameText((*admin)->tokenHash, entry->storedHash)) {
      noteUse(key, **admin);
      return admittedAs(**admin, key);
    }
    verified_.forget(key);
  }

  auto admins = database::usableAdmins(*db_);
  if (!admins) return admins.error();

  if (token.size() > kMaxTokenBytes) {
    // Refused without hashing, but a failure of its address like any other.
    const auto now = Clock::now();
    auto admission = failures_.reserve(client, now);
    if (!admission.reservation) return tooManyFailures(admission.retryAfter);
    admission.reservation->fail(now);
    return Verdict{};
  }

  // A burst of requests with one new token costs one bcrypt run: the others
  // wait for it and then find the token remembered (as does a request that
  // comes just after it).
  while (true) {
    const bool mine = startVerifying(key);
    if (const AdminCredential* admin = rememberedAdmin(key, *admins)) {
      if (mine) finishVerifying(key);
      noteUse(key, *admin);
      return admittedAs(*admin, key);
    }
    if (mine) break;
  }
  // The request that hashes takes one of its address's attempts before it
  // does, so that requests in flight count: a burst of different wrong
  // tokens cannot all be hashed before the first failure is recorded.
  const auto now = Clock::now();
  auto admission = failures_.reserve(client, now);
  if (!admission.reservation) {
    finishVerifying(key);
    return tooManyFailures(admission.retryAfter);
  }
  const AdminCredential* admin = verifyByHashing(token, *admins);
  if (admin != nullptr) {
    // Its first use is written at once.
    verified_.remember(key, {admin->adminId, admin->tokenHash, now - kUseRecordInterval});
  }
  finishVerifying(key);
  if (admin == nullptr) {
    admission.reservation->fail(Clock::now());
    return Verdict{};
  }
  noteUse(key, *admin);
  return admittedAs(*admin, key);
}

std::optional<Verdict> TokenVerifier::admitRemembered(std::string_view token) {
  const TokenDigest key = digestOf(token);
  const auto entry = verified_.find(key);
  if (!entry || Clock::now() - entry->useRecorded >= kUseRecordInterval) return std::nullopt;
  const database::NeverWait neverWait;
  auto admin = database::usableAdmin(*db_, entry->adminId);
  if (!admin || !*admin || !sameText((*admin)->tokenHash, entry->storedHash)) return std::nullopt;
  return admittedAs(**admin, key);
}

bool TokenVerifier::startVerifying(const TokenDigest& key) {
  platform::MutexLock lock(verifyingMutex_);
  if (!verifying_.contains(key)) {
    verifying_.insert(key);
    return true;
  }
  lock.wait(verifyingDone_, [&]() REQUIRES(verifyingMutex_) { return !verifying_.contains(key); });
  return false;
}

void TokenVerifier::finishVerifying(const TokenDigest& key) {
  {
    platform::MutexLock lock(verifyingMutex_);
    verifying_.erase(key);
  }
  verifyingDone_.notify_all();
}

// The row the token verified against before, when it still holds the same
// hash; otherwise the token is forgotten and must verify again.
const AdminCredential* TokenVerifier::rememberedAdmin(const TokenDigest& key,
                                                      const Credentials& admins) {
  const auto entry = verified_.find(key);
  if (!entry) return nullptr;
  for (const auto& admin : admins) {
    if (admin.adminId == entry->adminId && sameText(admin.tokenHash, entry->storedHash)) {
      return &admin;
    }
  }
  verified_.forget(key);
  return nullptr;
}

const AdminCredential* TokenVerifier::verifyByHashing(std::string_view token,
                                                      const Credentials& admins) {
  const auto named = parseNamedToken(token);
  if (!named) return verifyUnnamed(token, admins);
  // Every id is compared, in constant time, so the search takes as long
  // whichever row holds it.
  const AdminCredential* owner = nullptr;
  for (const auto& admin : admins) {
    if (hasTokenId(admin) && sameText(admin.tokenId, named->id)) owner = &admin;
  }
  if (owner == nullptr) return verifyUnnamed(token, admins);
  if (gate_.matches(named->secret, owner->tokenHash)) return owner;
  // As many runs as the refusal of an unknown id costs.
  for (std::size_t run = 1; run < refusalCost(admins); ++run) gate_.runDummy();
  return nullptr;
}

const AdminCredential* TokenVerifier::verifyUnnamed(std::string_view token,
                                                    const Credentials& admins) {
  bool hashed = false;
  for (const auto& admin : admins) {
    if (hasTokenId(admin) || !looksLikeBcrypt(admin.tokenHash)) continue;
    hashed = true;
    if (gate_.matches(token, admin.tokenHash)) return &admin;
  }
  if (!hashed) gate_.runDummy();
  return nullptr;
}

// Last use is bookkeeping: a failure to write it never refuses anybody.
void TokenVerifier::noteUse(const TokenDigest& key, const AdminCredential& admin) {
  if (!verified_.useRecordDue(key, Clock::now(), kUseRecordInterval)) return;
  if (auto recorded = database::recordTokenUse(*db_, admin.adminId); !recorded) {
    platform::log(recorded.error().message());
  }
}

}  // namespace quorvane::auth
