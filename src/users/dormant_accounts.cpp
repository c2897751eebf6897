/*
 * Completes a dormant-accounts filter with the recent sign-ins it needs, or fails with a reason
 * rather than passing on an incomplete filter.
 */
#include "users/dormant_accounts.hpp"

#include "database/authelia_storage.hpp"
#include "platform/text.hpp"

namespace quorvane::users {

using platform::Error;
using platform::ErrorKind;

platform::Result<UserFilter> withRecentSignIns(UserFilter filter,
                                               const config::StorageSettings& storage) {
  // A list that is already there is kept, so the storage isn't read again.
  if (!filter.dormantDays || filter.recentSignIns) return filter;
  if (storage.Type != config::StorageSettings::Kind::local || storage.LocalPath.empty()) {
    return Error(
        "Last sign-ins are unknown: Authelia's storage is not a local SQLite file, so dormant "
        "accounts cannot be listed",
        ErrorKind::conflict);
  }
  auto recent = database::readRecentSignIns(storage.LocalPath, *filter.dormantDays);
  if (!recent) return platform::wrap("Listing dormant accounts", recent.error());
  // The reading itself worked but gave no list, which is not the same as an empty list, where
  // nobody signed in.
  if (!*recent) {
    return Error(
        "Last sign-ins are unknown: this service does not know the schema version of "
        "Authelia's storage, so dormant accounts cannot be listed",
        ErrorKind::conflict);
  }
  filter.recentSignIns = std::move(**recent);
  return filter;
}

}  // namespace quorvane::users
