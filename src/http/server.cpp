#include "http/server.hpp"

#include <boost/asio/post.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "http/listen_address.hpp"
#include "http/listener.hpp"
#include "http/server_state.hpp"
#include "http/session.hpp"
#include "platform/text.hpp"

namespace quorvane::http {
namespace {

namespace net = boost::asio;
using platform::concat;
using platform::Error;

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
