/*
 * Checks the two judgements on a profile URL: isProfileUrl() gives the service's own yes or no,
 * and profileUrlProblem() gives the text of Authelia's refusal, or nothing when Authelia takes the
 * URL. The service is the stricter of the two, so a URL it accepts must have no problem in
 * Authelia's eyes, while the reverse does not hold.
 */
#include "users/profile_url.hpp"

#include <gtest/gtest.h>

namespace quorvane::users {
namespace {

TEST(ProfileUrl, ServiceTakesPlainHttpUrls) {
  // Where a character stands matters: a space or a bad escape such as %zz passes in the path or
  // the query respectively, and letters outside ASCII pass in host and path.
  for (const char* good :
       {"http://a", "https://example.com/x?y#z", "HTTPS://EXAMPLE.COM", "https://u:p@host:8443/",
        "http://[::1]/", "https://ex.com:80", "https://bücher.example/straße",
        "https://example.org/a%20b?q=%zz", "https://example.org/a b", "http://[fe80::1]:8080/x"}) {
    EXPECT_TRUE(isProfileUrl(good)) << good;
    // Guards the relation between the two functions: a URL the service stores must not be one
    // Authelia then refuses.
    EXPECT_EQ(profileUrlProblem(good), std::nullopt) << good;
  }
  for (const char* bad : {"",
                          "example.com",
                          "ftp://example.com",
                          "https://",
                          "https:///path",
                          "https://a b",
                          "https://a\n",
                          "javascript:alert(1)",
                          "https://a:x/",
                          "http://[]/",
                          "https://u@/",
                          "https://example.org/100%",
                          "http://x.org/a%g1",
                          "http://[example.org]/",
                          "http:x",
                          "http://a:b:80/",
                          "http://ex%41mple.org/",
                          "https://example.org#frag",
                          "http://a/\x7f",
                          "https://example.org:123456/",
                          "https://ex!ample.org/"}) {
    EXPECT_FALSE(isProfileUrl(bad)) << bad;
  }
}

// What Authelia refuses, with Go's words; what only the service refuses
// (no host, a colon inside the host) Authelia takes.
TEST(ProfileUrl, AutheliasReasonsAreGos) {
  const struct {
    const char* url;
    const char* problem;  // nullptr: Authelia takes it
  } cases[] = {
      {"https://example.org/100%", R"(parse "https://example.org/100%": invalid URL escape "%")"},
      {"http://x.org/a%g1", R"(parse "http://x.org/a%g1": invalid URL escape "%g1")"},
      {"https://ex%41mple.org/", R"(parse "https://ex%41mple.org/": invalid URL escape "%41")"},
      {"https://example.org:abc/",
       R"(parse "https://example.org:abc/": invalid port ":abc" after host)"},
      {"https://example.org#frag",
       R"(parse "https://example.org#frag": invalid character "#" in host name)"},
      {"http://a\x7f/", "parse \"http://a\\x7f/\": net/url: invalid control character in URL"},
      {"ftp://x", "invalid URL scheme 'ftp' for profile attribute"},
      {"example.org/x", R"(parse "example.org/x": invalid URI for request)"},
      {"http://[example.org]/",
       R"(parse "http://[example.org]/": invalid IPv6 host "example.org")"},
      {"http:x", nullptr},
      {"http:///path", nullptr},
      {"http://a:b:80/", nullptr},
      {"https://example.org/?q=%zz", nullptr},
      {"HTTP://x", nullptr},
  };
  for (const auto& c : cases) {
    const auto problem = profileUrlProblem(c.url);
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, std::nullopt) << c.url;
    } else {
      // If the URL was taken against expectation, "(taken)" shows up in the failure message in
      // place of a reason.
      EXPECT_EQ(problem.value_or("(taken)"), c.problem) << c.url;
    }
  }
}

}  // namespace
}  // namespace quorvane::users
