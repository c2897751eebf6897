#include "http/server.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/handler_pool.hpp"
#include "http/request_target.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace quorvane::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using platform::concat;
using platform::Error;

// Handler threads: enough that blocking handlers never queue behind each
// other; idle ones stay a while for the next burst.
constexpr std::size_t kMaxHandlerThreads = 1024;
constexpr std::chrono::seconds kHandlerThreadKeepIdle{30};
// After a response that ends the connection, how long to read away what the
// client still sends, so that closing does not reset the connection before
// the client has read the response.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::size_t kReadChunk = 4096;
// The first accept error is retried after this, doubling up to a second.
constexpr std::chrono::milliseconds kFirstAcceptRetry{5};

// Reports a failed operation. A cancelled one, or a client that went away or
// ran out of time, is the ordinary end of a connection and says nothing.
void fail(beast::error_code ec, std::string_view what) {
  if (ec == net::error::operation_aborted || ec == beast::error::timeout ||
      ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == net::error::eof || ec == net::error::connection_reset ||
      ec == net::error::broken_pipe || ec == net::error::not_connected ||
      ec == net::error::bad_descriptor) {
    return;
  }
  platform::log(concat("http: ", what, ": ", ec.message()));
}

// Child processes must not inherit our sockets; Asio opens them without
// close-on-exec.
void setCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The Date header's form (IMF-fixdate): "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::time_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

bool isTokenChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte >= 0x7F) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

bool validFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar);
}

// A header value on one line: line breaks become blanks, outer blanks go.
std::string oneLineValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  const auto first = out.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = out.find_last_not_of(" \t");
  return out.substr(first, last - first + 1);
}

bool statusAllowsBody(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

Response runHandler(const Handler& handler, Request& request, std::string_view peer) {
  Response response;
  std::string failure;
  try {
    handler(response, request);
    return response;
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown exception";
  }
  platform::log(concat("http: panic serving ", peer, ": ", failure));
  Response internal;
  internal.status = 500;
  internal.headers.set("Content-Type", "text/plain; charset=utf-8");
  internal.headers.set("X-Content-Type-Options", "nosniff");
  internal.body = "Internal Server Error\n";
  return internal;
}

// Where to listen, and the address as error messages show it.
struct ListenAddress {
  tcp::endpoint endpoint;
  std::string text;
};

bool ipv6Available() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

platform::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  const auto missing = [&](std::string_view why) {
    return Error(concat("listen tcp: address ", address, ": ", why));
  };
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return missing("missing ']' in address");
    if (close + 1 == address.size()) return missing("missing port in address");
    if (address[close + 1] != ':') return missing("missing port in address");
    return std::pair{std::string(address.substr(1, close - 1)),
                     std::string(address.substr(close + 2))};
  }
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return missing("missing port in address");
  const std::string_view host = address.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return missing("too many colons in address");
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

platform::Result<unsigned short> parsePort(std::string_view address, std::string_view port) {
  if (port.empty()) return static_cast<unsigned short>(0);
  unsigned long value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return Error(concat("listen tcp: lookup tcp/", port, ": unknown port"));
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return Error(concat("listen tcp: address ", address, ": invalid port"));
  }
  return static_cast<unsigned short>(value);
}

std::string endpointText(const tcp::endpoint& endpoint) {
  const auto ip = endpoint.address();
  const std::string host = ip.is_v6() ? concat("[", ip.to_string(), "]") : ip.to_string();
  return concat(host, ":", endpoint.port());
}

platform::Result<net::ip::address> lookupHost(const std::string& host) {
  beast::error_code ec;
  const auto literal = net::ip::make_address(host, ec);
  if (!ec) return literal;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    std::string reason = status == EAI_NONAME || status == EAI_NODATA
                             ? std::string("no such host")
                             : std::string(::gai_strerror(status));
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return Error(concat("listen tcp: lookup ", host, ": ", reason));
  }
  std::optional<net::ip::address> first;
  std::optional<net::ip::address> firstV4;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      net::ip::address_v4 v4(ntohl(in->sin_addr.s_addr));
      if (!firstV4) firstV4 = v4;
      if (!first) first = v4;
    } else if (entry->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      net::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
      if (!first) first = net::ip::address_v6(bytes, in6->sin6_scope_id);
    }
  }
  ::freeaddrinfo(found);
  // Like a "tcp" listener elsewhere: an IPv4 address when the name has one.
  if (firstV4) return *firstV4;
  if (first) return *first;
  return Error(concat("listen tcp: lookup ", host, ": no such host"));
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
  const auto failure = [&](std::string_view step, const beast::error_code& ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return Error(concat("listen tcp ", text, ": ", step, ": ", platform::errnoText(ec.value())));
  };
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return failure("socket", ec);
  setCloseOnExec(acceptor.native_handle());
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return failure("setsockopt", ec);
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

class Session;
class Listener;

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  explicit State(ServerSettings serverSettings)
      : settings(std::move(serverSettings)), pool(kMaxHandlerThreads, kHandlerThreadKeepIdle) {
    const unsigned count = std::max(1U, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
      contexts.push_back(std::make_unique<net::io_context>(1));
      keepRunning.push_back(net::make_work_guard(*contexts.back()));
    }
  }

  // Where the next connection runs: the contexts take turns.
  net::io_context& nextContext() { return *contexts[nextConnection++ % contexts.size()]; }

  // Closes everything and ends the I/O threads; the sessions whose handlers
  // still run are freed when their handlers end.
  void stop();

  // After busy went down. Only a shutdown waits for requests to end; before
  // it, neither the mutex nor a wake-up of the serving thread (which waits
  // for the shutdown on the same condition) is worth their cost per request.
  // The shutdown sets shuttingDown before it reads busy, and busy goes down
  // before shuttingDown is read here: one of the two sees the other.
  void notifyRequestEnded() {
    if (!shuttingDown) return;
    std::lock_guard lock(mutex);
    changed.notify_all();
  }

  const ServerSettings settings;
  HandlerPool pool;
  // One I/O context per I/O thread: a connection stays on one thread for its
  // whole life, so its operations need no strand and the threads never wake
  // each other to hand work over. Each context runs until the server stops,
  // even while no connection is on it.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keepRunning;
  std::atomic<std::size_t> nextConnection{0};
  std::shared_ptr<Listener> listener;
  std::atomic<unsigned short> port{0};
  std::atomic<bool> shuttingDown{false};

  std::mutex mutex;
  std::condition_variable changed;  // shutdown began, or a request ended
  bool stopped = false;
  std::atomic<std::size_t> busy{0};  // requests between their headers and their response
  std::vector<std::thread> ioThreads;
  std::unordered_map<const Session*, std::weak_ptr<Session>> sessions;
};

namespace {

using State = Server::State;

// One connection: reads requests one after the other, hands each to the
// handler pool, writes the response, and waits for the next.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<State> state, tcp::socket&& socket)
      : state_(std::move(state)), stream_(std::move(socket)) {
    beast::error_code ec;
    const auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = endpointText(remote);
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ~Session() {
    {
      std::lock_guard lock(state_->mutex);
      state_->sessions.erase(this);
    }
    if (busy_) {
      --state_->busy;
      state_->notifyRequestEnded();
    }
  }

  void start() {
    {
      std::lock_guard lock(state_->mutex);
      state_->sessions.emplace(this, weak_from_this());
    }
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Session::begin, shared_from_this()));
  }

  // On the session's I/O thread: ends the connection unless a request is in progress.
  void closeIfIdle() {
    if (!busy_) close();
  }

  // Only when no I/O thread runs any more.
  void closeNow() { close(); }

  net::any_io_executor executor() { return stream_.get_executor(); }

  // On a handler thread: hands the response to the session's I/O thread.
  void complete(Response response) {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    net::post(stream_.get_executor(),
              [self = shared_from_this(), response = std::move(response)]() mutable {
                self->onHandled(std::move(response));
              });
  }

 private:
  void begin() {
    // Registered after a shutdown began: the shutdown may not have seen it.
    if (state_->shuttingDown) return close();
    // The first request's time runs from the connection's start.
    readRequest();
  }

  void readRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(state_->settings.maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(state_->settings.maxBodyBytes);
    // One deadline for the whole request, headers and body: a client that
    // trickles bytes cannot stretch it.
    stream_.expires_after(state_->settings.readTimeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&Session::onHeader, shared_from_this()));
  }

  void onHeader(beast::error_code ec, std::size_t) {
    if (ec) return onReadError(ec);
    setBusy(true);
    writeDeadline_ = Clock::now() + state_->settings.writeTimeout;
    if (parser_->is_done()) return onRead({}, 0);
    const auto& header = parser_->get();
    if (header.version() >= 11 && beast::iequals(header[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       beast::bind_front_handler(&Session::onContinue, shared_from_this()));
      return;
    }
    readBody();
  }

  void onContinue(beast::error_code ec, std::size_t) {
    if (ec) {
      fail(ec, "write");
      setBusy(false);
      return close();
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      beast::bind_front_handler(&Session::onRead, shared_from_this()));
  }

  void onReadError(beast::error_code ec) {
    setBusy(false);
    if (ec == bhttp::error::header_limit) {
      return replyAndClose(431, "431 Request Header Fields Too Large");
    }
    if (ec == bhttp::error::body_limit) return replyAndClose(413, "413 Request Entity Too Large");
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return replyAndClose(400, "400 Bad Request");
    }
    fail(ec, "read");
    close();
  }

  void onRead(beast::error_code ec, std::size_t) {
    if (ec) return onReadError(ec);
    if (stopped()) {
      setBusy(false);
      return close();
    }
    stream_.expires_never();
    auto message = parser_->release();
    parser_.reset();
    version_ = message.version();
    keepAlive_ = message.keep_alive();
    head_ = message.method() == bhttp::verb::head;

    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    if (request.target == "*") {
      // Only "OPTIONS *" asks about the server as a whole; it has nothing to say.
      if (request.method == "OPTIONS") return onHandled(Response{});
      setBusy(false);
      return replyAndClose(400, "400 Bad Request");
    }
    auto target = parseRequestTarget(request.target);
    if (!target) {
      setBusy(false);
      return replyAndClose(400, "400 Bad Request");
    }
    request.rawPath = std::move(target->rawPath);
    request.path = std::move(target->path);
    request.rawQuery = std::move(target->rawQuery);
    for (const auto& field : message) {
      request.headers.add(field.name_string(), std::string(field.value()));
    }
    request.body = std::move(message.body());
    dispatchRequest(std::move(request));
  }

  void dispatchRequest(Request request) {
    if (const auto& answerInline = state_->settings.inlineHandler) {
      Response response;
      if (answerInline(response, request)) return onHandled(std::move(response));
    }
    state_->pool.post([self = shared_from_this(), request = std::move(request),
                       work = net::make_work_guard(stream_.get_executor())]() mutable {
      // Keeps the I/O threads alive while the handler runs.
      (void)work;
      self->complete(runHandler(self->state_->settings.handler, request, self->peer_));
    });
  }

  void onHandled(Response response) {
    if (closed_) {
      setBusy(false);
      return;
    }
    // A response not written within the write time is abandoned.
    if (Clock::now() >= writeDeadline_) {
      setBusy(false);
      return close();
    }
    bool keepAlive = keepAlive_ && !state_->shuttingDown;
    if (const auto connection = response.headers.get("Connection")) {
      if (beast::iequals(*connection, "close")) keepAlive = false;
    }
    buildResponse(std::move(response), keepAlive);
    stream_.expires_at(writeDeadline_);
    bhttp::async_write(stream_, *response_,
                       beast::bind_front_handler(&Session::onWrite, shared_from_this(), keepAlive));
  }

  void buildResponse(Response response, bool keepAlive) {
    response_.emplace();
    auto& out = *response_;
    out.version(version_);
    out.result(static_cast<unsigned>(response.status));
    if (const auto reason = statusText(response.status); !reason.empty()) out.reason(reason);
    bool hasDate = false;
    for (const auto& field : response.headers.all()) {
      if (!validFieldName(field.name)) continue;
      if (beast::iequals(field.name, "Content-Length") ||
          beast::iequals(field.name, "Transfer-Encoding") ||
          beast::iequals(field.name, "Connection")) {
        continue;
      }
      if (beast::iequals(field.name, "Date")) hasDate = true;
      out.insert(field.name, oneLineValue(field.value));
    }
    if (!hasDate) out.set(bhttp::field::date, httpDate(std::time(nullptr)));
    if (statusAllowsBody(response.status)) {
      // HEAD gets the headers a GET would get, without the body.
      out.content_length(response.body.size());
      if (!head_) out.body() = std::move(response.body);
    }
    out.keep_alive(keepAlive);
  }

  void onWrite(bool keepAlive, beast::error_code ec, std::size_t) {
    response_.reset();
    setBusy(false);
    if (ec) {
      fail(ec, "write");
      return close();
    }
    if (!keepAlive) return lingerClose();
    if (state_->shuttingDown) return close();
    // A pipelined request may already wait in the buffer.
    if (buffer_.size() > 0) return readRequest();
    waitForRequest();
  }

  // Between requests of a kept-alive connection: the idle time applies until
  // the next request's first bytes arrive, then its read time.
  void waitForRequest() {
    stream_.expires_after(state_->settings.idleTimeout);
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            beast::bind_front_handler(&Session::onIdleData, shared_from_this()));
  }

  void onIdleData(beast::error_code ec, std::size_t bytes) {
    if (ec) {
      fail(ec, "read");
      return close();
    }
    buffer_.commit(bytes);
    readRequest();
  }

  // Answers a request that cannot be served, then ends the connection.
  void replyAndClose(int status, std::string_view text) {
    keepAlive_ = false;
    head_ = false;
    version_ = 11;
    Response response;
    response.status = status;
    response.headers.set("Content-Type", "text/plain; charset=utf-8");
    response.body = std::string(text);
    buildResponse(std::move(response), false);
    stream_.expires_after(state_->settings.writeTimeout);
    bhttp::async_write(stream_, *response_,
                       beast::bind_front_handler(&Session::onWrite, shared_from_this(), false));
  }

  // Sends our end of the connection, then reads away what the client still
  // sends until it closes too, so the client reads the response before any
  // reset.
  void lingerClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    buffer_.clear();
    stream_.expires_after(kLingerTime);
    drain();
  }

  void drain() {
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    stream_.close();
  }

  bool stopped() {
    std::lock_guard lock(state_->mutex);
    return state_->stopped;
  }

  void setBusy(bool busy) {
    if (busy == busy_) return;
    busy_ = busy;
    if (busy) {
      ++state_->busy;
    } else {
      --state_->busy;
      state_->notifyRequestEnded();
    }
  }

  std::shared_ptr<State> state_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::response<bhttp::string_body>> response_;
  std::string peer_;
  Clock::time_point writeDeadline_;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool head_ = false;
  bool busy_ = false;
  bool closed_ = false;
};

// Accepts connections and starts a session for each.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  explicit Listener(State& state)
      : state_(state), acceptor_(*state.contexts.front()), retryTimer_(acceptor_.get_executor()) {}

  tcp::acceptor& acceptor() { return acceptor_; }

  void start() {
    net::dispatch(acceptor_.get_executor(),
                  beast::bind_front_handler(&Listener::doAccept, shared_from_this()));
  }

  // Stops accepting; safe from any thread.
  void stop() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
  }

  // Only when no I/O thread runs any more.
  void closeNow() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    retryTimer_.cancel();
  }

 private:
  void doAccept() {
    acceptor_.async_accept(state_.nextContext(),
                           beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
  }

  void onAccept(beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: wait a moment rather than spin.
      fail(ec, "accept");
      retryDelay_ =
          retryDelay_.count() == 0 ? kFirstAcceptRetry : std::min(retryDelay_ * 2, kMaxAcceptRetry);
      retryTimer_.expires_after(retryDelay_);
      retryTimer_.async_wait([self = shared_from_this()](beast::error_code waited) {
        if (!waited) self->doAccept();
      });
      return;
    }
    retryDelay_ = {};
    setCloseOnExec(socket.native_handle());
    if (state_.shuttingDown) {
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      std::make_shared<Session>(state_.shared_from_this(), std::move(socket))->start();
    }
    doAccept();
  }

  static constexpr std::chrono::milliseconds kMaxAcceptRetry{1000};

  State& state_;
  tcp::acceptor acceptor_;
  net::steady_timer retryTimer_;
  std::chrono::milliseconds retryDelay_{0};
};

std::vector<std::shared_ptr<Session>> liveSessions(State& state) {
  std::vector<std::shared_ptr<Session>> live;
  std::lock_guard lock(state.mutex);
  for (const auto& [key, weak] : state.sessions) {
    if (auto session = weak.lock()) live.push_back(std::move(session));
  }
  return live;
}

}  // namespace

void Server::State::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex);
    if (stopped) return;
    stopped = true;
    shuttingDown = true;
    threads.swap(ioThreads);
    changed.notify_all();
  }
  keepRunning.clear();
  for (const auto& context : contexts) context->stop();
  for (auto& thread : threads) thread.join();
  // No I/O thread runs now: close everything here, then run the cancelled
  // operations' completions so that their sessions are freed.
  if (listener) listener->closeNow();
  for (const auto& session : liveSessions(*this)) session->closeNow();
  for (const auto& context : contexts) {
    context->restart();
    context->poll();
  }
  listener.reset();
}

Server::Server(ServerSettings settings) : state_(std::make_shared<State>(std::move(settings))) {}

Server::~Server() { state_->stop(); }

std::uint16_t Server::localPort() const { return state_->port; }

platform::Status Server::ListenAndServe() {
  // Holds the state: the server may be destroyed while this thread still returns.
  const auto held = state_;
  State& state = *held;
  if (state.shuttingDown) return platform::success();
  auto address = resolveListenAddress(state.settings.address);
  if (!address) return address.error();

  auto listener = std::make_shared<Listener>(state);
  auto opened = openAcceptor(listener->acceptor(), address->endpoint, address->text);
  if (!opened) return opened;

  std::unique_lock lock(state.mutex);
  if (state.shuttingDown || state.listener) {
    listener->closeNow();
    if (state.listener) return Error(concat("listen tcp ", address->text, ": already serving"));
    return platform::success();
  }
  state.listener = listener;
  state.port = listener->acceptor().local_endpoint().port();
  listener->start();
  for (const auto& context : state.contexts) {
    state.ioThreads.emplace_back([&context = *context] { context.run(); });
  }
  state.changed.wait(lock, [&] { return state.shuttingDown.load(); });
  return platform::success();
}

platform::Status Server::Shutdown(Deadline deadline) {
  const auto held = state_;
  State& state = *held;
  std::shared_ptr<Listener> listener;
  {
    std::lock_guard lock(state.mutex);
    state.shuttingDown = true;
    state.changed.notify_all();
    if (state.stopped) return platform::success();
    listener = state.listener;
  }
  if (listener) listener->stop();
  for (const auto& session : liveSessions(state)) {
    net::post(session->executor(), [session] { session->closeIfIdle(); });
  }
  {
    std::unique_lock lock(state.mutex);
    if (!state.changed.wait_until(lock, deadline, [&] { return state.busy == 0; })) {
      return Error("context deadline exceeded");
    }
  }
  state.stop();
  return platform::success();
}

}  // namespace quorvane::http
