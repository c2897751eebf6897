// Sends arbitrary bytes as a whole connection to the real HTTP server (Beast's
// parser with the session's limits, the request-target parsing, the router)
// over a loopback socket, then reads whatever comes back until the server
// closes. Input: the bytes a client sends, one or more requests or garbage.
// No input may end or hang the server, and every answer must begin with an
// HTTP/1.1 status line; the server must still answer a health check after it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "http/message.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace {

using quorvane::http::Request;
using quorvane::http::Response;
using quorvane::http::Router;
using quorvane::http::Server;
using quorvane::http::ServerSettings;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// The service's routes, with handlers that only answer (a long header for
// one, to reach the response side's limits too).
std::shared_ptr<Router> serviceRouter() {
  auto protectedRoutes = std::make_shared<Router>();
  const auto answer = [](Response& response, Request& request) {
    response.headers.set("Content-Type", "text/plain");
    response.headers.set("X-Echo", std::string(request.pathValue("username")));
    response.body =
        request.method + " " + request.target + " " + std::to_string(request.body.size());
  };
  protectedRoutes->handle("POST /api/users/bulk", answer);
  protectedRoutes->handle("GET /api/users", answer);
  protectedRoutes->handle("GET /api/users/{username}", answer);
  protectedRoutes->handle("DELETE /api/users/{username}", answer);
  auto root = std::make_shared<Router>();
  root->handle("GET /api/health", answer);
  root->handle("/api/", [protectedRoutes](Response& response, Request& request) {
    protectedRoutes->serve(response, request);
  });
  return root;
}

// One server for the whole run, on a free loopback port, with the service's
// limits made small enough for the fuzzer to reach.
class FuzzedServer {
 public:
  FuzzedServer() {
    ServerSettings settings;
    settings.address = "127.0.0.1:0";
    auto router = serviceRouter();
    settings.handler = [router](Response& response, Request& request) {
      router->serve(response, request);
    };
    settings.readTimeout = std::chrono::seconds(2);
    settings.maxHeaderBytes = 200000;
    settings.maxBodyBytes = 1 << 20;
    settings.bodyLimit = [](std::string_view method, std::string_view path) -> std::size_t {
      return method == "POST" && path == "/api/users/bulk" ? 4096 : 64;
    };
    settings.maxConnections = 16;
    server_ = std::make_unique<Server>(std::move(settings));
    thread_ = std::thread([this] { (void)server_->ListenAndServe(); });
    while (server_->localPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Sends the bytes, ends the sending side, and returns all the server sent
  // back until it closed the connection.
  std::string exchange(std::string_view bytes) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(fd >= 0);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_->localPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    while (!bytes.empty()) {
      const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) break;  // the server closed first: a refusal
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    ::shutdown(fd, SHUT_WR);
    std::string received;
    char chunk[65536];
    while (true) {
      const auto got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) {
        // A server that neither answers nor closes within the time hangs.
        check(got == 0 || errno == ECONNRESET);
        break;
      }
      received.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return received;
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

const FuzzedServer& server() {
  static const FuzzedServer* instance = new FuzzedServer();  // runs until the process ends
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string answer =
      server().exchange(std::string_view(reinterpret_cast<const char*>(data), size));
  check(answer.empty() || answer.starts_with("HTTP/1.1 ") || answer.starts_with("HTTP/1.0 "));
  // Whatever came before, the server still serves.
  const std::string health = server().exchange("GET /api/health HTTP/1.1\r\nHost: h\r\n\r\n");
  check(health.starts_with("HTTP/1.1 200 "));
  return 0;
}
