#pragma once

// The state the server, its listener and its sessions share. Internal to the
// HTTP server: handlers and the router never see it.

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/handler_pool.hpp"
#include "http/server.hpp"
#include "metrics/registry.hpp"
#include "platform/mutex.hpp"

namespace quorvane::http {

class Session;
class Listener;

// Handler threads: enough that blocking handlers never queue behind each
// other; idle ones stay a while for the next burst.
constexpr std::size_t kMaxHandlerThreads = 1024;
constexpr std::chrono::seconds kHandlerThreadKeepIdle{30};

// Reports a failed operation. A cancelled one, or a client that went away or
// ran out of time, is the ordinary end of a connection and says nothing.
void fail(boost::beast::error_code ec, std::string_view what);

struct Server::State : std::enable_shared_from_this<Server::State> {
  explicit State(ServerSettings serverSettings)
      : settings(std::move(serverSettings)), pool(kMaxHandlerThreads, kHandlerThreadKeepIdle) {
    const unsigned count = std::max(1U, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
      contexts.push_back(std::make_unique<boost::asio::io_context>(1));
      keepRunning.push_back(boost::asio::make_work_guard(*contexts.back()));
    }
  }

  // Where the next connection runs: the contexts take turns.
  boost::asio::io_context& nextContext() { return *contexts[nextConnection++ % contexts.size()]; }

  // Closes everything and ends the I/O threads; the sessions whose handlers
  // still run are freed when their handlers end.
  void stop();

  // At the connection cap: asks the sessions idle the longest to close, a
  // batch at once so that a flood of connections costs one look at all of
  // them per batch. False when every session has a request in progress.
  bool closeOldestIdle();

  // After busy went down. Only a shutdown waits for requests to end; before
  // it, neither the mutex nor a wake-up of the serving thread (which waits
  // for the shutdown on the same condition) is worth their cost per request.
  // The shutdown sets shuttingDown before it reads busy, and busy goes down
  // before shuttingDown is read here: one of the two sees the other.
  void notifyRequestEnded() {
    if (!shuttingDown) return;
    platform::MutexLock lock(mutex);
    changed.notify_all();
  }

  const ServerSettings settings;
  // Where the answers no route gave are counted; none: nowhere.
  metrics::RouteMetrics* const unrouted =
      settings.metrics ? &settings.metrics->unrouted() : nullptr;
  HandlerPool pool;
  // One I/O context per I/O thread: a connection stays on one thread for its
  // whole life, so its operations need no strand and the threads never wake
  // each other to hand work over. Each context runs until the server stops,
  // even while no connection is on it.
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keepRunning;
  std::atomic<std::size_t> nextConnection{0};
  std::shared_ptr<Listener> listener;
  std::atomic<unsigned short> port{0};
  std::atomic<bool> shuttingDown{false};

  platform::Mutex mutex;
  std::condition_variable changed;  // shutdown began, or a request ended
  bool stopped GUARDED_BY(mutex) = false;
  std::atomic<std::size_t> busy{0};         // requests between their headers and their response
  std::atomic<std::size_t> connections{0};  // sessions alive
  std::atomic<std::size_t> evicting{0};     // of those, asked to close to make room
  std::vector<std::thread> ioThreads;
  std::unordered_map<const Session*, std::weak_ptr<Session>> sessions GUARDED_BY(mutex);
};

using State = Server::State;

}  // namespace quorvane::http
