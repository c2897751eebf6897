#include "http/server.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "http/listen_address.hpp"
#include "http/listener.hpp"
#include "http/server_state.hpp"
#include "http/session.hpp"
#include "platform/log.hpp"
#include "platform/mutex.hpp"
#include "platform/text.hpp"

namespace quorvane::http {
namespace {

namespace net = boost::asio;
using platform::concat;
using platform::Error;

std::vector<std::shared_ptr<Session>> liveSessions(State& state) {
  std::vector<std::shared_ptr<Session>> live;
  platform::MutexLock lock(state.mutex);
  for (const auto& [key, weak] : state.sessions) {
    if (auto session = weak.lock()) live.push_back(std::move(session));
  }
  return live;
}

// Runs an I/O context until it stops. An exception that escapes a completion
// handler ends only the connection it came from (its operation is gone): it is
// logged and the thread goes on serving the others.
void runIoThread(net::io_context& context) {
  while (true) {
    try {
      context.run();
      return;
    } catch (const std::exception& error) {
      platform::log(concat("http: I/O thread: ", error.what()));
    } catch (...) {
      platform::log("http: I/O thread: unknown exception");
    }
  }
}

}  // namespace

bool Server::State::closeOldestIdle() {
  // A sixteenth of the cap, so that the next accepts find room at once.
  const std::size_t batch = std::max<std::size_t>(1, settings.maxConnections / 16);
  std::vector<std::pair<std::int64_t, std::shared_ptr<Session>>> idle;
  for (auto& session : liveSessions(*this)) {
    const std::int64_t since = session->idleSince();
    if (since != Session::kBusy) idle.emplace_back(since, std::move(session));
  }
  std::sort(idle.begin(), idle.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // Those already asked to close are closing: the next oldest make the room.
  std::size_t marked = 0;
  for (auto& entry : idle) {
    if (marked == batch) break;
    std::shared_ptr<Session> session = std::move(entry.second);
    if (!session->markForEviction()) continue;
    ++marked;
    net::post(session->executor(), [session] { session->closeForRoom(); });
  }
  return marked > 0;
}

void Server::State::stop() {
  std::vector<std::thread> threads;
  {
    platform::MutexLock lock(mutex);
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

  platform::MutexLock lock(state.mutex);
  if (state.shuttingDown || state.listener) {
    listener->closeNow();
    if (state.listener) return Error(concat("listen tcp ", address->text, ": already serving"));
    return platform::success();
  }
  state.listener = listener;
  state.port = listener->acceptor().local_endpoint().port();
  listener->start();
  for (const auto& context : state.contexts) {
    state.ioThreads.emplace_back([&context = *context] { runIoThread(context); });
  }
  lock.wait(state.changed, [&] { return state.shuttingDown.load(); });
  return platform::success();
}

platform::Status Server::Shutdown(Deadline deadline) {
  const auto held = state_;
  State& state = *held;
  std::shared_ptr<Listener> listener;
  {
    platform::MutexLock lock(state.mutex);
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
    platform::MutexLock lock(state.mutex);
    if (!lock.waitUntil(state.changed, deadline, [&] { return state.busy == 0; })) {
      return Error("context deadline exceeded");
    }
  }
  state.stop();
  return platform::success();
}

}  // namespace quorvane::http
