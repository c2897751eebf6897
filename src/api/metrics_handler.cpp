/*
 * Gathers the figures of a scrape at the moment it is asked for and renders them together with the
 * shared registry as text. Reading either fills the whole set or returns the first error, so a
 * failed query gives an error answer and no partial exposition.
 */
#include "api/metrics_handler.hpp"

#include "http/error_reply.hpp"
#include "platform/text.hpp"

namespace quorvane::api {

platform::Result<metrics::Readings> MetricsHandler::read() const {
  metrics::Readings readings;
  // One filter serves both counts: only its disabled flag changes between them, so enabled and
  // disabled users are counted under otherwise equal conditions.
  users::UserFilter filter;
  filter.disabled = false;
  auto enabled = users_->count(filter);
  if (!enabled) return enabled.error();
  filter.disabled = true;
  auto disabled = users_->count(filter);
  if (!disabled) return disabled.error();
  auto sync = users_->syncStatus();
  if (!sync) return sync.error();
  readings.usersEnabled = *enabled;
  readings.usersDisabled = *disabled;
  readings.changesWaiting = sync->changesWaiting;
  readings.lastSuccessfulSync = sync->lastSuccess;
  // States are reported under their printed names, and just those that countByStatus returns.
  for (const auto& [state, count] : jobs_->countByStatus()) {
    readings.jobsByState.emplace_back(provision::statusName(state),
                                      static_cast<std::int64_t>(count));
  }
  return readings;
}

void MetricsHandler::handleMetrics(http::Response& w, http::Request& /*r*/) const {
  auto readings = read();
  if (!readings) return http::writeError(w, readings.error());
  w.headers.set("Content-Type", std::string(metrics::kExpositionContentType));
  // never cached: each scrape is a reading of its moment
  w.headers.set("Cache-Control", "no-store");
  w.body = metrics::exposition(*registry_, *readings);
}

}  // namespace quorvane::api
