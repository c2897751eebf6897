#pragma once

#include <string_view>

#include "http/message.hpp"
#include "platform/result.hpp"

namespace quorvane::http {

// Who fixed a route's answers: the base behaviour (the users list, lookup
// and deletion answer any database failure with 500, a busy database too),
// or this service (a busy database answers 503 and says when to try again).
enum class Answers { base, service };

// The status an error of this kind answers with on such a route, from the one
// table of kinds and statuses: not found 404, conflict 409, invalid 400,
// forbidden 403, internal 500, busy 503 (500 on the base behaviour's routes).
int statusOf(platform::ErrorKind kind, Answers answers = Answers::service);

// The error envelope with the status and message (writeErrorEnvelope).
void writeError(Response& response, int status, std::string_view message);

// When a client may try again after a busy database: the database has just
// waited its own busy timeout for the writer that holds it.
inline constexpr int kBusyRetrySeconds = 5;

// The error envelope with the error's message and the status of its kind;
// a 503 says when to try again (Retry-After).
void writeError(Response& response, const platform::Error& error,
                Answers answers = Answers::service);

}  // namespace quorvane::http
