#pragma once

#include <memory>
#include <string>

#include "http/message.hpp"
#include "provision/jobs.hpp"

namespace quorvane::api {

// A job's state as the jobs routes write it: {"id", "status", "total",
// "done", "created", "failed", "elapsed_seconds"} and, once finished,
// "result" (the synchronous answer's JSON, without its line end).
std::string encodeJobState(const provision::JobState& state);

// The answer to a request run as a job: 202 with the job's state, its
// Location and Preference-Applied; without a job (no place for it), 503 "Too
// many jobs" with Retry-After.
void writeJobStarted(http::Response& w, const std::shared_ptr<provision::Job>& job);

}  // namespace quorvane::api
