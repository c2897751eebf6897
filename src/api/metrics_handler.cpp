#include "api/metrics_handler.hpp"

#include "database/users.hpp"
#include "http/error_reply.hpp"
#include "metrics/exposition.hpp"
#include "platform/text.hpp"

namespace quorvane::api {
namespace {

platform::Result<std::int64_t> countUsersDisabled(database::Handle& db, bool disabled) {
  database::UserFilter filter;
  filter.disabled = disabled;
  return database::countUsers(db, filter);
}

}  // namespace

platform::Result<metrics::Readings> MetricsHandler::read() const {
  metrics::Readings readings;
  auto enabled = countUsersDisabled(*db_, false);
  if (!enabled) return enabled.error();
  auto disabled = countUsersDisabled(*db_, true);
  if (!disabled) return disabled.error();
  auto status = syncEngine_->status();
  if (!status) return status.error();
  auto lastSync = syncEngine_->lastSuccessfulSync();
  if (!lastSync) return lastSync.error();
  readings.usersEnabled = *enabled;
  readings.usersDisabled = *disabled;
  readings.changesWaiting = status->changesWaiting;
  readings.lastSuccessfulSync = *lastSync;
  for (const auto& [state, count] : jobs_->countByStatus()) {
    readings.jobsByState.emplace_back(statusName(state), static_cast<std::int64_t>(count));
  }
  return readings;
}

void MetricsHandler::handleMetrics(http::Response& w, http::Request& /*r*/) const {
  auto readings = read();
  if (!readings) {
    return http::writeError(w, 500,
                            platform::concat("Database error: ", readings.error().message()));
  }
  w.headers.set("Content-Type", std::string(metrics::kExpositionContentType));
  // never cached: each scrape is a reading of its moment
  w.headers.set("Cache-Control", "no-store");
  w.body = metrics::exposition(metrics::registry(), *readings);
}

}  // namespace quorvane::api
