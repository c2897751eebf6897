/*
 * Turns a textual listen address into an endpoint and opens a listening socket on it.
 * resolveListenAddress splits the text, parses the port, then either picks the wildcard address
 * for an empty host or looks the host up. openAcceptor takes the resulting endpoint and the
 * display text through open, options, bind and listen in that order. Failures come back as error
 * values naming the address, port or host concerned.
 */
#include "http/listen_address.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <cctype>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/text.hpp"

namespace quorvane::http {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using platform::concat;
using platform::Error;

// Probes by creating a socket and closing it at once. This shows that the kernel supports IPv6,
// not that an interface has such an address.
bool ipv6Available() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Splits without judging either part; both may come back empty. For "[::1]:8080" the bracket
// closes at index 4, so the host is "::1" and the port starts at index 6.
platform::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  const auto missing = [&](std::string_view why) {
    return Error(concat("listen tcp: address ", address, ": ", why));
  };
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return missing("missing ']' in address");
    if (close + 1 == address.size()) return missing("missing port in address");
    // Checked after the end-of-text test above, which keeps this index inside the text.
    if (address[close + 1] != ':') return missing("missing port in address");
    return std::pair{std::string(address.substr(1, close - 1)),
                     std::string(address.substr(close + 2))};
  }
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return missing("missing port in address");
  const std::string_view host = address.substr(0, colon);
  // An IPv6 address needs brackets: "::1" splits at its last colon, leaving ":" as the host, which
  // is rejected here.
  if (host.find(':') != std::string_view::npos) return missing("too many colons in address");
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

platform::Result<unsigned short> parsePort(std::string_view address, std::string_view port) {
  // Port 0 makes the system choose a free port at bind.
  if (port.empty()) return static_cast<unsigned short>(0);
  unsigned long value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return Error(concat("listen tcp: lookup tcp/", port, ": unknown port"));
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Tested after each digit, so value never goes beyond 655359 and cannot overflow however long
    // the text is.
    if (value > 65535) return Error(concat("listen tcp: address ", address, ": invalid port"));
  }
  return static_cast<unsigned short>(value);
}

platform::Result<net::ip::address> lookupHost(const std::string& host) {
  boost::system::error_code ec;
  // A literal address is returned here without asking the resolver.
  const auto literal = net::ip::make_address(host, ec);
  if (!ec) return literal;
  addrinfo hints{};
  // Asks for both families; the choice between them is made below.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    std::string reason = status == EAI_NONAME || status == EAI_NODATA
                             ? std::string("no such host")
                             : std::string(::gai_strerror(status));
    // Lowers the first letter so that the reason reads on within the sentence.
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return Error(concat("listen tcp: lookup ", host, ": ", reason));
  }
  std::optional<net::ip::address> first;
  std::optional<net::ip::address> firstV4;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      net::ip::address_v4 v4(ntohl(in->sin_addr.s_addr));
      // Keeps the first address of each sort in resolver order, so a name listing IPv6 and then
      // IPv4 still yields the IPv4 one.
      if (!firstV4) firstV4 = v4;
      if (!first) first = v4;
    } else if (entry->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      net::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
      // The scope id matters for link-local addresses, which are ambiguous without their
      // interface.
      if (!first) first = net::ip::address_v6(bytes, in6->sin6_scope_id);
    }
  }
  ::freeaddrinfo(found);
  // Like a "tcp" listener elsewhere: an IPv4 address when the name has one.
  if (firstV4) return *firstV4;
  // Reached only when the name has IPv6 addresses alone.
  if (first) return *first;
  return Error(concat("listen tcp: lookup ", host, ": no such host"));
}

}  // namespace

void setCloseOnExec(int fd) {
  // Reads the flags first so that others already set are kept.
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string endpointText(const tcp::endpoint& endpoint) {
  const auto ip = endpoint.address();
  const std::string host = ip.is_v6() ? concat("[", ip.to_string(), "]") : ip.to_string();
  return concat(host, ":", endpoint.port());
}

platform::Result<ListenAddress> resolveListenAddress(std::string_view address) {
  auto parts = splitHostPort(address);
  if (!parts) return parts.error();
  const auto& [host, portText] = *parts;
  auto port = parsePort(address, portText);
  if (!port) return port.error();
  ListenAddress target;
  if (host.empty()) {
    // All interfaces: one dual-stack socket where IPv6 exists, else IPv4.
    target.endpoint = tcp::endpoint(ipv6Available() ? tcp::v6() : tcp::v4(), *port);
    // Shows ":8080" rather than the wildcard address actually chosen.
    target.text = concat(":", *port);
    return target;
  }
  auto ip = lookupHost(host);
  if (!ip) return ip.error();
  target.endpoint = tcp::endpoint(*ip, *port);
  target.text = endpointText(target.endpoint);
  return target;
}

platform::Status openAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                              std::string_view text) {
  // Closes with a separate error code, so the one that caused the failure is still there for the
  // message.
  const auto failure = [&](std::string_view step, const boost::system::error_code& ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return Error(concat("listen tcp ", text, ": ", step, ": ", platform::errnoText(ec.value())));
  };
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return failure("socket", ec);
  setCloseOnExec(acceptor.native_handle());
  // Lets a restarted server bind while connections of the previous one linger in TIME_WAIT. Must
  // come before bind to have an effect.
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return failure("setsockopt", ec);
  // Only the IPv6 wildcard is made dual-stack, so that it takes IPv4 clients too. It is set
  // explicitly because the system default varies, and before bind because it cannot be changed
  // afterwards.
  if (endpoint.protocol() == tcp::v6() && endpoint.address().is_unspecified()) {
    acceptor.set_option(net::ip::v6_only(false), ec);
    if (ec) return failure("setsockopt", ec);
  }
  acceptor.bind(endpoint, ec);
  if (ec) return failure("bind", ec);
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return failure("listen", ec);
  return platform::success();
}

}  // namespace quorvane::http
