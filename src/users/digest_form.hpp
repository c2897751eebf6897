#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::users {

// Why Authelia 4.39 would refuse a password digest when it loads the users
// file, none when its form is one Authelia's decoder (go-crypt) takes: an
// optional "{CRYPT}" prefix, then argon2id/argon2i/argon2d
// ($argon2id$v=19$m=…,t=…,p=…$salt$key), sha2crypt ($5$ or $6$ with
// rounds=…), bcrypt ($2a$, $2b$, $2x$, $2y$ or $2$ with a cost of 4 to 31 and
// 53 characters), pbkdf2 ($pbkdf2[-sha1|-sha224|-sha256|-sha384|-sha512]$…)
// or scrypt ($scrypt$ln=…,r=…,p=…$salt$key), each with its parameters in
// range and its salt and key in their encodings. Whether the digest matches
// a password is not looked at: Authelia does not when it loads the file.
std::optional<std::string> digestProblem(std::string_view digest);

}  // namespace quorvane::users
