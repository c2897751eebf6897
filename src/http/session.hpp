#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "http/request_parser.hpp"
#include "http/server_state.hpp"

namespace quorvane::http {

// One connection: reads requests one after the other, hands each to the
// handler pool, writes the response, and waits for the next.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<State> state, boost::asio::ip::tcp::socket&& socket);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Registers the session with the server and starts reading on its I/O thread.
  void start();

  // On the session's I/O thread: ends the connection unless a request is in progress.
  void closeIfIdle();

  // At the connection cap, on any thread: marks the session as one to close
  // for room (counted in State::evicting until it is gone); false when it
  // was marked already.
  bool markForEviction();
  // On the session's I/O thread, after markForEviction: closes the connection
  // unless a request began meanwhile (then the mark goes).
  void closeForRoom();

  // Only when no I/O thread runs any more.
  void closeNow();

  boost::asio::any_io_executor executor() { return stream_.get_executor(); }

  // On a handler thread: hands the response to the request's route (where
  // it is counted, none for the server's own answers) to the session's I/O thread.
  void complete(Response response, metrics::RouteMetrics* route);

  using Clock = std::chrono::steady_clock;

  // Since when the session has had no request in progress (steady clock
  // ticks); kBusy while it has one. Read from any thread.
  static constexpr std::int64_t kBusy = INT64_MAX;
  std::int64_t idleSince() const { return idleSince_.load(std::memory_order_relaxed); }

 private:
  void begin();
  void readRequest();
  void onHeader(boost::beast::error_code ec, std::size_t);
  // Refuses a body over the request's limit (413); false when it did.
  bool admitBody();
  void checkHeader();
  void onHeaderChecked(Request request, std::optional<Response> answer);
  void continueToBody();
  // The handlers' view of the request line and header fields; none for a
  // target that names no path ("*" or malformed).
  std::optional<Request> requestFromHeader(
      const boost::beast::http::request_header<>& header) const;
  void onContinue(boost::beast::error_code ec, std::size_t);
  void readBody();
  void onReadError(boost::beast::error_code ec);
  void onRead(boost::beast::error_code ec, std::size_t);
  void dispatchRequest(Request request);
  void onHandled(Response response, metrics::RouteMetrics* route);
  // Counts an answer for its route (the unrouted entry when none took it).
  void count(int status, metrics::RouteMetrics* route) const;
  void buildResponse(Response response, bool keepAlive);
  // fileResponse_ for a response whose body is a file; false when the file
  // cannot be read (the response is then an internal error).
  bool buildFileResponse(const Response& response, bool keepAlive);
  void writeResponse(bool keepAlive);
  void onWrite(bool keepAlive, boost::beast::error_code ec, std::size_t);
  void waitForRequest();
  void onIdleData(boost::beast::error_code ec, std::size_t bytes);
  void replyAndClose(int status, std::string_view text);
  void lingerClose();
  void drain();
  void close();
  bool stopped();
  void setBusy(bool busy);

  std::shared_ptr<State> state_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::optional<boost::beast::http::response<boost::beast::http::string_body>> response_;
  // The response being written when its body comes from a file.
  std::optional<boost::beast::http::response<boost::beast::http::file_body>> fileResponse_;
  std::string peer_;
  std::string remoteAddress_;       // the client's IP address, for Request::remoteAddress
  std::optional<Request> checked_;  // what the header check decided for the request being read
  Clock::time_point requestStart_;  // when the request's headers were in (or its read began)
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool head_ = false;
  bool busy_ = false;
  bool closed_ = false;
  std::atomic<std::int64_t> idleSince_;
  std::atomic<bool> evicted_{false};
};

}  // namespace quorvane::http
