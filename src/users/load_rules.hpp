#pragma once

#include <optional>
#include <string>
#include <vector>

#include "authelia/refused_user.hpp"
#include "authelia/users_file.hpp"
#include "config/config.hpp"
#include "database/handle.hpp"
#include "platform/result.hpp"

// What Authelia 4.39 checks when it loads the users file, applied to the
// users the service writes there: a file that breaks any rule is refused
// whole (with watch on, Authelia keeps the file it had; without, it does not
// start). The service refuses such changes through the API (search_rules,
// attribute rules); this finds the users that already break a rule, imported
// from a file edited by hand or kept from before a rule or a setting changed,
// so that every sync can say which users Authelia would refuse.
namespace quorvane::users {

using authelia::RefusedUser;

// Checks users one at a time, so that a large table is never held whole: a
// user's own fields when it is added, the search settings across users at
// the end. Each user is refused once, for the first rule it breaks: an empty
// password or displayname, a password that is no digest form Authelia
// decodes (digest_form), a website, profile or picture url.ParseRequestURI
// or the scheme refuses (profile_url), a locale the language registry does
// not know (locale_rule), an extra attribute Authelia does not declare or of
// another kind; then, with the search settings on, a username that is not
// lower case or is another user's e-mail address, and an e-mail address two
// users share or that is another user's username. No users at all is a
// refusal of the file as a whole.
class LoadAudit {
 public:
  explicit LoadAudit(config::UsersFileSettings settings);

  void add(const authelia::UserView& user);
  // The refused users: those refused for their own fields in the order they
  // were added, then those refused under the search settings in that order.
  std::vector<RefusedUser> finish();

 private:
  struct Searched {
    std::string username;
    std::string email;
    bool refused = false;
  };

  config::UsersFileSettings settings_;
  std::size_t users_ = 0;
  std::vector<RefusedUser> refused_;
  std::vector<Searched> searched_;  // with a search setting on
};

std::vector<RefusedUser> findLoadRefusals(const std::vector<authelia::UserView>& users,
                                          const config::UsersFileSettings& settings);

// The same for the users table as the users file is generated from it.
platform::Result<std::vector<RefusedUser>> findTableRefusals(
    database::Handle& db, const config::UsersFileSettings& settings);

}  // namespace quorvane::users
