/*
 * Accepts connections in a loop and hands each to a new Session. Each accept completes in
 * onAccept, which starts the next one, directly or after a delay when accepting failed. Pending
 * handlers hold a shared pointer to the listener, so it must be owned by one before start or stop
 * is called.
 */
#include "http/listener.hpp"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include "http/listen_address.hpp"
#include "http/session.hpp"

namespace quorvane::http {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// The first accept error is retried after this, doubling up to a second.
constexpr std::chrono::milliseconds kFirstAcceptRetry{5};
constexpr std::chrono::milliseconds kMaxAcceptRetry{1000};

}  // namespace

Listener::Listener(State& state)
    : state_(state), acceptor_(*state.contexts.front()), retryTimer_(acceptor_.get_executor()) {}

void Listener::start() {
  net::dispatch(acceptor_.get_executor(),
                beast::bind_front_handler(&Listener::doAccept, shared_from_this()));
}

void Listener::stop() {
  // Posted to the acceptor's executor, so the caller's thread does not touch the acceptor itself.
  net::post(acceptor_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
}

void Listener::closeNow() {
  beast::error_code ignored;
  acceptor_.close(ignored);
  // Ends a pending retry wait too, whose handler then gets an error and does not accept again.
  retryTimer_.cancel();
}

void Listener::doAccept() {
  acceptor_.async_accept(state_.nextContext(),
                         beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
}

void Listener::onAccept(beast::error_code ec, tcp::socket socket) {
  // The open check also covers an accept that had completed before closeNow ran.
  if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    // Out of descriptors and the like: wait a moment rather than spin.
    fail(ec, "accept");
    // Successive errors wait 5, 10, 20 and so on to 640 ms, then 1000 ms.
    retryDelay_ =
        retryDelay_.count() == 0 ? kFirstAcceptRetry : std::min(retryDelay_ * 2, kMaxAcceptRetry);
    retryTimer_.expires_after(retryDelay_);
    retryTimer_.async_wait([self = shared_from_this()](beast::error_code waited) {
      if (!waited) self->doAccept();
    });
    return;
  }
  // One success puts the next error back to the shortest wait.
  retryDelay_ = {};
  setCloseOnExec(socket.native_handle());
  // During shutdown new connections are closed at once, while the loop runs on until the acceptor
  // is closed.
  if (state_.shuttingDown) {
    beast::error_code ignored;
    socket.close(ignored);
  } else {
    std::make_shared<Session>(state_.shared_from_this(), std::move(socket))->start();
  }
  doAccept();
}

}  // namespace quorvane::http
