#include "http/error_reply.hpp"

#include <string>

#include "http/json.hpp"

namespace quorvane::http {

int statusOf(platform::ErrorKind kind) {
  switch (kind) {
    case platform::ErrorKind::notFound:
      return 404;
    case platform::ErrorKind::conflict:
      return 409;
    case platform::ErrorKind::busy:
      return 503;
    case platform::ErrorKind::invalid:
      return 400;
    case platform::ErrorKind::internal:
      break;
  }
  return 500;
}

void writeError(Response& response, int status, std::string_view message) {
  writeErrorEnvelope(response, status, message);
}

void writeError(Response& response, const platform::Error& error) {
  writeError(response, statusOf(error.kind()), error.message());
  if (error.kind() == platform::ErrorKind::busy) {
    response.headers.set("Retry-After", std::to_string(kBusyRetrySeconds));
  }
}

}  // namespace quorvane::http
