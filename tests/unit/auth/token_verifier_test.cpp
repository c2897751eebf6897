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

std::string cheapHash(const std::string& token) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2a$", 4, nullptr, 0, setting, sizeof setting), nullptr);
  crypt_data data{};
  return crypt_rn(token.c_str(), setting, &data, sizeof data);
}

TEST(NamedTokenFormat, NewTokensParseBackAndDiffer) {
  const NamedToken token = newNamedToken();
  const std::string text = token.text();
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
  EXPECT_TRUE(validTokenName(std::string(64, 'n')));
  for (const std::string& bad :
       {std::string(), std::string(65, 'n'), std::string("bootstrap_admin"), std::string("a b"),
        std::string("a/b"), std::string("é"), std::string("a\n"), std::string("a:b")}) {
    EXPECT_FALSE(validTokenName(bad)) << bad;
  }
}

TEST(VerifiedTokensCache, RemembersBySha256AndForgets) {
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
  cache.remember(key, {1, "h", start - std::chrono::minutes(1)});
  EXPECT_TRUE(cache.useRecordDue(key, start, std::chrono::minutes(1)));
  EXPECT_FALSE(cache.useRecordDue(key, start + std::chrono::seconds(59), std::chrono::minutes(1)));
  EXPECT_TRUE(cache.useRecordDue(key, start + std::chrono::seconds(61), std::chrono::minutes(1)));
  EXPECT_FALSE(cache.useRecordDue(digestOf("unknown"), start, std::chrono::minutes(1)));
}

TEST(FailedAttemptsLimit, BlocksAfterTheAllowedFailuresUntilTheWindowEnds) {
  FailedAttempts limit(3, std::chrono::seconds(60));
  const auto start = FailedAttempts::Clock::now();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(limit.retryAfter("10.0.0.1", start).count(), 0);
    limit.recordFailure("10.0.0.1", start);
  }
  EXPECT_EQ(limit.retryAfter("10.0.0.1", start).count(), 60);
  EXPECT_EQ(limit.retryAfter("10.0.0.1", start + std::chrono::milliseconds(30500)).count(), 30);
  EXPECT_EQ(limit.retryAfter("10.0.0.2", start).count(), 0);  // per address
  EXPECT_EQ(limit.retryAfter("10.0.0.1", start + std::chrono::seconds(60)).count(), 0);
  limit.recordFailure("10.0.0.1", start + std::chrono::seconds(61));  // a new window
  EXPECT_EQ(limit.retryAfter("10.0.0.1", start + std::chrono::seconds(61)).count(), 0);
}

TEST(FailedAttemptsLimit, KeepsABoundedNumberOfAddresses) {
  FailedAttempts limit(1, std::chrono::seconds(60), 3);
  const auto start = FailedAttempts::Clock::now();
  for (int i = 0; i < 4; ++i) {
    limit.recordFailure("10.0.0." + std::to_string(i), start + std::chrono::seconds(i));
  }
  // the oldest made room for the fourth
  EXPECT_EQ(limit.retryAfter("10.0.0.0", start + std::chrono::seconds(5)).count(), 0);
  EXPECT_GT(limit.retryAfter("10.0.0.3", start + std::chrono::seconds(5)).count(), 0);
}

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
  EXPECT_EQ(check(verifier, tokens[13], &actor), std::make_pair(Outcome::admitted, std::size_t{1}));
  EXPECT_EQ(actor, "t13");
  EXPECT_EQ(check(verifier, tokens[13], &actor), std::make_pair(Outcome::admitted, std::size_t{0}));
  EXPECT_EQ(actor, "t13");
  EXPECT_EQ(check(verifier, kSecret, &actor), std::make_pair(Outcome::admitted, std::size_t{1}));
  EXPECT_EQ(actor, "bootstrap_admin");
  EXPECT_EQ(check(verifier, kSecret), std::make_pair(Outcome::admitted, std::size_t{0}));
}

TEST_F(VerifierTest, ABurstOfOneNewTokenCostsOneRun) {
  const std::string token = addToken("ci");
  TokenVerifier verifier(db_);
  std::vector<std::thread> threads;
  std::atomic<int> admitted{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto verdict = verifier.verify(token, "192.0.2.1");
      if (verdict && verdict->outcome == Outcome::admitted) ++admitted;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(admitted.load(), 8);
  EXPECT_EQ(verifier.bcryptRuns(), 1u);
}

TEST_F(VerifierTest, EveryRefusalCostsTheSameRunsAndIsNeverRemembered) {
  const std::string token = addToken("ci");
  const auto parsed = parseNamedToken(token);
  const std::string wrongSecret = "qv_" + parsed->id + "_" + std::string(43, 'A');
  const std::string unknownId = "qv_0000000000000000_" + parsed->secret;
  TokenVerifier verifier(db_);
  for (const std::string& wrong :
       {wrongSecret, unknownId, std::string("wrong"), std::string("qv_malformed")}) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(check(verifier, wrong), std::make_pair(Outcome::refused, std::size_t{1})) << wrong;
    }
  }
}

TEST_F(VerifierTest, WithoutAnyUnnamedRowARefusalStillCostsOneRun) {
  ASSERT_TRUE(database::deleteAdminToken(*db_, "bootstrap_admin").value());
  const std::string token = addToken("ci");
  TokenVerifier verifier(db_);
  EXPECT_EQ(check(verifier, "qv_0000000000000000_" + parseNamedToken(token)->secret),
            std::make_pair(Outcome::refused, std::size_t{1}));
  EXPECT_EQ(check(verifier, "anything"), std::make_pair(Outcome::refused, std::size_t{1}));
  EXPECT_EQ(check(verifier, kSecret), std::make_pair(Outcome::refused, std::size_t{1}));
}

TEST_F(VerifierTest, TokensOver72BytesAreRefusedBeforeHashing) {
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
  EXPECT_EQ(check(verifier, token).first, Outcome::admitted);
  EXPECT_EQ(check(verifier, kSecret).first, Outcome::admitted);

  ASSERT_TRUE(database::deleteAdminToken(*db_, "ci").value());
  EXPECT_EQ(check(verifier, token).first, Outcome::refused);

  // the same row given a new hash (another secret): the remembered success no longer counts
  ASSERT_TRUE(db_->exec("UPDATE api_admins SET token_hash = ? WHERE name = 'bootstrap_admin'",
                        {cheapHash("another-secret")}));
  EXPECT_EQ(check(verifier, kSecret), std::make_pair(Outcome::refused, std::size_t{1}));
  EXPECT_EQ(check(verifier, "another-secret").first, Outcome::admitted);
}

TEST_F(VerifierTest, RemembersTheLastUse) {
  const std::string token = addToken("ci");
  TokenVerifier verifier(db_);
  EXPECT_EQ(check(verifier, token).first, Outcome::admitted);
  auto listed = database::listAdminTokens(*db_);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].lastUsedAt, "");  // bootstrap_admin not used yet
  EXPECT_EQ((*listed)[1].lastUsedAt.size(), 19u);
}

TEST_F(VerifierTest, TooManyFailuresFromOneAddressAreAnsweredWithoutHashing) {
  const std::string token = addToken("ci");
  TokenVerifier verifier(db_);
  EXPECT_EQ(check(verifier, token).first, Outcome::admitted);  // remembered from now on
  for (int i = 0; i < 10; ++i) EXPECT_EQ(check(verifier, "wrong").first, Outcome::refused);
  const std::size_t before = verifier.bcryptRuns();
  auto verdict = verifier.verify("wrong", "192.0.2.1");
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->outcome, Outcome::tooManyFailures);
  EXPECT_GE(verdict->retryAfter.count(), 1);
  EXPECT_LE(verdict->retryAfter.count(), 60);
  EXPECT_EQ(check(verifier, kSecret).first, Outcome::tooManyFailures);  // would need a run
  EXPECT_EQ(verifier.bcryptRuns(), before);
  EXPECT_EQ(check(verifier, token).first, Outcome::admitted);                    // no run needed
  EXPECT_EQ(verifier.verify("wrong", "192.0.2.99")->outcome, Outcome::refused);  // other address
}

TEST_F(VerifierTest, AMissingTableIsAnError) {
  TokenVerifier verifier(db_);
  ASSERT_TRUE(db_->exec("DROP TABLE api_admins"));
  const auto verdict = verifier.verify(kSecret);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().message(), "failed to query admin tokens: no such table: api_admins");
}

}  // namespace
}  // namespace quorvane::auth
