#include "http/error_reply.hpp"

#include <string>

#include "http/json.hpp"

namespace quorvane::http {
namespace {

using platform::ErrorKind;

struct KindStatus {
  ErrorKind kind;
  int status;      // on this service's routes
  int baseStatus;  // on the routes whose answers the base behaviour fixed
};

constexpr KindStatus kStatusOfKind[] = {
    {ErrorKind::notFound, 404, 404},  {ErrorKind::conflict, 409, 409},
    {ErrorKind::invalid, 400, 400},   {ErrorKind::busy, 503, 500},
    {ErrorKind::forbidden, 403, 403}, {ErrorKind::internal, 500, 500},
};

}  // namespace

int statusOf(ErrorKind kind, Answers answers) {
  for (const auto& row : kStatusOfKind) {
    if (row.kind == kind) return answers == Answers::base ? row.baseStatus : row.status;
  }
  // Reached only by a kind that has no row in the table.
  return 500;
}

void writeError(Response& response, int status, std::string_view message) {
  writeErrorEnvelope(response, status, message);
}

void writeError(Response& response, const platform::Error& error, Answers answers) {
  const int status = statusOf(error.kind(), answers);
  writeError(response, status, error.message());
  // Tests the status, not the kind: a busy database on a base route answers 500 and gets no
  // Retry-After.
  if (status == 503) response.headers.set("Retry-After", std::to_string(kBusyRetrySeconds));
}

}  // namespace quorvane::http
