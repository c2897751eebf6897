#pragma once

#include "config/config.hpp"
#include "platform/result.hpp"
#include "users/user.hpp"

namespace quorvane::users {

// The filter with recentSignIns filled in for its dormantDays: who signed
// in lately, read from Authelia's SQLite storage. A filter without
// dormantDays, or already filled in, comes back as it is. A conflict when
// the last sign-ins cannot be known (the storage is not a local SQLite
// file, or its schema version is not one this service knows): a guess
// would list active users as dormant.
platform::Result<UserFilter> withRecentSignIns(UserFilter filter,
                                               const config::StorageSettings& storage);

}  // namespace quorvane::users
