/*
 * Tests how a token is admitted or refused, from the parts up to the whole. The token format, the
 * cache of verified tokens and the counter of failed attempts come first; the latter two are given
 * their times as values, so minutes pass without sleeping. VerifierTest then runs TokenVerifier
 * over a real database and measures it by its count of bcrypt runs: a first check costs one, a
 * remembered token none, and a client over its limit none. The concurrent tests hold it to the
 * same counts when many threads ask at once.
 */
#include "auth/token_verifier.hpp"

#include <crypt.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "auth/failed_attempts.hpp"
#include "auth/named_token.hpp"
#include "auth/verified_tokens.hpp"
#include "database/admin_tokens.hpp"
#include "test_support.hpp"

namespace quorvane::auth {
namespace {

using testing::TempDir;
using Outcome = Verdict::Outcome;

// Hashes at cost 4, the lowest bcrypt allows, because the tests below make dozens of runs.
// libcrypt draws the salt, as no random bytes are passed.
std::string cheapHash(const std::string& token) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2a$", 4, nullptr, 0, setting, sizeof setting), nullptr);
  crypt_data data{};
  return crypt_rn(token.c_str(), setting, &data, sizeof data);
}

TEST(NamedTokenFormat, NewTokensParseBackAndDiffer) {
  const NamedToken token = newNamedToken();
  const std::string text = token.text();
  // The 63 characters are "qv_" (3), the id (16), an underscore (1) and the secret (43).
  EXPECT_EQ(text.size(), 63u);
  EXPECT_EQ(text.rfind("qv_", 0), 0u);
  const auto parsed = parseNamedToken(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->id, token.id);
  EXPECT_EQ(parsed->secret, token.secret);
  EXPECT_EQ(token.id.size(), 16u);
  EXPECT_EQ(token.secret.size(), 43u);
  EXPECT_NE(newNamedToken().text(), text);
}

TEST(NamedTokenFormat, AnythingElseIsNoNamedToken) {
  const std::string good = newNamedToken().text();
  // The secret starts at position 20, so substr(20) keeps it whole and the cases with a literal id
  // spoil just the part named beside them. Lengths 62 and 64 miss the right one by one character.
  // The last case has a NUL in the middle at full length, which a parser that stops at the NUL
  // would judge by the wrong text.
  const std::vector<std::string> malformed = {
      "",
      "qv_",
      good.substr(0, 62),
      good + "x",
      "QV_" + good.substr(3),
      "qv_0123456789ABCDEF_" + good.substr(20),    // upper-case id
      "qv_0123456789abcdeg_" + good.substr(20),    // not hex
      "qv_0123456789abcdef-" + good.substr(20),    // separator
      good.substr(0, 20) + "+" + good.substr(21),  // not URL-safe
      good.substr(0, 20) + "=" + good.substr(21),
      good.substr(0, 30) + std::string(1, '\0') + good.substr(31),
  };
  for (const auto& text : malformed) EXPECT_FALSE(parseNamedToken(text)) << text;
}

TEST(NamedTokenFormat, Names) {
  for (const char* good : {"a", "ci", "ops.team-1_x", "A.B"}) EXPECT_TRUE(validTokenName(good));
  // 64 characters is the longest name allowed; 65 is refused below. The name bootstrap_admin is
  // well formed but reserved, since the row of the session secret bears it.
  EXPECT_TRUE(validTokenName(std::string(64, 'n')));
  for (const std::string& bad :
       {std::string(), std::string(65, 'n'), std::string("bootstrap_admin"), std::string("a b"),
        std::string("a/b"), std::string("é"), std::string("a\n"), std::string("a:b")}) {
    EXPECT_FALSE(validTokenName(bad)) << bad;
  }
}

TEST(VerifiedTokensCache, RemembersBySha256AndForgets) {
  // Room for two entries, so that the third remembered below forces one out. Which of them goes is
  // left open; only the size is checked.
  VerifiedTokens cache(2);
  const auto a = digestOf("token-a");
  EXPECT_NE(a, digestOf("token-b"));
  EXPECT_FALSE(cache.find(a));
  cache.remember(a, {7, "hash", {}});
  ASSERT_TRUE(cache.find(a));
  EXPECT_EQ(cache.find(a)->adminId, 7);
  cache.remember(digestOf("b"), {8, "h", {}});
  cache.remember(digestOf("c"), {9, "h", {}});
  EXPECT_EQ(cache.size(), 2u);  // full: one made room
  cache.forget(digestOf("c"));
  EXPECT_FALSE(cache.find(digestOf("c")));
}

TEST(VerifiedTokensCache, UseRecordsAreDueOncePerInterval) {
  VerifiedTokens cache;
  const auto key = digestOf("t");
  const auto start = VerifiedTokens::Clock::now();
  // The third value is the time of the last recorded use. Set one minute back, it makes the next
  // record due exactly at start.
  cache.remember(key, {1, "h", start - std::chrono::minutes(1)});
  EXPECT_TRUE(cache.useRecordDue(key, start, std::chrono::minutes(1)));
  // The true answer above has itself moved the recorded time to start. Counted from the old time
  // 119 seconds would have passed and this would be due; counted from start it is 59, one short of
  // the interval. The order of these calls therefore matters.
  EXPECT_FALSE(cache.useRecordDue(key, start + std::chrono::seconds(59), std::chrono::minutes(1)));
  EXPECT_TRUE(cache.useRecordDue(key, start + std::chrono::seconds(61), std::chrono::minutes(1)));
  // A key the cache does not hold is never due, so no use is recorded for a token that was
  // forgotten meanwhile.
  EXPECT_FALSE(cache.useRecordDue(digestOf("unknown"), start, std::chrono::minutes(1)));
}

// One check from the client that fails; false when it was not let through.
bool failOnce(FailedAttempts& limit, std::string_view client,
              FailedAttempts::Clock::time_point now) {
  auto admission = limit.reserve(client, now);
  if (!admission.reservation) return false;
  // fail turns the reservation into a counted failure. Without it the reservation would give the
  // attempt back when it is destroyed at the end of this function.
  admission.reservation->fail(now);
  return true;
}

std::int64_t waitOf(FailedAttempts& limit, std::string_view client,
                    FailedAttempts::Clock::time_point now) {
  // A granted reservation is destroyed with this statement and gives its attempt back, so asking
  // does not change the count. The result is 0 when the client is let through.
  return limit.reserve(client, now).retryAfter.count();
}

TEST(FailedAttemptsLimit, BlocksAfterTheAllowedFailuresUntilTheWindowEnds) {
  FailedAttempts limit(3, std::chrono::seconds(60));
  const auto start = FailedAttempts::Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(failOnce(limit, "10.0.0.1", start));
  EXPECT_EQ(waitOf(limit, "10.0.0.1", start), 60);
  // 29.5 seconds remain and are rounded up to 30, so a client that waits as long as it is told
  // does not come back too early.
  EXPECT_EQ(waitOf(limit, "10.0.0.1", start + std::chrono::milliseconds(30500)), 30);
  EXPECT_EQ(waitOf(limit, "10.0.0.2", start), 0);  // per address
  // The window ends at exactly 60 seconds, not after them.
  EXPECT_EQ(waitOf(limit, "10.0.0.1", start + std::chrono::seconds(60)), 0);
  EXPECT_TRUE(failOnce(limit, "10.0.0.1", start + std::chrono::seconds(61)));  // a new window
  // The old failures are gone: the new window holds one of three.
  EXPECT_EQ(waitOf(limit, "10.0.0.1", start + std::chrono::seconds(61)), 0);
}

// Concurrent guesses: checks in flight count before any of them failed, and
// an admitted token gives its attempt back.
TEST(FailedAttemptsLimit, ChecksInFlightCountAsAttempts) {
  FailedAttempts limit(3, std::chrono::seconds(60));
  const auto now = FailedAttempts::Clock::now();
  std::vector<FailedAttempts::Reservation> inFlight;
  for (int i = 0; i < 3; ++i) {
    auto admission = limit.reserve("10.0.0.1", now);
    ASSERT_TRUE(admission.reservation);
    // The reservations must be kept alive here. Dropped inside the loop, each would return its
    // attempt and the limit would never be reached.
    inFlight.push_back(std::move(*admission.reservation));
  }
  auto refused = limit.reserve("10.0.0.1", now);
  EXPECT_FALSE(refused.reservation);
  // The wait is a whole window although nothing has failed yet, because three reservations already
  // fill the limit.
  EXPECT_EQ(refused.retryAfter.count(), 60);
  inFlight.pop_back();  // admitted: the attempt comes back
  // This reservation is a temporary and gives its attempt back at once, so two are still taken
  // afterwards.
  EXPECT_TRUE(limit.reserve("10.0.0.1", now).reservation);
  // The two left become failures, the next line adds the third, and the address is blocked.
  // Destroying a reservation after fail returns nothing, so the vector may go out of scope later.
  for (auto& reservation : inFlight) reservation.fail(now);
  EXPECT_TRUE(failOnce(limit, "10.0.0.1", now));
  EXPECT_FALSE(limit.reserve("10.0.0.1", now).reservation);
}

TEST(FailedAttemptsLimit, IPv6ClientsCountPerSlash64) {
  // IPv6 addresses are cut to their first 64 bits and written in lower case, so spelling makes no
  // difference. An IPv4 address mapped into IPv6 counts as the plain IPv4 address, or one client
  // would have two counters. Text that is no address, the empty one included, is its own key.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:DB8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"192.0.2.7", "192.0.2.7"},
      {"", ""},
      {"not an address", "not an address"}};
  for (const auto& [client, key] : keys)
    EXPECT_EQ(FailedAttempts::clientKey(client), key) << client;

  FailedAttempts limit(2, std::chrono::seconds(60));
  const auto now = FailedAttempts::Clock::now();
  // Two addresses of one /64 network fail once each and together reach the limit of 2. That blocks
  // a third address of the network, while the neighbouring network stays free.
  EXPECT_TRUE(failOnce(limit, "2001:db8:1:2::1", now));
  EXPECT_TRUE(failOnce(limit, "2001:db8:1:2:aaaa::99", now));
  EXPECT_GT(waitOf(limit, "2001:db8:1:2::5", now), 0);
  EXPECT_EQ(waitOf(limit, "2001:db8:1:3::1", now), 0);
}

TEST(FailedAttemptsLimit, MakesRoomWithoutEverDroppingABlock) {
  // Two failures block for 60 seconds, and the table has room for three addresses.
  FailedAttempts limit(2, std::chrono::seconds(60), 3);
  const auto start = FailedAttempts::Clock::now();
  const auto at = [&](int seconds) { return start + std::chrono::seconds(seconds); };
  // 10.0.0.0 blocks; 10.0.0.1 and 10.0.0.2 each had one failure
  EXPECT_TRUE(failOnce(limit, "10.0.0.0", at(0)));
  EXPECT_TRUE(failOnce(limit, "10.0.0.0", at(0)));
  EXPECT_TRUE(failOnce(limit, "10.0.0.1", at(1)));
  EXPECT_TRUE(failOnce(limit, "10.0.0.2", at(2)));
  // the oldest window that does not block makes room: 10.0.0.1's
  EXPECT_TRUE(failOnce(limit, "10.0.0.3", at(3)));
  EXPECT_GT(waitOf(limit, "10.0.0.0", at(4)), 0);
  EXPECT_TRUE(failOnce(limit, "10.0.0.1", at(4)));  // a fresh window: 10.0.0.2's made room
  // then every window blocks
  EXPECT_TRUE(failOnce(limit, "10.0.0.1", at(5)));
  EXPECT_TRUE(failOnce(limit, "10.0.0.3", at(5)));
  // the table is full of blocks: a new address is refused until the first one ends
  auto refused = limit.reserve("10.0.0.9", at(6));
  EXPECT_FALSE(refused.reservation);
  EXPECT_EQ(refused.retryAfter.count(), 54);
  EXPECT_GT(waitOf(limit, "10.0.0.0", at(6)), 0);
  EXPECT_GT(waitOf(limit, "10.0.0.1", at(6)), 0);
  EXPECT_GT(waitOf(limit, "10.0.0.3", at(6)), 0);
  // 10.0.0.0's window ended: its place is free
  EXPECT_TRUE(failOnce(limit, "10.0.0.9", at(60)));
  // This window opened at second 4 and lasts until 64, so the new address has not pushed it out.
  EXPECT_GT(waitOf(limit, "10.0.0.1", at(60)), 0);
}

TEST(FailedAttemptsLimit, AWindowWithACheckInFlightIsNeverDropped) {
  // A table with a single place, so a second address gets in only by dropping the first.
  FailedAttempts limit(2, std::chrono::seconds(60), 1);
  const auto now = FailedAttempts::Clock::now();
  auto first = limit.reserve("10.0.0.1", now);
  ASSERT_TRUE(first.reservation);
  // The first address has no failure yet, but dropping its window would lose the count of the
  // check still running. The newcomer is refused instead.
  EXPECT_FALSE(limit.reserve("10.0.0.2", now).reservation);
  // One failure of two allowed: the window is now neither in flight nor blocking and may make
  // room.
  first.reservation->fail(now);
  EXPECT_TRUE(
      limit.reserve("10.0.0.2", now).reservation);  // 10.0.0.1 no longer in flight, not blocking
}

// Gives the tests a database with bootstrap_admin, whose token is kSecret and has no id in it, and
// lets them add named tokens, which carry one. The two kinds take different ways to their row.
class VerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::initQuietly(dir_ / "q.db");
    ASSERT_TRUE(db_);
    ASSERT_TRUE(db_->exec("UPDATE api_admins SET token_hash = ? WHERE name = 'bootstrap_admin'",
                          {cheapHash(kSecret)}));
  }

  // A named token stored as `quorvane token create` stores it, at a cheap cost.
  std::string addToken(const std::string& name) {
    const NamedToken token = newNamedToken();
    // Only the secret part is hashed. The id is stored as it is, so that the row can be found
    // before any hashing.
    EXPECT_TRUE(database::insertNamedToken(*db_, name, token.id, cheapHash(token.secret)));
    return token.text();
  }

  // The outcome of one check and the bcrypt runs it took.
  std::pair<Outcome, std::size_t> check(TokenVerifier& verifier, std::string_view token,
                                        std::string* actor = nullptr) {
    const std::size_t before = verifier.bcryptRuns();
    auto verdict = verifier.verify(token, "192.0.2.1");
    EXPECT_TRUE(verdict) << verdict.error().message();
    if (actor != nullptr) *actor = verdict->actor;
    return {verdict->outcome, verifier.bcryptRuns() - before};
  }

  static constexpr const char* kSecret = "the-session-secret";
  TempDir dir_;
  database::HandlePtr db_;
};

TEST_F(VerifierTest, ANamedTokenCostsOneRunHoweverManyTokensExistThenNone) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 20; ++i) tokens.push_back(addToken("t" + std::to_string(i)));
  TokenVerifier verifier(db_);
  std::string actor;
  // The id in the token leads straight to its row, so the other 19 named rows cost nothing. The
  // second check finds the token remembered and needs no run.
  EXPECT_EQ(check(verifier, tokens[13], &actor), std::make_pair(Outcome::admitted, std::size_t{1}));
  EXPECT_EQ(actor, "t13");
  EXPECT_EQ(check(verifier, tokens[13], &actor), std::make_pair(Outcome::admitted, std::size_t{0}));
  EXPECT_EQ(actor, "t13");
  // The session secret has no id to look up by, and still costs one run first and none afterwards.
  EXPECT_EQ(check(verifier, kSecret, &actor), std::make_pair(Outcome::admitted, std::size_t{1}));
  EXPECT_EQ(actor, "bootstrap_admin");
  EXPECT_EQ(check(verifier, kSecret), std::make_pair(Outcome::admitted, std::size_t{0}));
}

// From one address, and more requests than its allowed failures: they wait
// for the one check instead of each taking an attempt.
TEST_F(VerifierTest, ABurstOfOneNewTokenCostsOneRun) {
  const std::string token = addToken("ci");
  TokenVerifier verifier(db_);
  std::vector<std::thread> threads;
  std::atomic<int> admitted{0};
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&] {
      // All 50 threads share an address that is allowed ten failures. If each request took an
      // attempt while the first was being checked, most would be turned away as too many.
      auto verdict = verifier.verify(token, "192.0.2.1");
      if (verdict && verdict->outcome == Outcome::admitted) ++admitted;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(admitted.load(), 50);
  EXPECT_EQ(verifier.bcryptRuns(), 1u);
}

TEST_F(VerifierTest, EveryRefusalCostsTheSameRunsAndIsNeverRemembered) {
  const std::string token = addToken("ci");
  const auto parsed = parseNamedToken(token);
  // An id that exists with a wrong secret, then an unknown id with a real secret. Both are well
  // formed, while the other two texts below are no named tokens at all.
  const std::string wrongSecret = "qv_" + parsed->id + "_" + std::string(43, 'A');
  const std::string unknownId = "qv_0000000000000000_" + parsed->secret;
  TokenVerifier verifier(db_);
  for (const std::string& wrong :
       {wrongSecret, unknownId, std::string("wrong"), std::string("qv_malformed")}) {
    // The second attempt must cost a run again, which shows that the refusal was not cached. Since
    // all kinds cost the same, the work done does not tell whether an id exists. The eight
    // refusals stay below the limit of ten.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(check(verifier, wrong), std::make_pair(Outcome::refused, std::size_t{1})) << wrong;
    }
  }
}

TEST_F(VerifierTest, WithoutAnyUnnamedRowARefusalStillCostsOneRun) {
  // With this row gone, no stored hash is left to compare an unknown id or a plain text with. The
  // run must happen all the same, or such a refusal would stand out by being cheaper.
  ASSERT_TRUE(database::deleteAdminToken(*db_, "bootstrap_admin").value());
  const std::string token = addToken("ci");
  TokenVerifier verifier(db_);
  EXPECT_EQ(check(verifier, "qv_0000000000000000_" + parseNamedToken(token)->secret),
            std::make_pair(Outcome::refused, std::size_t{1}));
  EXPECT_EQ(check(verifier, "anything"), std::make_pair(Outcome::refused, std::size_t{1}));
  EXPECT_EQ(check(verifier, kSecret), std::make_pair(Outcome::refused, std::size_t{1}));
}

TEST_F(VerifierTest, TokensOver72BytesAreRefusedBeforeHashing) {
  // The stored hash is made from exactly the 72 bytes that the longer tokens below begin with, so
  // bcrypt by itself could not tell them apart.
  ASSERT_TRUE(db_->exec("UPDATE api_admins SET token_hash = ? WHERE name = 'bootstrap_admin'",
                        {cheapHash(std::string(72, 'k'))}));
  TokenVerifier verifier(db_);
  EXPECT_EQ(check(verifier, std::string(72, 'k')),
            std::make_pair(Outcome::admitted, std::size_t{1}));
  // bcrypt would read only the first 72 bytes and accept these
  EXPECT_EQ(check(verifier, std::string(73, 'k')),
            std::make_pair(Outcome::refused, std::size_t{0}));
  EXPECT_EQ(check(verifier, std::string(72, 'k') + "extra"),
            std::make_pair(Outcome::refused, std::size_t{0}));
}

TEST_F(VerifierTest, RevokedOrChangedTokensAreRefusedAtTheNextRequest) {
  const std::string token = addToken("ci");
  TokenVerifier verifier(db_);
  // Both tokens are verified first, so that the refusals below have to overcome a remembered
  // success.
  EXPECT_EQ(check(verifier, token).first, Outcome::admitted);
  EXPECT_EQ(check(verifier, kSecret).first, Outcome::admitted);

  ASSERT_TRUE(database::deleteAdminToken(*db_, "ci").value());
  EXPECT_EQ(check(verifier, token).first, Outcome::refused);

  // the same row given a new hash (another secret): the remembered success no longer counts
  ASSERT_TRUE(db_->exec("UPDATE api_admins SET token_hash = ? WHERE name = 'bootstrap_admin'",
                        {cheapHash("another-secret")}));
  // The cached entry holds the old hash. As the row now has another one, the token is checked
  // again, at the cost of one run, and fails against the new hash.
  EXPECT_EQ(check(verifier, kSecret), std::make_pair(Outcome::refused, std::size_t{1}));
  EXPECT_EQ(check(verifier, "another-secret").first, Outcome::admitted);
}

// Without waiting, only a token verified before whose row still holds the
// same hash is admitted: no bcrypt run, and a decline costs no attempt of
// the client's address; while another connection holds the write lock it
// is admitted all the same.
TEST_F(VerifierTest, AdmitsRememberedTokensWithoutWaitingAndDeclinesTheRest) {
  const std::string token = addToken("ci");
  TokenVerifier verifier(db_);
  // These 40 declines are four times what one address may fail. Had any run or attempt been
  // charged for them, the run count below or the refusal after it would show it.
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(verifier.admitRemembered(token));
    EXPECT_FALSE(verifier.admitRemembered("wrong-" + std::to_string(i)));
  }
  EXPECT_EQ(verifier.bcryptRuns(), 0u);
  // the declines took none of 192.0.2.1's ten attempts
  EXPECT_EQ(check(verifier, "wrong"), std::make_pair(Outcome::refused, std::size_t{1}));

  auto verified = verifier.verify(token, "192.0.2.1");
  ASSERT_TRUE(verified);
  auto holder = database::Connection::open(dir_ / "q.db");
  ASSERT_TRUE(holder);
  // BEGIN IMMEDIATE takes SQLite's write lock at once, so until the rollback no other connection
  // can write, not even to record a use.
  ASSERT_TRUE((*holder)->runScript("BEGIN IMMEDIATE"));
  const auto admitted = verifier.admitRemembered(token);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->outcome, Outcome::admitted);
  EXPECT_EQ(admitted->actor, "ci");
  EXPECT_EQ(admitted->credential, verified->credential);
  // One run for "wrong" and one for the full check of the token; admitRemembered has added none.
  EXPECT_EQ(verifier.bcryptRuns(), 2u);
  // The lock has to be released before the row can be deleted through the other connection.
  ASSERT_TRUE((*holder)->runScript("ROLLBACK"));

  ASSERT_TRUE(database::deleteAdminToken(*db_, "ci").value());
  EXPECT_FALSE(verifier.admitRemembered(token));
  EXPECT_EQ(check(verifier, token).first, Outcome::refused);
}

TEST_F(VerifierTest, RemembersTheLastUse) {
  const std::string token = addToken("ci");
  TokenVerifier verifier(db_);
  EXPECT_EQ(check(verifier, token).first, Outcome::admitted);
  auto listed = database::listAdminTokens(*db_);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].lastUsedAt, "");  // bootstrap_admin not used yet
  // 19 characters is the length of a time written as YYYY-MM-DD HH:MM:SS. The list has
  // bootstrap_admin first and the added token second.
  EXPECT_EQ((*listed)[1].lastUsedAt.size(), 19u);
}

TEST_F(VerifierTest, TooManyFailuresFromOneAddressAreAnsweredWithoutHashing) {
  const std::string token = addToken("ci");
  TokenVerifier verifier(db_);
  EXPECT_EQ(check(verifier, token).first, Outcome::admitted);  // remembered from now on
  // Uses up the ten failures the address is allowed. The successful check before them took none,
  // as an admitted token gives its attempt back.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(check(verifier, "wrong").first, Outcome::refused);
  const std::size_t before = verifier.bcryptRuns();
  auto verdict = verifier.verify("wrong", "192.0.2.1");
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->outcome, Outcome::tooManyFailures);
  EXPECT_GE(verdict->retryAfter.count(), 1);
  EXPECT_LE(verdict->retryAfter.count(), 60);
  // The secret is right but was not verified before, so it is turned away like a wrong one. The
  // remembered token below passes from the same blocked address because it needs no hashing.
  EXPECT_EQ(check(verifier, kSecret).first, Outcome::tooManyFailures);  // would need a run
  EXPECT_EQ(verifier.bcryptRuns(), before);
  EXPECT_EQ(check(verifier, token).first, Outcome::admitted);                    // no run needed
  EXPECT_EQ(verifier.verify("wrong", "192.0.2.99")->outcome, Outcome::refused);  // other address
}

// 100 wrong tokens at once from one address: only as many are hashed as the
// limit allows, the others are refused at once; a remembered token and a new
// token from another address still pass meanwhile.
TEST_F(VerifierTest, ConcurrentGuessesFromOneAddressHashNoMoreThanTheLimit) {
  const std::string token = addToken("ci");
  TokenVerifier verifier(db_);
  EXPECT_EQ(check(verifier, token).first, Outcome::admitted);  // remembered from now on
  const std::size_t before = verifier.bcryptRuns();
  std::atomic<int> refused{0};
  std::atomic<int> limited{0};
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 100; ++i) {
    threads.emplace_back([&, i] {
      // Ten of the 100 threads, those with i = 5, 15 and so on up to 95, send the remembered
      // token. The other 90 guess.
      if (i % 10 == 5) {
        auto verdict = verifier.verify(token, "192.0.2.1");
        if (verdict && verdict->outcome == Outcome::admitted) ++admitted;
        return;
      }
      // Each guess is a different text. Equal ones would wait for a single shared check, as in the
      // burst test, and would not strain the limit.
      auto verdict = verifier.verify("wrong-" + std::to_string(i), "192.0.2.1");
      // An error is counted nowhere, so it would show as a sum that falls short below.
      if (!verdict) return;
      if (verdict->outcome == Outcome::refused) ++refused;
      if (verdict->outcome == Outcome::tooManyFailures) ++limited;
    });
  }
  for (auto& thread : threads) thread.join();
  // Of the 90 guesses 10 are hashed and refused and 80 are turned away unhashed. The numbers are
  // exact, whatever the order of the threads, because a check takes its attempt before it hashes.
  EXPECT_EQ(refused.load(), 10);
  EXPECT_EQ(limited.load(), 80);
  EXPECT_EQ(admitted.load(), 10);
  EXPECT_EQ(verifier.bcryptRuns() - before, 10u);  // one run per refused token
  EXPECT_EQ(check(verifier, kSecret).first, Outcome::tooManyFailures);
  EXPECT_EQ(verifier.verify(kSecret, "198.51.100.1")->outcome, Outcome::admitted);
}

TEST_F(VerifierTest, AMissingTableIsAnError) {
  TokenVerifier verifier(db_);
  // Dropped after the verifier was made, so the failure arises in the check itself.
  ASSERT_TRUE(db_->exec("DROP TABLE api_admins"));
  const auto verdict = verifier.verify(kSecret);
  // The result carries an error and no verdict, so callers can tell a broken database from a
  // refused token; the middleware answers 500 to the one and 401 to the other.
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().message(), "failed to query admin tokens: no such table: api_admins");
}

}  // namespace
}  // namespace quorvane::auth
