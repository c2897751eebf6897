#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quorvane::http {

// Where to listen, and the address as error messages show it.
struct ListenAddress {
  boost::asio::ip::tcp::endpoint endpoint;
  std::string text;
};

// Parses "host:port", "[v6]:port" or ":port" (all interfaces) and resolves the
// host. Errors read like "listen tcp: address x: missing port in address".
platform::Result<ListenAddress> resolveListenAddress(std::string_view address);

// Opens, binds and listens; closes the acceptor again on failure. Errors
// read "listen tcp TEXT: bind: address already in use".
platform::Status openAcceptor(boost::asio::ip::tcp::acceptor& acceptor,
                              const boost::asio::ip::tcp::endpoint& endpoint,
                              std::string_view text);

// "127.0.0.1:8080" or "[::1]:8080".
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// Child processes must not inherit our sockets; Asio opens them without
// close-on-exec.
void setCloseOnExec(int fd);

}  // namespace quorvane::http
