#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <memory>

#include "http/server_state.hpp"

namespace quorvane::http {

// Accepts connections and starts a session for each.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  explicit Listener(State& state);

  boost::asio::ip::tcp::acceptor& acceptor() { return acceptor_; }

  void start();

  // Stops accepting; safe from any thread.
  void stop();

  // Only when no I/O thread runs any more.
  void closeNow();

 private:
  void doAccept();
  void onAccept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);

  State& state_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retryTimer_;
  std::chrono::milliseconds retryDelay_{0};
};

}  // namespace quorvane::http
