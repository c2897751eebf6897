#include "api/user_json.hpp"
#include "api/user_list_query.hpp"
#include "api/users_handler.hpp"
#include "http/error_reply.hpp"
#include "http/json.hpp"

namespace quorvane::api {

void UsersHandler::handleFilteredList(http::Response& w, http::Request& r) const {
  auto filter = parseListQuery(r);
  if (!filter) return http::writeError(w, 400, filter.error().message());

  auto rows = users_->list(&*filter);
  if (!rows) return http::writeError(w, rows.error(), http::Answers::base);
  http::JsonWriter out;
  auto listed = writeUserArray(out, *rows);
  if (!listed) return http::writeError(w, 500, listed.error().message());

  if (filter->limit) {
    auto total = users_->count(*filter);
    if (!total) return http::writeError(w, total.error(), http::Answers::base);
    setPageHeaders(w, *filter->limit, filter->offset, *listed, *total,
                   [&](std::int64_t next) { return nextPageTarget(*filter, next); });
  }
  http::writeJson(w, out.take());
}

}  // namespace quorvane::api
