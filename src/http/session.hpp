#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"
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

  // Only when no I/O thread runs any more.
  void closeNow();

  boost::asio::any_io_executor executor() { return stream_.get_executor(); }

  // On a handler thread: hands the response to the session's I/O thread.
  void complete(Response response);

 private:
  void begin();
  void readRequest();
  void onHeader(boost::beast::error_code ec, std::size_t);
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
  void onHandled(Response response);
  void buildResponse(Response response, bool keepAlive);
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
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::optional<boost::beast::http::response<boost::beast::http::string_body>> response_;
  std::string peer_;
  std::string remoteAddress_;       // the client's IP address, for Request::remoteAddress
  std::optional<Request> checked_;  // what the header check decided for the request being read
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool head_ = false;
  bool busy_ = false;
  bool closed_ = false;
};

}  // namespace quorvane::http
