#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "metrics/registry.hpp"
#include "platform/ip_address.hpp"
#include "platform/result.hpp"

namespace quorvane::http {

using Deadline = std::chrono::steady_clock::time_point;

// See ServerSettings::headerCheck.
using HeaderCheck = std::function<std::optional<Response>(Request&)>;

struct ServerSettings {
  std::string address;  // "host:port"; an empty host means all interfaces
  Handler handler;
  std::chrono::seconds readTimeout{10};   // the whole request, headers and body
  std::chrono::seconds writeTimeout{30};  // from the handler's response to its last byte
  std::chrono::seconds idleTimeout{60};   // between requests on a kept-alive connection
  // Open connections at most (0: no cap). At the cap a new connection closes
  // the connections idle the longest (between requests, or not yet through
  // their headers); when every connection has a request in progress, the new
  // one is closed. Keep it below the descriptor limit, with room for the
  // database, child processes and mail.
  std::size_t maxConnections = 0;
  std::size_t maxHeaderBytes = 1 << 20;  // beyond: 431
  std::size_t maxBodyBytes = 64 << 20;   // beyond: 413
  // Optional: the largest body a request may carry, by its method and its
  // percent-decoded path, decided once its headers are in (never above
  // maxBodyBytes). A body beyond it is answered 413 without being read.
  std::function<std::size_t(std::string_view method, std::string_view path)> bodyLimit;
  // Optional: tried first for every request, right on the I/O thread that
  // read it (see QuickHandler): what it answers needs no hand-over to the
  // handler pool and back, which costs more than the cheapest and most
  // frequent requests themselves (a health check, a lookup with a token
  // verified before). What it declines goes to the handler.
  QuickHandler quickHandler;
  // Optional: for a request with a body, called once its headers are in and
  // before any of the body is read, on the handler pool (it may block):
  // nothing to read the body and serve the request (with the
  // Request::actor and Request::credential it set, the authenticated
  // administrator and token), or the answer to send instead; the body is then
  // never read and the connection is closed after the answer. A request without a body goes
  // straight to the handler.
  HeaderCheck headerCheck;
  // The reverse proxies whose X-Forwarded-For names the client
  // (Request::remoteAddress, see clientAddress); empty: none, the header is
  // ignored.
  std::vector<platform::IpRange> trustedProxies;
  // Optional: where each answer is counted, with the time from its request's
  // headers: under the route the request names (Request::routeMetrics), or,
  // when none took it, under the registry's unrouted entry.
  std::shared_ptr<metrics::Registry> metrics;
};

// The HTTP/1.1 server: asynchronous accept, read and write on I/O threads
// (one per core), which also run the quick handler; every other handler runs
// on a pool of its own that grows when all its threads are busy, so a slow
// handler never delays another connection.
class Server {
 public:
  explicit Server(ServerSettings settings);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Listens and serves until Shutdown; blocks the calling thread. Returns an
  // error when listening fails ("listen tcp 127.0.0.1:8080: bind: address
  // already in use") and success after Shutdown.
  platform::Status ListenAndServe();

  // Stops listening, closes idle connections and waits for the requests in
  // progress until the deadline; past it, reports an error.
  platform::Status Shutdown(Deadline deadline);

  // The port the server listens on once listening ("127.0.0.1:0" picks a free
  // one); 0 before.
  std::uint16_t localPort() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvane::http
