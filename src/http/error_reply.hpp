#pragma once

#include <string_view>

#include "http/message.hpp"
#include "platform/result.hpp"

namespace quorvane::http {

// The status an error of this kind answers with: not found 404, conflict 409,
// busy 503, invalid 400, internal 500.
int statusOf(platform::ErrorKind kind);

// The error envelope with the status and message (writeErrorEnvelope).
void writeError(Response& response, int status, std::string_view message);

// When a client may try again after a busy database: the database has just
// waited its own busy timeout for the writer that holds it.
inline constexpr int kBusyRetrySeconds = 5;

// The error envelope with the error's message and the status of its kind;
// a busy one (503) says when to try again (Retry-After).
void writeError(Response& response, const platform::Error& error);

}  // namespace quorvane::http
