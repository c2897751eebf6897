#include "api/jobs_handler.hpp"

#include "api/users_handler.hpp"
#include "http/error_reply.hpp"
#include "http/json.hpp"

namespace quorvane::api {

void JobsHandler::RegisterRoutes(http::Router& router) const {
  router.handle("GET /api/jobs/{id}",
                [this](http::Response& w, http::Request& r) { handleGet(w, r); });
  router.handle("DELETE /api/jobs/{id}",
                [this](http::Response& w, http::Request& r) { handleDelete(w, r); });
}

void JobsHandler::handleGet(http::Response& w, http::Request& r) const {
  const auto state = jobs_->state(r.pathValue("id"));
  if (!state) return http::writeError(w, 404, "Job not found");
  http::writeJson(w, encodeJobState(*state));
}

void JobsHandler::handleDelete(http::Response& w, http::Request& r) const {
  if (!jobs_->forget(r.pathValue("id"))) return http::writeError(w, 404, "Job not found");
  w.status = 204;
}

}  // namespace quorvane::api
