/*
 * Logs the unexpected errors among those that operations report and drops the rest; closing the
 * connection stays with the caller.
 */
#include "http/server_state.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/log.hpp"
#include "platform/text.hpp"

namespace quorvane::http {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace net = boost::asio;

void fail(beast::error_code ec, std::string_view what) {
  // Beast gives end_of_stream when the peer closes between messages, partial_message when it
  // closes inside one.
  if (ec == net::error::operation_aborted || ec == beast::error::timeout ||
      ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == net::error::eof || ec == net::error::connection_reset ||
      ec == net::error::broken_pipe || ec == net::error::not_connected ||
      ec == net::error::bad_descriptor) {
    return;
  }
  // A failed write, passed as "write", logs "http: write: " and the error's message.
  platform::log(platform::concat("http: ", what, ": ", ec.message()));
}

}  // namespace quorvane::http
