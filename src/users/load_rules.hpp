#pragma once

#include <string>
#include <vector>

#include "authelia/users_file.hpp"
#include "config/config.hpp"

// What Authelia 4.39 checks when it loads the users file, applied to the
// users the service writes there: a file that breaks any rule is refused
// whole (with watch on, Authelia keeps the file it had; without, it does not
// start). The service refuses such changes through the API (search_rules,
// attribute rules); this finds the users that already break a rule, imported
// from a file edited by hand or kept from before a rule or a setting changed,
// so that every sync can say which users Authelia would refuse.
namespace quorvane::users {

struct Refusal {
  std::string username;  // empty for the file as a whole
  std::string reason;
};

// Every user Authelia would refuse and the first reason for each, in the
// order of users: an empty password or displayname, a password that is no
// digest form Authelia decodes (digest_form), a website, profile or picture
// url.ParseRequestURI or the scheme refuses (profile_url), a locale the
// language registry does not know (locale_rule), an extra attribute Authelia
// does not declare or of another type, and, with the search settings on, a
// username that is not lower case or is another user's e-mail address, and an
// e-mail address two users share or that is another user's username. An
// empty list of users is refused as a whole.
std::vector<Refusal> findLoadRefusals(const std::vector<authelia::UserView>& users,
                                      const config::UsersFileSettings& settings);

}  // namespace quorvane::users
