#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::auth {

// A named administrator token as handed out once by `quorvane token create`:
// "qv_" + id + "_" + secret. The id (16 lower-case hex digits) is stored in
// clear, so a request finds its one stored hash without trying the others;
// the secret (32 random bytes, URL-safe base64 without padding, 43
// characters) is stored only as a bcrypt hash. The whole text is 63 bytes,
// under bcrypt's 72.
struct NamedToken {
  std::string id;
  std::string secret;

  std::string text() const;
};

// A new token from the system's secure random source.
NamedToken newNamedToken();

// The id and secret of a text of exactly the named form; none for any other
// text (which may still be a token of the bootstrap administrator).
std::optional<NamedToken> parseNamedToken(std::string_view text);

// A token name: 1 to 64 of A-Z a-z 0-9 . _ -, and not "bootstrap_admin",
// which belongs to the session secret.
bool validTokenName(std::string_view name);

}  // namespace quorvane::auth
