#pragma once

#include <string>

#include "provision/jobs.hpp"

namespace quorvane::api {

// A job's state as the jobs routes write it: {"id", "status", "total",
// "done", "created", "failed", "elapsed_seconds"} and, once finished,
// "result" (the synchronous answer's JSON, without its line end).
std::string encodeJobState(const provision::JobState& state);

}  // namespace quorvane::api
