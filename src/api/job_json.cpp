#include "api/job_json.hpp"

#include "http/error_reply.hpp"
#include "http/json.hpp"
#include "platform/text.hpp"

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

void writeJobStarted(http::Response& w, const std::shared_ptr<provision::Job>& job) {
  if (!job) {
    // Places free up as jobs end and their results are read: a client may
    // try again later, or send the request without asking for a job.
    http::writeError(w, 503, "Too many jobs");
    w.headers.set("Retry-After", std::to_string(provision::kJobRetrySeconds));
    return;
  }
  http::writeJson(w, encodeJobState(job->state()));
  w.status = 202;
  w.headers.set("Location", platform::concat("/api/jobs/", job->id()));
  w.headers.set("Preference-Applied", "respond-async");
}

}  // namespace quorvane::api
