#include "http/session.hpp"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

#include "http/forwarded_for.hpp"
#include "http/listen_address.hpp"
#include "http/request_target.hpp"
#include "metrics/registry.hpp"
#include "platform/log.hpp"
#include "platform/mutex.hpp"
#include "platform/text.hpp"

namespace quorvane::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using platform::concat;

// After a response that ends the connection, how long to read away what the
// client still sends, so that closing does not reset the connection before
// the client has read the response.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::size_t kReadChunk = 4096;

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
  return std::string(trimOptionalWhitespace(out));
}

// The status line and header fields of a response, whatever its body: the
// handler's fields but those the server sets itself, and a Date.
template <typename Body>
void setHeader(bhttp::response<Body>& out, const Response& response, unsigned version,
               bool keepAlive) {
  out.version(version);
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
  out.keep_alive(keepAlive);
}

// A body file's size, as a HEAD answer announces it.
std::uint64_t fileSize(const platform::FileDescriptor& file) {
  struct stat info {};
  return ::fstat(file.get(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

bool statusAllowsBody(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// What a handler or check that threw answers; the cause goes to the log.
Response internalError(std::string_view peer, std::string_view failure) {
  platform::log(concat("http: panic serving ", peer, ": ", failure));
  Response internal;
  internal.status = 500;
  internal.headers.set("Content-Type", "text/plain; charset=utf-8");
  internal.headers.set("X-Content-Type-Options", "nosniff");
  internal.body = "Internal Server Error\n";
  return internal;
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
  return internalError(peer, failure);
}

// The quick handler's attempt; one that throws gets 500 like a handler.
bool runQuickHandler(const QuickHandler& quick, Response& response, Request& request,
                     std::string_view peer) {
  std::string failure;
  try {
    return quick(response, request);
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown exception";
  }
  response = internalError(peer, failure);
  return true;
}

std::optional<Response> runHeaderCheck(const HeaderCheck& check, Request& request,
                                       std::string_view peer) {
  std::string failure;
  try {
    return check(request);
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown exception";
  }
  return internalError(peer, failure);
}

// Beast cannot hold a header field over kMaxFieldBytes (it would throw while
// the response is built).
bool fieldsFit(const Response& response) {
  const auto& fields = response.headers.all();
  return std::all_of(fields.begin(), fields.end(), [](const Headers::Field& field) {
    return field.name.size() <= kMaxFieldBytes && field.value.size() <= kMaxFieldBytes;
  });
}

}  // namespace

Session::Session(std::shared_ptr<State> state, tcp::socket&& socket)
    : state_(std::move(state)),
      stream_(std::move(socket)),
      idleSince_(Clock::now().time_since_epoch().count()) {
  ++state_->connections;
  beast::error_code ec;
  const auto remote = stream_.socket().remote_endpoint(ec);
  if (ec) return;
  peer_ = endpointText(remote);
  auto ip = remote.address();
  // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = net::ip::make_address_v4(net::ip::v4_mapped, ip.to_v6());
  }
  remoteAddress_ = ip.to_string();
}

Session::~Session() {
  {
    platform::MutexLock lock(state_->mutex);
    state_->sessions.erase(this);
  }
  if (evicted_) --state_->evicting;
  --state_->connections;
  if (busy_) {
    --state_->busy;
    state_->notifyRequestEnded();
  }
}

void Session::start() {
  {
    platform::MutexLock lock(state_->mutex);
    state_->sessions.emplace(this, weak_from_this());
  }
  net::dispatch(stream_.get_executor(),
                beast::bind_front_handler(&Session::begin, shared_from_this()));
}

void Session::closeIfIdle() {
  if (!busy_) close();
}

void Session::closeNow() { close(); }

bool Session::markForEviction() {
  if (evicted_.exchange(true)) return false;
  ++state_->evicting;
  return true;
}

void Session::closeForRoom() {
  if (!busy_) return close();
  if (evicted_.exchange(false)) --state_->evicting;
}

void Session::complete(Response response, metrics::RouteMetrics* route) {
  platform::MutexLock lock(state_->mutex);
  if (state_->stopped) return;
  net::post(stream_.get_executor(),
            [self = shared_from_this(), response = std::move(response), route]() mutable {
              self->onHandled(std::move(response), route);
            });
}

void Session::begin() {
  // Registered after a shutdown began: the shutdown may not have seen it.
  if (state_->shuttingDown) return close();
  // The first request's time runs from the connection's start.
  readRequest();
}

void Session::readRequest() {
  checked_.reset();
  requestStart_ = Clock::now();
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

void Session::onHeader(beast::error_code ec, std::size_t) {
  if (ec) return onReadError(ec);
  requestStart_ = Clock::now();
  setBusy(true);
  if (parser_->is_done()) return onRead({}, 0);
  if (state_->settings.headerCheck) return checkHeader();
  continueToBody();
}

// A request with a body: the check runs on the handler pool (it blocks), and
// the body is read only when it lets the request go on. The request's read
// deadline keeps running meanwhile.
void Session::checkHeader() {
  auto request = requestFromHeader(parser_->get());
  if (!request) return continueToBody();  // onRead answers a target it cannot use
  state_->pool.post([self = shared_from_this(), request = std::move(*request),
                     work = net::make_work_guard(stream_.get_executor())]() mutable {
    (void)work;
    auto answer = runHeaderCheck(self->state_->settings.headerCheck, request, self->peer_);
    platform::MutexLock lock(self->state_->mutex);
    if (self->state_->stopped) return;
    net::post(self->stream_.get_executor(),
              [self, request = std::move(request), answer = std::move(answer)]() mutable {
                self->onHeaderChecked(std::move(request), std::move(answer));
              });
  });
}

void Session::onHeaderChecked(Request request, std::optional<Response> answer) {
  if (closed_) {
    setBusy(false);
    return;
  }
  if (!answer) {
    checked_ = std::move(request);
    return continueToBody();
  }
  // The body was never read, so nothing more can be read from this
  // connection: answer, then close.
  const auto& header = parser_->get();
  version_ = header.version();
  head_ = header.method() == bhttp::verb::head;
  keepAlive_ = false;
  parser_.reset();
  answer->headers.set("Connection", "close");
  onHandled(std::move(*answer), request.routeMetrics);
}

void Session::continueToBody() {
  // The body's size, like the token, is decided before any of it is read.
  if (!admitBody()) return;
  const auto& header = parser_->get();
  if (header.version() >= 11 && beast::iequals(header[bhttp::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     beast::bind_front_handler(&Session::onContinue, shared_from_this()));
    return;
  }
  readBody();
}

bool Session::admitBody() {
  const auto& settings = state_->settings;
  std::size_t limit = settings.maxBodyBytes;
  if (settings.bodyLimit) {
    const auto& header = parser_->get();
    const std::string_view rawTarget = header.target();
    const auto target = parseRequestTarget(rawTarget);
    const std::string_view path = target ? std::string_view(target->path) : rawTarget;
    limit = std::min(limit, settings.bodyLimit(std::string_view(header.method_string()), path));
  }
  if (parser_->content_length().value_or(0) > limit) {
    onReadError(bhttp::error::body_limit);
    return false;
  }
  // A chunked body is counted as it comes.
  parser_->body_limit(limit);
  return true;
}

void Session::onContinue(beast::error_code ec, std::size_t) {
  if (ec) {
    fail(ec, "write");
    setBusy(false);
    return close();
  }
  readBody();
}

void Session::readBody() {
  bhttp::async_read(stream_, buffer_, *parser_,
                    beast::bind_front_handler(&Session::onRead, shared_from_this()));
}

void Session::onReadError(beast::error_code ec) {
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

void Session::onRead(beast::error_code ec, std::size_t) {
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

  // Built anew from the whole message (a chunked body's trailer fields
  // included); what the header check decided comes along.
  std::optional<Request> request = requestFromHeader(message);
  if (request && checked_) {
    request->actor = std::move(checked_->actor);
    request->credential = std::move(checked_->credential);
  }
  checked_.reset();
  if (!request) {
    // Only "OPTIONS *" asks about the server as a whole; it has nothing to say.
    if (message.target() == "*" && message.method_string() == "OPTIONS") {
      return onHandled(Response{}, nullptr);
    }
    setBusy(false);
    return replyAndClose(400, "400 Bad Request");
  }
  request->body = std::move(message.body());
  dispatchRequest(std::move(*request));
}

std::optional<Request> Session::requestFromHeader(
    const boost::beast::http::request_header<>& header) const {
  if (header.target() == "*") return std::nullopt;
  auto target = parseRequestTarget(header.target());
  if (!target) return std::nullopt;
  Request request;
  request.method = std::string(header.method_string());
  request.target = std::string(header.target());
  request.rawPath = std::move(target->rawPath);
  request.path = std::move(target->path);
  request.rawQuery = std::move(target->rawQuery);
  for (const auto& field : header) {
    request.headers.add(field.name_string(), std::string(field.value()));
  }
  request.remoteAddress =
      clientAddress(remoteAddress_, request.headers, state_->settings.trustedProxies);
  return request;
}

void Session::dispatchRequest(Request request) {
  if (const auto& quick = state_->settings.quickHandler) {
    Response response;
    if (runQuickHandler(quick, response, request, peer_)) {
      return onHandled(std::move(response), request.routeMetrics);
    }
  }
  state_->pool.post([self = shared_from_this(), request = std::move(request),
                     work = net::make_work_guard(stream_.get_executor())]() mutable {
    // Keeps the I/O threads alive while the handler runs.
    (void)work;
    auto response = runHandler(self->state_->settings.handler, request, self->peer_);
    self->complete(std::move(response), request.routeMetrics);
  });
}

void Session::onHandled(Response response, metrics::RouteMetrics* route) {
  if (closed_) {
    setBusy(false);
    return;
  }
  if (!fieldsFit(response)) {
    response = internalError(peer_, "a response header field too large to send");
  }
  count(response.status, route);
  bool keepAlive = keepAlive_ && !state_->shuttingDown;
  if (const auto connection = response.headers.get("Connection")) {
    if (beast::iequals(*connection, "close")) keepAlive = false;
  }
  if (response.bodyFile && statusAllowsBody(response.status) && !head_ &&
      !buildFileResponse(response, keepAlive)) {
    response = internalError(peer_, "a response's body file cannot be read");
  }
  if (!fileResponse_) buildResponse(std::move(response), keepAlive);
  writeResponse(keepAlive);
}

void Session::writeResponse(bool keepAlive) {
  // The write time runs from here, not from the request: a handler may work
  // for minutes (a bulk creation at Authelia's real hashing cost), and the
  // client that waited for it gets the whole answer. A client that does not
  // take the response within the write time loses it.
  stream_.expires_after(state_->settings.writeTimeout);
  auto done = beast::bind_front_handler(&Session::onWrite, shared_from_this(), keepAlive);
  if (fileResponse_) return bhttp::async_write(stream_, *fileResponse_, std::move(done));
  bhttp::async_write(stream_, *response_, std::move(done));
}

void Session::buildResponse(Response response, bool keepAlive) {
  response_.emplace();
  auto& out = *response_;
  setHeader(out, response, version_, keepAlive);
  if (statusAllowsBody(response.status)) {
    // HEAD gets the headers a GET would get, without the body.
    out.content_length(response.bodyFile ? fileSize(*response.bodyFile) : response.body.size());
    if (!head_) out.body() = std::move(response.body);
  }
  out.keep_alive(keepAlive);
}

bool Session::buildFileResponse(const Response& response, bool keepAlive) {
  // The file body reads from where the file stands, and closes what it is given.
  beast::file file;
  const int fd = ::dup(response.bodyFile->get());
  if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  file.native_handle(fd);
  fileResponse_.emplace();
  auto& out = *fileResponse_;
  setHeader(out, response, version_, keepAlive);
  beast::error_code ec;
  out.body().reset(std::move(file), ec);
  if (ec) {
    fileResponse_.reset();
    return false;
  }
  out.content_length(out.body().size());
  out.keep_alive(keepAlive);
  return true;
}

void Session::onWrite(bool keepAlive, beast::error_code ec, std::size_t) {
  response_.reset();
  fileResponse_.reset();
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
void Session::waitForRequest() {
  stream_.expires_after(state_->settings.idleTimeout);
  stream_.async_read_some(buffer_.prepare(kReadChunk),
                          beast::bind_front_handler(&Session::onIdleData, shared_from_this()));
}

void Session::onIdleData(beast::error_code ec, std::size_t bytes) {
  if (ec) {
    fail(ec, "read");
    return close();
  }
  buffer_.commit(bytes);
  readRequest();
}

// Answers a request that cannot be served, then ends the connection.
void Session::count(int status, metrics::RouteMetrics* route) const {
  if (route == nullptr) route = state_->unrouted;
  if (route != nullptr) route->record(status, Clock::now() - requestStart_);
}

void Session::replyAndClose(int status, std::string_view text) {
  count(status, nullptr);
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
void Session::lingerClose() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return close();
  buffer_.clear();
  stream_.expires_after(kLingerTime);
  drain();
}

void Session::drain() {
  stream_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->close();
                            self->drain();
                          });
}

void Session::close() {
  if (closed_) return;
  closed_ = true;
  stream_.close();
}

bool Session::stopped() {
  platform::MutexLock lock(state_->mutex);
  return state_->stopped;
}

void Session::setBusy(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  idleSince_.store(busy ? kBusy : Clock::now().time_since_epoch().count(),
                   std::memory_order_relaxed);
  if (busy) {
    ++state_->busy;
  } else {
    --state_->busy;
    state_->notifyRequestEnded();
  }
}

}  // namespace quorvane::http
