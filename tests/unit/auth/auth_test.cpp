/*
 * Tests bearer-token authentication from the hash up to the HTTP answer. The first tests check
 * hashToken and tokenMatches directly, against hashes that libcrypt makes through hashWith.
 * MiddlewareTest then sends hand-built requests through the middleware over a fresh database and
 * looks at the status, the body and whether the handler behind it ran. SeedTest runs seedAdmin and
 * checks both what it prints and the rows it leaves. Both fixtures open their database in a
 * temporary directory of their own, so no test sees the rows of another.
 */
#include <crypt.h>
#include <gtest/gtest.h>

#include "auth/middleware.hpp"
#include "auth/token.hpp"
#include "database/database.hpp"
#include "http/error_reply.hpp"
#include "test_support.hpp"

namespace quorvane::auth {
namespace {

using testing::TempDir;

// The null random bytes make libcrypt draw a salt itself, so two calls with the same token give
// different hashes. Prefix and cost travel inside the setting string, and crypt_rn reads them back
// from there; they must be values libcrypt accepts.
std::string hashWith(const char* prefix, unsigned long cost, const std::string& token) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn(prefix, cost, nullptr, 0, setting, sizeof setting), nullptr);
  // crypt_rn needs this work area zeroed before its first use. Its result points into the area, so
  // the return has to turn it into a string before data goes out of scope.
  crypt_data data{};
  return crypt_rn(token.c_str(), setting, &data, sizeof data);
}

TEST(HashToken, Writes2aCost10AndVerifies) {
  auto hash = hashToken("s3cret");
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->rfind("$2a$10$", 0), 0u);
  // A bcrypt hash has 60 characters: 7 for "$2a$10$", 22 for the salt and 31 for the checksum.
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(tokenMatches("s3cret", *hash));
  EXPECT_FALSE(tokenMatches("s3cres", *hash));
  EXPECT_NE(*hashToken("s3cret"), *hash);  // fresh salt each time
}

TEST(HashToken, RefusesTokensOver72Bytes) {
  // The limit is inclusive: 72 bytes are hashed and 73 are an error, not silently cut to the 72
  // that bcrypt reads. There is no lower limit, so the empty token below is hashed too.
  EXPECT_TRUE(hashToken(std::string(72, 'x')));
  EXPECT_EQ(hashToken(std::string(73, 'x')).error().message(),
            "bcrypt hash failed: bcrypt: password length exceeds 72 bytes");
  EXPECT_TRUE(hashToken(""));
}

TEST(TokenMatches, AcceptsOtherBcryptVersionsAndCosts) {
  // Version and cost are taken from the stored hash, not from what hashToken writes, so a hash
  // made elsewhere as "$2y$" with cost 12 still verifies.
  EXPECT_TRUE(tokenMatches("T", hashWith("$2y$", 12, "T")));
  EXPECT_TRUE(tokenMatches("T", hashWith("$2b$", 4, "T")));
  EXPECT_FALSE(tokenMatches("U", hashWith("$2y$", 4, "T")));
}

TEST(TokenMatches, NeverMatchesTextThatIsNoBcryptHash) {
  // The good hash starts with "$2a$04$", so substr(7) keeps salt and checksum and lets a case
  // change the cost alone. Costs 03 and 32 lie just outside bcrypt's range of 4 to 31, and 1x is
  // no number. The last case keeps the length of 60 but ends in a character outside bcrypt's
  // alphabet.
  const std::string good = hashWith("$2a$", 4, "T");
  for (const std::string& bad :
       {std::string("not a hash"), good.substr(0, 58), std::string("$1$") + good.substr(3),
        "$2a$03$" + good.substr(7), "$2a$32$" + good.substr(7), "$2a$1x$" + good.substr(7),
        std::string(""), good.substr(0, 59) + "!"}) {
    EXPECT_FALSE(tokenMatches("T", bad)) << bad;
  }
}

class MiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::initQuietly(dir_ / "q.db");
    ASSERT_TRUE(db_);
    // Cost 4 is the lowest bcrypt allows, which keeps the many checks against this row quick.
    ASSERT_TRUE(db_->exec("INSERT INTO api_admins (name, token_hash) VALUES ('ops', ?)",
                          {hashWith("$2a$", 4, "good-token")}));
  }

  // Sends one request through a middleware built for this call, so tests that depend on what a
  // middleware remembers between requests keep their own instead. nullopt leaves the header out,
  // while an empty string sends it with an empty value.
  http::Response call(std::optional<std::string> authorization) {
    http::Request request;
    request.method = "GET";
    request.path = "/api/users";
    if (authorization) request.headers.add("Authorization", *authorization);
    http::Response response;
    // Cleared before the request, so that afterwards it tells about this call and not an earlier
    // one.
    reached_ = false;
    NewMiddleware(db_).RequireAuth([this](http::Response& w, http::Request&) {
      reached_ = true;
      w.status = 204;
    })(response, request);
    return response;
  }

  TempDir dir_;
  database::HandlePtr db_;
  bool reached_ = false;
};

const std::string kFormat = "Invalid Authorization header format. Expected: Bearer <token>";

// Authorization headers and the message of their refusal.
std::vector<std::pair<std::optional<std::string>, std::string>> refusals() {
  const std::string format = kFormat;
  // A missing, empty or blank header counts as absent. After the scheme exactly one space and a
  // token without blanks must follow, so two spaces, a tab or nothing at all is a format error.
  // The last row alone is well formed and gets as far as a check of the token.
  return {
      {std::nullopt, "Authorization header required"},
      {"", "Authorization header required"},
      {"   ", "Authorization header required"},
      {"Basic dXNlcjpwYXNz", format},
      {"Bearer  good-token", format},
      {"Bearer\tgood-token", format},
      {"Bearer", format},
      {"Bearer good token", format},
      {"Bearer ", format},
      {"Token good-token", format},
      {"Bearer wrong-token", "Invalid or expired token"},
  };
}

// The code is written as a JSON string, not a number. The message goes in unescaped, so this fits
// only texts without quotes, backslashes or control characters.
std::string errorBody(int status, const std::string& message) {
  return "{\"error\": {\"code\": \"" + std::to_string(status) + "\", \"message\": \"" + message +
         "\"}}";
}

TEST_F(MiddlewareTest, AnswersEachRefusalWithItsMessage) {
  const std::string format = kFormat;
  for (const auto& [header, message] : refusals()) {
    const auto response = call(header);
    EXPECT_EQ(response.status, 401) << header.value_or("<none>");
    EXPECT_EQ(response.body, "{\"error\": {\"code\": \"401\", \"message\": \"" +
                                 (message == format ? format : message) + "\"}}");
    EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
    EXPECT_FALSE(response.headers.get("WWW-Authenticate"));
    EXPECT_FALSE(reached_);
  }
}

// The quick form answers what the header alone decides exactly as RequireAuth
// does; a token it has not seen verified is left to RequireAuth, and one
// verified before is admitted with its name, without waiting.
TEST_F(MiddlewareTest, TheQuickFormAnswersHeaderRefusalsAlikeAndAdmitsOnlyRememberedTokens) {
  // One middleware serves the whole test, because the quick form can admit only what this same
  // object has verified before.
  const Middleware middleware = NewMiddleware(db_);
  std::vector<std::string> reached;
  const http::QuickHandler quick =
      middleware.requireAuthQuickly([&](http::Response& w, http::Request& r) {
        // Records name and start of the credential, to show that the quick form fills in both
        // before it calls the handler.
        reached.push_back(r.actor + " " + r.credential.substr(0, 8));
        w.status = 204;
        return true;
      });
  auto attempt = [&](std::optional<std::string> header, http::Response& response) {
    http::Request request;
    if (header) request.headers.add("Authorization", *header);
    return quick(response, request);
  };
  for (const auto& [header, message] : refusals()) {
    http::Response response;
    const bool answered = attempt(header, response);
    if (message == "Invalid or expired token") {
      EXPECT_FALSE(answered) << *header;  // only RequireAuth may refuse a token
      continue;
    }
    ASSERT_TRUE(answered) << header.value_or("<none>");
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(response.body, errorBody(401, message));
    // The same header sent the long way must give the same body, which ties the two paths together
    // and not just to the expected text.
    EXPECT_EQ(response.body, call(header).body);
  }
  http::Response response;
  EXPECT_FALSE(attempt("Bearer good-token", response));  // not verified yet
  EXPECT_TRUE(reached.empty());

  http::Request verified;
  verified.headers.add("Authorization", "Bearer good-token");
  // An empty result means admitted. This full check makes the token a remembered one and sets the
  // credential that the quick form has to repeat below.
  EXPECT_FALSE(middleware.authenticate(verified));
  ASSERT_TRUE(attempt("Bearer good-token", response));
  EXPECT_EQ(response.status, 204);
  EXPECT_EQ(reached, std::vector<std::string>{"ops " + verified.credential.substr(0, 8)});

  // Revoked: declined, and RequireAuth refuses it.
  ASSERT_TRUE(db_->exec("DELETE FROM api_admins WHERE name = 'ops'"));
  // The token is still one verified before, but its row is gone, so remembering alone does not
  // admit it.
  EXPECT_FALSE(attempt("Bearer good-token", response));
  EXPECT_EQ(call("Bearer good-token").status, 401);
}

TEST_F(MiddlewareTest, AdmitsTheSchemeInAnyCase) {
  for (const char* header : {"Bearer good-token", "bearer good-token", "BEARER good-token"}) {
    EXPECT_EQ(call(header).status, 204) << header;
    EXPECT_TRUE(reached_);
  }
}

TEST_F(MiddlewareTest, IgnoresStoredTextsThatAreNoHashes) {
  ASSERT_TRUE(db_->exec("INSERT INTO api_admins (name, token_hash) VALUES ('junk', 'garbage')"));
  EXPECT_EQ(call("Bearer good-token").status, 204);
  // The token equals the stored text here. A plain comparison would admit it; the text must be
  // refused because it is no hash.
  EXPECT_EQ(call("Bearer garbage").status, 401);
}

TEST_F(MiddlewareTest, DatabaseFailureIs500WithTheCauseOnStdout) {
  // The table is dropped after SetUp, so the query fails while the database itself stays open.
  ASSERT_TRUE(db_->exec("DROP TABLE api_admins"));
  ::testing::internal::CaptureStdout();
  const auto response = call("Bearer good-token");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // The client gets a general message, and the cause goes to standard output only.
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body,
            "{\"error\": {\"code\": \"500\", \"message\": \"Internal server error\"}}");
  EXPECT_EQ(printed,
            "Token validation error: failed to query admin tokens: no such table: api_admins\n");
}

TEST_F(MiddlewareTest, PassesTheAdministratorsNameToTheHandler) {
  http::Request request;
  request.headers.add("Authorization", "Bearer good-token");
  const Middleware middleware = NewMiddleware(db_);
  // authenticate writes the name into the request it is given. The second request below goes
  // through RequireAuth, to show that the handler receives it as well.
  EXPECT_FALSE(middleware.authenticate(request));
  EXPECT_EQ(request.actor, "ops");
  std::string seen;
  http::Response response;
  http::Request admitted;
  admitted.headers.add("Authorization", "Bearer good-token");
  middleware.RequireAuth([&](http::Response&, http::Request& r) { seen = r.actor; })(response,
                                                                                     admitted);
  EXPECT_EQ(seen, "ops");
}

TEST_F(MiddlewareTest, TooManyFailuresFromOneAddressGet429WithRetryAfter) {
  const Middleware middleware = NewMiddleware(db_);
  auto attempt = [&](const char* token, const char* address) {
    http::Request request;
    request.remoteAddress = address;
    request.headers.add("Authorization", std::string("Bearer ") + token);
    return middleware.authenticate(request);
  };
  // Ten failures are allowed per address. The eleventh attempt is answered 429 although its token
  // is right, since this middleware has not verified that token before and would have to hash it.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(attempt("wrong", "192.0.2.7")->status, 401);
  const auto limited = attempt("good-token", "192.0.2.7");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->body,
            "{\"error\": {\"code\": \"429\", \"message\": \"Too many failed authentication "
            "attempts\"}}");
  // The fallback "0" makes a missing header fail the lower bound below instead of making stoi
  // throw.
  const int retryAfter = std::stoi(std::string(limited->headers.get("Retry-After").value_or("0")));
  EXPECT_GE(retryAfter, 1);
  EXPECT_LE(retryAfter, 60);
  EXPECT_FALSE(attempt("good-token", "192.0.2.8"));
  // a refusal that needs no hashing keeps its own answer
  EXPECT_EQ(attempt("", "192.0.2.7")->status, 401);
}

TEST(WriteError, EscapesOnlyWhatJsonRequires) {
  http::Response response;
  // Quote, backslash and the control character must be escaped; angle brackets, the ampersand and
  // UTF-8 text pass unchanged.
  http::writeError(response, 404, "a \"b\" \\ <c> & \x01 é");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body,
            "{\"error\": {\"code\": \"404\", \"message\": \"a \\\"b\\\" \\\\ <c> & \\u0001 é\"}}");
}

class SeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::initQuietly(dir_ / "q.db");
    ASSERT_TRUE(db_);
  }

  // Returns what seedAdmin printed, and hands its status to callers that ask for it, so that one
  // call can check both.
  std::string seed(const std::string& secret, platform::Status* outcome = nullptr) {
    ::testing::internal::CaptureStdout();
    auto seeded = seedAdmin(*db_, secret);
    std::string printed = ::testing::internal::GetCapturedStdout();
    if (outcome != nullptr) *outcome = seeded;
    return printed;
  }

  // Gives each row as "id|name|hash" in order of id, so that a whole table can be compared before
  // and after a seeding.
  std::vector<std::string> admins() {
    std::vector<std::string> rows;
    auto query = db_->query("SELECT id, name, token_hash FROM api_admins ORDER BY id");
    while (*query->next()) {
      rows.push_back(std::to_string(query->row().integer(0)) + "|" + query->row().text(1) + "|" +
                     query->row().text(2));
    }
    return rows;
  }

  TempDir dir_;
  database::HandlePtr db_;
};

TEST_F(SeedTest, ReplacesThePlaceholderOnceAndPrintsThreeLines) {
  const std::string printed = seed("first-secret");
  // rfind with position 0 can match only at the start, so this tests a prefix without searching
  // the rest.
  EXPECT_EQ(printed.rfind("✓ Bootstrap admin created using session.secret from Authelia config\n"
                          "  Use the session.secret value as your initial Bearer token\n"
                          "  Example: curl -H \"Authorization: Bearer <session.secret>\" ",
                          0),
            0u)
      << printed;
  EXPECT_NE(printed.find("/api/health"), std::string::npos);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 3);
  // The example line shows a placeholder; the secret itself must not reach the output.
  EXPECT_EQ(printed.find("first-secret"), std::string::npos);

  auto rows = admins();
  ASSERT_EQ(rows.size(), 1u);
  // The id is 2, not 1: the placeholder row is replaced by a new row and not updated in place.
  EXPECT_EQ(rows[0].rfind("2|bootstrap_admin|$2a$10$", 0), 0u);
  EXPECT_TRUE(
      tokenMatches("first-secret", rows[0].substr(std::string("2|bootstrap_admin|").size())));

  EXPECT_EQ(seed("second-secret"), "");  // a usable hash exists: nothing changes
  EXPECT_EQ(admins(), rows);
}

TEST_F(SeedTest, SecretsOver72BytesStopTheSeeding) {
  platform::Status outcome;
  EXPECT_EQ(seed(std::string(73, 's'), &outcome), "");
  EXPECT_EQ(outcome.error().message(),
            "failed to hash session secret: bcrypt hash failed: bcrypt: password length exceeds 72 "
            "bytes");
  // Run on the same database, this shows that the failed attempt above left seeding still
  // possible.
  seed(std::string(72, 's'), &outcome);
  EXPECT_TRUE(outcome);
}

TEST_F(SeedTest, AnOperatorsAdministratorPreventsSeeding) {
  // The stored text 'x' is no usable hash, yet the row of another administrator is enough to stop
  // the seeding.
  ASSERT_TRUE(db_->exec("INSERT INTO api_admins (name, token_hash) VALUES ('ops', 'x')"));
  EXPECT_EQ(seed("secret"), "");
  // The placeholder keeps id 1, so it was not replaced.
  EXPECT_EQ(admins().front(), "1|bootstrap_admin|");
}

}  // namespace
}  // namespace quorvane::auth
