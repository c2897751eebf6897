/*
 * Checks which password digests are accepted by their form alone; no password is involved. One
 * function takes the digest and returns nothing when it is acceptable, or the text of the problem.
 * The first test runs through the accepted algorithms, the second through malformed or unknown
 * digests with the exact message for each.
 */
#include "users/digest_form.hpp"

#include <gtest/gtest.h>

namespace quorvane::users {
namespace {

// Digests as Authelia's own tests and Authelia's hash command write them.
TEST(DigestForm, TakesTheFormsAutheliaDecodes) {
  // Covers argon2id, argon2i, SHA-512 crypt, bcrypt, PBKDF2 and scrypt. The second digest carries
  // a {CRYPT} prefix, which must not count as a missing '$' at the start.
  for (const char* digest : {
           "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA",
           "{CRYPT}$argon2id$v=19$m=65536,t=3,p=2$BpLnfgDsc2WD8F2q$o/vzA4myCqZZ36bUGsDY//"
           "8mKUYNZZaR0t4MFFSs+iM",
           "$argon2i$v=19$m=4096,t=1,p=1$c2FsdA$a2V5",
           "$6$rounds=500000$jgiCMRyGXzoqpxS3$w2pJeZnnH8bwW3zzvoMWtTRfQYsHbWbD/"
           "hquuQ5vUeIyl9gdwBIt6RWk2S6afBA0DPakbeWgD/4SZPiS0hYtU/",
           "$2a$10$ro2aBKU9jyqfokF2arnaEO3GKmAawnfLfEFq1dGuGl9CYEutrxGCa",
           "$pbkdf2-sha512$310000$c8p78n7pUMln0jzvd4aK4Q$"
           "JNRBzwAo0ek5qKn50cFzzvE9RXV88h1wJn5KGiHrD0YKt"
           "ZaR/nCb2CJPOsKaPK0hjf.9yHxzQGZziziccp6Yng",
           "$scrypt$ln=16,r=8,p=1$c2FsdHNhbHQ$aGFzaGhhc2g",
       }) {
    EXPECT_EQ(digestProblem(digest), std::nullopt) << digest;
  }
}

TEST(DigestForm, RefusesWhatTheDecoderRefuses) {
  // Problems found before the algorithm is known, such as a missing '$' or an unknown identifier,
  // carry no algorithm name; later ones start with it, as in "argon2 decode error". Where several
  // parameters are wrong, the first is named: m65536, though t3 and p2 lack their '=' too. Numbers
  // are checked as well as layout, so t=0 and a bcrypt cost of 3 are refused.
  const struct {
    const char* digest;
    const char* problem;
  } cases[] = {
      {"",
       "provided encoded hash has an invalid format: the digest doesn't begin with the "
       "delimiter '$'"},
      {"secret",
       "provided encoded hash has an invalid format: the digest doesn't begin with the "
       "delimiter '$'"},
      {"$argon2id$v=19$m65536,t3,p2$BpLnfgDsc2WD8F2q$o/vzA4myCqZZ36bUGsDY",
       "argon2 decode error: parameter pair 'm65536' is not properly encoded: does not contain kv "
       "separator '='"},
      {"$argon2id$v=19$m=65536,t=3,p=2$BpLnfgDsc2WD8F2q$^^vzA4myCqZZ36bUGsDY",
       "argon2 decode error: provided encoded hash has a key value that can't be decoded"},
      {"$argon2id$v=19$m=65536,t=3,p=2$^^LnfgDsc2WD8F2q$o/vzA4myCqZZ36bUGsDY",
       "argon2 decode error: provided encoded hash has a salt value that can't be decoded"},
      {"$argon2id$m=65536,t=3,p=2$c2FsdA$a2V5",
       "argon2 decode error: provided encoded hash has an invalid format"},
      {"$argon2id$v=19$m=65536,t=0,p=2$c2FsdA$a2V5",
       "argon2 decode error: provided encoded hash has an invalid option: m, t or p is out of "
       "range"},
      {"$6$jgiCMRyGXzoqpxS3$w2pJeZnnH8bwW3zzvoMWtTRfQY",
       "sha2crypt decode error: provided encoded hash has an invalid format"},
      {"$2a$3$ro2aBKU9jyqfokF2arnaEO3GKmAawnfLfEFq1dGuGl9CYEutrxGCa",
       "bcrypt decode error: provided encoded hash has an invalid option: cost '3' is not between "
       "4 and 31"},
      {"$1$salt$hash",
       "provided encoded hash has an invalid identifier: the identifier '1' is unknown to the "
       "decoder"},
      {"$plaintext$password",
       "provided encoded hash has an invalid identifier: the identifier 'plaintext' is unknown to "
       "the decoder"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digestProblem(c.digest).value_or("(taken)"), c.problem) << c.digest;
  }
}

}  // namespace
}  // namespace quorvane::users
