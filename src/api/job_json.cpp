#include "api/job_json.hpp"

#include "http/json.hpp"

namespace quorvane::api {

using provision::JobState;
using provision::JobStatus;
using provision::statusName;

std::string encodeJobState(const JobState& state) {
  http::JsonWriter out;
  out.beginObject();
  out.key("id").string(state.id);
  out.key("status").string(statusName(state.status));
  out.key("total").number(static_cast<std::int64_t>(state.total));
  out.key("done").number(static_cast<std::int64_t>(state.done));
  out.key("created").number(static_cast<std::int64_t>(state.created));
  out.key("failed").number(static_cast<std::int64_t>(state.failed));
  out.key("elapsed_seconds").number(state.elapsedSeconds);
  if (state.status == JobStatus::finished) out.key("result").raw(state.result);
  out.endObject();
  return out.take();
}

}  // namespace quorvane::api
