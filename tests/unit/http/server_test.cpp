/*
 * Exercises the HTTP server over real loopback sockets, from request parsing and limits through
 * timeouts and shutdown to routing and metrics. Most tests set a handler and a few limits, let
 * RunningServer serve them on a second thread, then write raw request bytes with RawClient and
 * check the parsed Reply. Where a test needs requests to be in progress at a known moment, its
 * handler blocks on a Gate that the test opens later. Objects that a handler refers to are
 * declared before the server, so they are destroyed after it. Time limits are in real time, so the
 * waits in the tests and the 20 s socket timeout of RawClient have to stay in proportion to the
 * server settings under test.
 */
#include "http/server.hpp"
#include "test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http/request_parser.hpp"
#include "http/router.hpp"

namespace quorvane::http {
namespace {

using testing::Gate;

using namespace std::chrono_literals;

// Polls every 5 ms until the predicate holds or the limit has passed. The predicate may run many
// times, so it must be cheap to repeat and must not depend on being called once.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 30s) {
  // The steady clock keeps the limit right even when the system time is changed during a test.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (predicate()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last try after the limit catches a condition that came true during the final sleep.
  return predicate();
}

// A parsed response. Headers stay in the order received and repeated names stay separate entries,
// so a test can count them.
struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Finds the first field of that name, ignoring case as HTTP field names require. An absent field
  // gives nullopt, which differs from a field with an empty value.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      // strcasecmp needs a terminating null, which a string_view does not promise, so the name is
      // copied into a string first.
      if (strcasecmp(key.c_str(), std::string(name).c_str()) == 0) return value;
    }
    return std::nullopt;
  }
};

// A client on a plain socket, so tests control every byte and every pause.
class RawClient {
 public:
  // Connects at once and records the outcome instead of failing, because some tests expect to be
  // turned away. Callers ask connected() when it matters.
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With 20 s on each send and receive, a server that hangs makes a test fail instead of
    // blocking it for good. Tests that wait for the server to close a connection must have it do
    // so within this time.
    timeval timeout{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // The destructor closes the descriptor, so a copy would close it twice. Collections of clients
  // therefore hold unique_ptr.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { ::close(fd_); }

  bool connected() const { return connected_; }

  bool send(std::string_view data) {
    // One call to the system may take just part of the data, so the rest is offered again until
    // none is left.
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a connection the server has ended into an error return.
      // Without it SIGPIPE would end the whole test process.
      const auto sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }

  // The next response; none when the connection ends first.
  std::optional<Reply> read(bool head = false) {
    size_t end;
    // The buffer is searched before the socket is read, because one receive can bring several
    // pipelined responses. What follows the current response stays in buffer_ for the next call.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Reply reply;
    const std::string head_text = buffer_.substr(0, end);
    // The extra 4 bytes are the blank line's \r\n\r\n, so the buffer now starts with the body, or
    // with the next response if there is none.
    buffer_.erase(0, end + 4);
    size_t lineEnd = head_text.find("\r\n");
    const std::string statusLine = head_text.substr(0, lineEnd);
    // The status follows the 9 characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives "200".
    reply.status = std::stoi(statusLine.substr(9, 3));
    // lineEnd stands at the line break before the next field. For "HTTP/1.1 200 OK\r\nA: b" it is
    // 15, so the field starts at 17; no further break is found, substr takes the rest, "A: b", and
    // the loop ends. A head without fields skips the loop.
    while (lineEnd != std::string::npos) {
      const size_t start = lineEnd + 2;
      lineEnd = head_text.find("\r\n", start);
      const std::string line = head_text.substr(start, lineEnd - start);
      const size_t colon = line.find(':');
      // Skipping 2 characters relies on the "Name: value" form with one space after the colon.
      reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    // The Content-Length of a HEAD response describes a body that is not sent. Waiting for it
    // would swallow the next response or run into the timeout. A 100 response has no body either,
    // and the final response follows it.
    if (head || reply.status == 100) return reply;
    // A missing Content-Length is taken as an empty body. Chunked responses are not decoded here.
    const size_t length = std::stoul(reply.header("Content-Length").value_or("0"));
    while (buffer_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return reply;
  }

  // True when the server ends the connection (end of stream or reset); bytes
  // that still arrive are counted.
  bool waitClosed() {
    // Drains until a receive brings nothing. If that was the 20 s timeout, closed_ stays false, so
    // a server that merely keeps quiet does not pass for one that hung up.
    while (fill()) {
    }
    return closed_;
  }

  // Counts all bytes since the connection began, including those read() has already taken out of
  // the buffer.
  size_t received() const { return received_; }

 private:
  // Does one receive and appends what came. False means no data: the end of the stream, an error
  // or the timeout, which closed_ tells apart.
  bool fill() {
    char chunk[65536];
    const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got > 0) {
      buffer_.append(chunk, static_cast<size_t>(got));
      received_ += static_cast<size_t>(got);
      return true;
    }
    // Zero is an orderly end, for which errno is not set, so it is tested first. EAGAIN and
    // EWOULDBLOCK mean that the receive timeout ran out on a connection that is still open; other
    // errors, such as a reset, count as closed.
    closed_ = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    return false;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  size_t received_ = 0;
  std::string buffer_;
};

// Builds a GET without a body. Each line in extra must bring its own \r\n, as in "Connection:
// close\r\n", because the last piece added here is the blank line that ends the head.
std::string get(std::string_view target, std::string_view extra = "") {
  return std::string("GET ")
      .append(target)
      .append(" HTTP/1.1\r\nHost: test\r\n")
      .append(extra)
      .append("\r\n");
}

// count clients, each connected on its own and having sent request.
std::vector<std::unique_ptr<RawClient>> clientsThatSent(std::uint16_t port,
                                                        const std::string& request, int count) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    // ASSERT_TRUE returns from the function without a value, which does not compile in one that
    // returns a vector, so a failed send is noted and the loop goes on.
    EXPECT_TRUE(clients.back()->send(request));
  }
  return clients;
}

// A server on 127.0.0.1 and a free port, serving on a thread of its own.
class RunningServer {
 public:
  // Returns once the port is known or serving has already ended. A failed start is therefore not
  // reported here; it shows as port 0 or in result().
  explicit RunningServer(ServerSettings settings) {
    // Port 0 lets the system pick a free port, so tests can run side by side. A test that sets its
    // own address keeps it.
    if (settings.address.empty()) settings.address = "127.0.0.1:0";
    server_ = std::make_unique<Server>(std::move(settings));
    // ListenAndServe blocks until the server stops, hence the thread. Its result is stored under
    // the mutex because the test thread polls for it.
    thread_ = std::thread([this] {
      auto result = server_->ListenAndServe();
      std::lock_guard lock(mutex_);
      result_ = std::move(result);
    });
    // Checking finished() as well ends the wait early when listening fails, instead of using up
    // the full 30 s.
    eventually([this] { return server_->localPort() != 0 || finished(); });
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;
  // Serving has to end before the join, or the join would wait forever. A test that already called
  // shutdown() has seen to that, so it is not repeated. The join also comes before the members
  // that the thread uses are destroyed.
  ~RunningServer() {
    if (!shutDown_) (void)server_->Shutdown(std::chrono::steady_clock::now() + 30s);
    thread_.join();
  }

  // The flag is set first and stays set even when the shutdown misses its deadline, so the
  // destructor does not wait for the same stuck requests again.
  platform::Status shutdown(Deadline deadline) {
    shutDown_ = true;
    return server_->Shutdown(deadline);
  }

  std::uint16_t port() const { return server_->localPort(); }
  Server& server() { return *server_; }

  bool finished() {
    std::lock_guard lock(mutex_);
    return result_.has_value();
  }
  // Hands out a copy taken under the lock. It is empty while the server is still serving.
  std::optional<platform::Status> result() {
    std::lock_guard lock(mutex_);
    return result_;
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::mutex mutex_;
  std::optional<platform::Status> result_;
  // Atomic because a test may call shutdown() from another thread than the one that destroys the
  // object.
  std::atomic<bool> shutDown_ = false;
};

// Sets just the handler. Other settings keep their defaults until a test changes them, and
// RunningServer fills in an empty address.
ServerSettings settingsWith(Handler handler) {
  ServerSettings settings;
  settings.handler = std::move(handler);
  return settings;
}

// Answers with what it saw of the request.
void echo(Response& response, Request& request) {
  // The parts are method, target, raw path, decoded path, raw query and body, followed by one
  // name=value per field. GET /n0 with Host: test gives "GET|/n0|/n0|/n0|||Host=test", where the
  // empty query and body leave three bars in a row.
  std::string text = request.method + "|" + request.target + "|" + request.rawPath + "|" +
                     request.path + "|" + request.rawQuery + "|" + request.body;
  for (const auto& field : request.headers.all()) text += "|" + field.name + "=" + field.value;
  response.headers.set("Content-Type", "text/plain");
  response.body = text;
}

TEST(Server, KeepsTheConnectionForSeveralRequests) {
  RunningServer running(settingsWith(echo));
  // Port 0 would mean that the server never started listening, so there is no point in going on.
  ASSERT_NE(running.port(), 0);
  RawClient client(running.port());
  ASSERT_TRUE(client.connected());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.send(get("/n" + std::to_string(i))));
    const auto reply = client.read();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "GET|/n" + std::to_string(i) + "|/n" + std::to_string(i) + "|/n" +
                               std::to_string(i) + "|||Host=test");
    EXPECT_EQ(reply->header("Content-Type"), "text/plain");
    EXPECT_EQ(reply->header("Content-Length"), std::to_string(reply->body.size()));
    // HTTP/1.1 connections persist by default, so the server has nothing to announce.
    EXPECT_FALSE(reply->header("Connection").has_value());
    // Dates are checked by form, not by value, as the time of the answer is not known: "Sun, 06
    // Nov 1994 08:49:37 GMT" would match.
    EXPECT_TRUE(std::regex_match(reply->header("Date").value_or(""),
                                 std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d )"
                                            R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                                            R"(\d{4} \d\d:\d\d:\d\d GMT)")))
        << reply->header("Date").value_or("");
  }
}

TEST(Server, FillsTheRequestFromWhatWasSent) {
  RunningServer running(settingsWith(echo));
  RawClient client(running.port());
  // The target is in absolute form, with a method that is not a standard one. Scheme and host are
  // dropped from the path, %20 is decoded in the decoded path alone, %2F stays as sent in the
  // query, and the blanks around the value of x-two are trimmed.
  ASSERT_TRUE(
      client.send("PURGE http://example.com/a%20b/c?x=1&y=%2F HTTP/1.1\r\nHost: example.com\r\n"
                  "X-One: 1\r\nx-two:   2  \r\nX-One: 3\r\nContent-Length: 5\r\n\r\nhello"));
  auto reply = client.read();
  ASSERT_TRUE(reply);
  // Fields keep the order received, except that a repeated name joins its
  // first occurrence (the parser keeps same-named fields together, in order).
  EXPECT_EQ(reply->body,
            "PURGE|http://example.com/a%20b/c?x=1&y=%2F|/a%20b/c|/a b/c|x=1&y=%2F|hello"
            "|Host=example.com|X-One=1|X-One=3|x-two=2|Content-Length=5");

  // Sent on the same connection, so it also shows that the first body was consumed exactly. The
  // chunks of 3 and 2 bytes reach the handler joined as "abcde".
  ASSERT_TRUE(
      client.send("POST /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "POST|/chunked|/chunked|/chunked||abcde|Host=h|Transfer-Encoding=chunked");
}

TEST(Server, HeadGetsTheHeadersOfGetWithoutTheBody) {
  RunningServer running(settingsWith([](Response& response, Request&) {
    response.headers.set("Content-Type", "application/json");
    response.body = "{\"status\":\"ok\"}\n";
  }));
  RawClient client(running.port());
  // The handler fills in a body regardless of the method, so leaving it out of the answer is up to
  // the server.
  ASSERT_TRUE(client.send("HEAD /api/health HTTP/1.1\r\nHost: h\r\n\r\n"));
  const auto head = client.read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The JSON text has 15 characters and the newline makes 16, the length a GET would report.
  EXPECT_EQ(head->header("Content-Length"), "16");
  EXPECT_EQ(head->header("Content-Type"), "application/json");
  // No body bytes came: the next response starts right where the head ended.
  ASSERT_TRUE(client.send(get("/api/health")));
  const auto next = client.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "{\"status\":\"ok\"}\n");
}

TEST(Server, AnswersPipelinedRequestsInOrder) {
  RunningServer running(settingsWith([](Response& response, Request& request) {
    // The first request is the slowest; its answer must still come first.
    if (request.path == "/1") std::this_thread::sleep_for(100ms);
    response.body = request.path;
  }));
  RawClient client(running.port());
  // All four requests go out before any answer is read. The HEAD in the middle would shift the
  // last answer if the server sent its body or the client waited for one.
  ASSERT_TRUE(
      client.send(get("/1") + get("/2") + "HEAD /3 HTTP/1.1\r\nHost: h\r\n\r\n" + get("/4")));
  for (const std::string_view path : {"/1", "/2"}) {
    const auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, path);
  }
  const auto head = client.read(/*head=*/true);
  ASSERT_TRUE(head);
  // The handler's body for this request is "/3", which is 2 bytes long.
  EXPECT_EQ(head->header("Content-Length"), "2");
  const auto last = client.read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "/4");
}

TEST(Server, RefusesABodyOverTheLimit) {
  ServerSettings settings = settingsWith(echo);
  // The limit is inclusive: 10 bytes pass below, 11 are refused.
  settings.maxBodyBytes = 10;
  RunningServer running(std::move(settings));
  {
    RawClient client(running.port());
    ASSERT_TRUE(client.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789"));
    const auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // Goes out on the connection that was just answered, so the limit is seen to hold for later
    // requests too.
    ASSERT_TRUE(
        client.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n01234567890"));
    const auto refused = client.read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    EXPECT_EQ(refused->body, "413 Request Entity Too Large");
    EXPECT_EQ(refused->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(refused->header("Connection"), "close");
    EXPECT_TRUE(client.waitClosed());
  }
  {
    RawClient client(running.port());
    // A chunked body announces no total, so the limit has to be applied as the data comes in: 8
    // bytes fit, 16 do not.
    ASSERT_TRUE(
        client.send("POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "8\r\n01234567\r\n8\r\n01234567\r\n0\r\n\r\n"));
    const auto refused = client.read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    EXPECT_TRUE(client.waitClosed());
  }
}

TEST(Server, EachRouteHasItsOwnBodyLimit) {
  ServerSettings settings = settingsWith(echo);
  settings.maxBodyBytes = 100;
  // The smaller of the two limits counts. POST /big gets 1000 from here but is held to the general
  // 100, while other requests get 10.
  settings.bodyLimit = [](std::string_view method, std::string_view path) -> std::size_t {
    return method == "POST" && path == "/big" ? 1000 : 10;
  };
  RunningServer running(std::move(settings));
  const auto post = [](std::string_view path, std::size_t size) {
    return std::string("POST ").append(path).append(" HTTP/1.1\r\nHost: h\r\nContent-Length: ") +
           std::to_string(size) + "\r\n\r\n" + std::string(size, 'x');
  };
  // The body in two chunks, the first of 10 bytes.
  const auto chunked = [](std::string_view path, std::size_t size) {
    // "a" is 10 in hexadecimal, the base of chunk sizes. The second size is written in decimal,
    // which reads the same for 1 to 9 alone, so size must lie between 11 and 19. At 10 the second
    // chunk would be the empty one that ends the body.
    return std::string("POST ").append(path).append(
               " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n") +
           "a\r\n" + std::string(10, 'x') + "\r\n" + std::to_string(size - 10) + "\r\n" +
           std::string(size - 10, 'x') + "\r\n0\r\n\r\n";
  };
  struct Case {
    std::string request;
    int status;
  };
  // Expected results on both sides of each limit. %62 is "b", so /%62ig counts as /big and may
  // send 100 bytes. /big/ is a different path and falls back to 10.
  const std::vector<Case> cases = {
      {post("/small", 10), 200},  {post("/small", 11), 413},  {chunked("/small", 11), 413},
      {post("/%62ig", 100), 200},  // the limit goes by the decoded path
      {post("/big", 101), 413},    // never above maxBodyBytes
      {post("/big/", 11), 413},   {chunked("/big", 11), 200},
  };
  for (const auto& c : cases) {
    // Each case gets its own connection, since a refusal ends the one it came on.
    RawClient client(running.port());
    ASSERT_TRUE(client.send(c.request));
    const auto reply = client.read();
    ASSERT_TRUE(reply) << c.request.substr(0, 40);
    EXPECT_EQ(reply->status, c.status) << c.request.substr(0, 40);
  }
  // Over the limit, a client that waits for 100 Continue is refused before
  // it sends its body.
  RawClient client(running.port());
  // The declared 11 bytes already exceed the 10 allowed for this path. If the server confirmed
  // first, the read below would return status 100 instead of 413.
  ASSERT_TRUE(client.send(
      "POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\nExpect: 100-continue\r\n\r\n"));
  const auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(reply->body, "413 Request Entity Too Large");
  EXPECT_TRUE(client.waitClosed());
}

// Idle connections must not use up the descriptors requests need: at the cap
// a new connection closes those idle the longest, never one with a request
// in progress.
TEST(Server, AtTheConnectionCapTheOldestIdleConnectionsClose) {
  Gate gate;
  ServerSettings settings = settingsWith([&gate](Response& response, Request& request) {
    if (request.path == "/wait") gate.arriveAndWait();
    response.body = "ok";
  });
  settings.maxConnections = 4;
  RunningServer running(std::move(settings));

  std::vector<std::unique_ptr<RawClient>> idle;
  // The pauses give the connections a clear order of age, so it is certain which one has to go
  // first.
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawClient>(running.port()));
    std::this_thread::sleep_for(20ms);  // each idle a little longer than the next
  }
  {
    // The fifth connection against a cap of 4. It is served, and room for it comes from the
    // longest idle one.
    RawClient fresh(running.port());
    ASSERT_TRUE(fresh.send(get("/now")));
    const auto reply = fresh.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "ok");
    EXPECT_TRUE(idle.front()->waitClosed());  // the oldest went
  }

  // Every connection busy: a new one is closed, the busy ones are answered.
  // (A connection counts as busy once its headers are in.)
  idle.clear();
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<RawClient>(running.port()));
    ASSERT_TRUE(busy.back()->send(get("/wait")));
    // Waiting for each handler to start before opening the next connection makes sure that the
    // earlier ones count as busy. One whose headers were still on the way could be taken for idle
    // and closed.
    ASSERT_TRUE(gate.waitForArrivals(i + 1));
  }
  RawClient refused(running.port());
  // The result is ignored, because the server may have closed the connection before or after these
  // bytes leave. What counts is that no response comes back.
  refused.send(get("/now"));
  EXPECT_FALSE(refused.read());
  // The busy handlers are released after the refusal has been seen, so all four places were taken
  // while it happened.
  gate.open();
  for (auto& client : busy) {
    const auto answered = client->read();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->body, "ok");
  }
}

// A burst of connections at the cap: each new one closes another idle
// connection, never one already closing, so the cap holds.
TEST(Server, ABurstAtTheConnectionCapClosesAsManyAsItOpens) {
  ServerSettings settings = settingsWith(echo);
  settings.maxConnections = 4;
  RunningServer running(std::move(settings));
  std::vector<std::unique_ptr<RawClient>> burst;
  // With 40 connections and a cap of 4, 36 have to close.
  for (int i = 0; i < 40; ++i) burst.push_back(std::make_unique<RawClient>(running.port()));
  // All but the newest few are closed: one per connection over the cap.
  int closed = 0;
  // Checks the 32 oldest, which leaves a margin of 4 below the expected 36. A connection that
  // stayed open would cost 20 s here and not be counted.
  for (int i = 0; i < 32; ++i) {
    if (burst[i]->waitClosed()) ++closed;
  }
  EXPECT_EQ(closed, 32);
  // The newest connection must still work after the burst, so making room did not close the one it
  // was made for.
  ASSERT_TRUE(burst.back()->send(get("/last")));
  const auto reply = burst.back()->read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST(Server, RefusesHeadersOverTheLimit) {
  ServerSettings settings = settingsWith(echo);
  // The 2000-byte value below passes this limit on its own, whatever the rest of the head adds.
  settings.maxHeaderBytes = 1024;
  RunningServer running(std::move(settings));
  RawClient client(running.port());
  ASSERT_TRUE(client.send(get("/x", "X-Big: " + std::string(2000, 'a') + "\r\n")));
  const auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 431);
  EXPECT_EQ(reply->body, "431 Request Header Fields Too Large");
  EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(client.waitClosed());
}

// Beast keeps a field's size in 16 bits and throws past it; the server must
// answer 431 instead of ending the process, wherever the field comes.
TEST(Server, RefusesAHeaderFieldTooLargeForTheParser) {
  RunningServer running(settingsWith(echo));
  // 70000 is more than 65535, the largest number that 16 bits hold.
  const std::string huge(70000, 'a');
  // The size limit is tried on a value, on a field name and on a trailer, which arrives after the
  // chunked body when the head has long been accepted. The 65534-byte value would fit in 16 bits
  // and is refused as well.
  const std::vector<std::string> requests = {
      get("/x", "X-Big: " + huge + "\r\n"),
      get("/x", "X-Big: " + std::string(65534, 'a') + "\r\n"),
      get("/x", "X-" + huge + ": 1\r\n"),
      "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\nX-Trailer: " +
          huge + "\r\n\r\n",
  };
  for (const auto& request : requests) {
    RawClient client(running.port());
    ASSERT_TRUE(client.send(request));
    const auto reply = client.read();
    ASSERT_TRUE(reply) << request.size();
    EXPECT_EQ(reply->status, 431);
    EXPECT_EQ(reply->body, "431 Request Header Fields Too Large");
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(client.waitClosed());
  }
  // The largest field the parser holds still reaches the handler.
  RawClient client(running.port());
  // The accepted side of the limit. X-Big is the last field sent, so the echoed text must end with
  // it, whole.
  ASSERT_TRUE(client.send(get("/x", "X-Big: " + std::string(kMaxFieldBytes, 'a') + "\r\n")));
  const auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->body.ends_with("|X-Big=" + std::string(kMaxFieldBytes, 'a')));
}

TEST(Server, AResponseHeaderTooLargeToSendBecomes500) {
  RunningServer running(settingsWith([](Response& response, Request& request) {
    if (request.path == "/big") response.headers.set("Location", std::string(70000, 'a'));
    response.body = "ok";
  }));
  RawClient client(running.port());
  // Both requests go out together, so the second answer shows that the connection outlives the
  // failed one and stays in step.
  ASSERT_TRUE(client.send(get("/big") + get("/small")));
  const auto refused = client.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(refused->body, "Internal Server Error\n");
  // The response is replaced as a whole: neither the handler's header nor its "ok" body gets out.
  EXPECT_FALSE(refused->header("Location").has_value());
  const auto next = client.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST(Server, MalformedRequestsGet400AndTheConnectionEnds) {
  // Counts handler calls, which happen on other threads, hence the atomic. It must still be 0 at
  // the end.
  std::atomic<int> handled = 0;
  RunningServer running(settingsWith([&handled](Response&, Request&) { ++handled; }));
  // In order: no valid request line, two unsupported versions, a broken percent escape, a target
  // without a leading slash, a star that GET may not use, a field without a colon and a length
  // that is not a number.
  for (const auto& request :
       {std::string("GARBAGE\r\n\r\n"), std::string("GET /x HTTP/9.9\r\nHost: h\r\n\r\n"),
        std::string("GET /x HTTP/2.0\r\nHost: h\r\n\r\n"),
        std::string("GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n"),
        std::string("GET relative HTTP/1.1\r\nHost: h\r\n\r\n"),
        std::string("GET * HTTP/1.1\r\nHost: h\r\n\r\n"),
        std::string("GET /x HTTP/1.1\r\nBad Header\r\n\r\n"),
        std::string("POST /x HTTP/1.1\r\nContent-Length: zz\r\n\r\n")}) {
    RawClient client(running.port());
    ASSERT_TRUE(client.send(request));
    const auto reply = client.read();
    ASSERT_TRUE(reply) << request;
    EXPECT_EQ(reply->status, 400) << request;
    EXPECT_EQ(reply->body, "400 Bad Request");
    EXPECT_TRUE(client.waitClosed()) << request;
  }
  EXPECT_EQ(handled, 0);
}

TEST(Server, OptionsStarAnswersWithoutTheHandler) {
  std::atomic<int> handled = 0;
  RunningServer running(settingsWith([&handled](Response&, Request&) { ++handled; }));
  RawClient client(running.port());
  // The star addresses the server as a whole and not a path, so there is nothing to hand to a
  // handler. With GET the same target is refused as malformed.
  ASSERT_TRUE(client.send("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n"));
  const auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Content-Length"), "0");
  EXPECT_EQ(handled, 0);
}

TEST(Server, ConnectionCloseAndHttp10EndTheConnection) {
  RunningServer running(settingsWith(echo));
  {
    RawClient client(running.port());
    // HTTP/1.1 would keep the connection, so the client has to ask for the close, and the answer
    // confirms it.
    ASSERT_TRUE(client.send(get("/x", "Connection: close\r\n")));
    const auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(client.waitClosed());
  }
  {
    RawClient client(running.port());
    // HTTP/1.0 works the other way round: without a request to keep the connection, it ends after
    // the answer.
    ASSERT_TRUE(client.send("GET /x HTTP/1.0\r\n\r\n"));
    const auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(client.waitClosed());
  }
  {
    RawClient client(running.port());
    ASSERT_TRUE(client.send("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    ASSERT_TRUE(client.read());
    // A second request on the same connection proves that it was really kept. The answer says
    // keep-alive because an HTTP/1.0 client cannot take that for granted.
    ASSERT_TRUE(client.send("GET /y HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    const auto second = client.read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->header("Connection"), "keep-alive");
  }
}

TEST(Server, ConfirmsExpectContinueBeforeTheBody) {
  RunningServer running(settingsWith(echo));
  RawClient client(running.port());
  // The body is held back on purpose. A server that waited for it before confirming would leave
  // both sides waiting.
  ASSERT_TRUE(client.send(
      "POST /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  const auto proceed = client.read();
  ASSERT_TRUE(proceed);
  EXPECT_EQ(proceed->status, 100);
  ASSERT_TRUE(client.send("abc"));
  const auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->body.find("|abc|"), std::string::npos);
}

// The header check decides before the body: a refusal is sent with no 100
// Continue and no byte of the body read, then the connection ends; a request
// it lets through gets its body, and what the check set, in the handler.
TEST(Server, TheHeaderCheckDecidesBeforeTheBody) {
  // Shows what the header check left in the request, next to the body that was read after it.
  ServerSettings settings = settingsWith([](Response& response, Request& request) {
    response.body =
        request.actor + "|" + request.credential + "|" + request.remoteAddress + "|" + request.body;
  });
  std::atomic<int> checks{0};
  // An empty result lets the request through; a Response is sent in place of the handler's. Fields
  // set on the request here are visible to the handler later.
  settings.headerCheck = [&](Request& request) -> std::optional<Response> {
    ++checks;
    if (request.path == "/boom") throw std::runtime_error("boom");
    if (request.headers.get("X-Key") == "good") {
      request.actor = "ops";
      request.credential = "c0ffee";
      return std::nullopt;
    }
    Response refusal;
    refusal.status = 401;
    refusal.body = "no";
    return refusal;
  };
  RunningServer running(std::move(settings));

  RawClient refused(running.port());
  // Announces a million bytes and sends none, so the refusal can rest on the headers alone. A 100
  // Continue would turn up in the first read as status 100.
  ASSERT_TRUE(refused.send(
      "POST /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 1000000\r\n\r\n"));
  const auto refusal = refused.read();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 401);
  EXPECT_EQ(refusal->body, "no");
  EXPECT_EQ(refusal->header("Connection"), "close");
  EXPECT_TRUE(refused.waitClosed());

  RawClient admitted(running.port());
  ASSERT_TRUE(
      admitted.send("POST /x HTTP/1.1\r\nHost: h\r\nX-Key: good\r\nContent-Length: 3\r\n\r\n"));
  // The body is sent separately from the headers, as the check has to let the request through
  // without it.
  ASSERT_TRUE(admitted.send("abc"));
  auto reply = admitted.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "ops|c0ffee|127.0.0.1|abc");
  // a request without a body is left to the handler
  ASSERT_TRUE(admitted.send(get("/y")));
  reply = admitted.read();
  ASSERT_TRUE(reply);
  // Actor and credential are empty again, so what the check set for the previous request on this
  // connection does not carry over.
  EXPECT_EQ(reply->body, "||127.0.0.1|");
  // The refused and the admitted POST make 2. The GET had no body and so did not pass through the
  // check.
  EXPECT_EQ(checks.load(), 2);

  RawClient throwing(running.port());
  // The 5 announced bytes are not sent. An exception in the check is answered with a 500 without
  // waiting for them.
  ASSERT_TRUE(throwing.send("POST /boom HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n"));
  const auto failed = throwing.read();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
}

TEST(Server, AThrowingHandlerGets500AndTheServerGoesOn) {
  RunningServer running(settingsWith([](Response& response, Request& request) {
    if (request.path == "/boom") throw std::runtime_error("boom");
    response.body = "fine";
  }));
  RawClient client(running.port());
  ASSERT_TRUE(client.send(get("/boom")));
  const auto failed = client.read();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "Internal Server Error\n");
  EXPECT_EQ(failed->header("Content-Type"), "text/plain; charset=utf-8");
  // Uses the same client again, so the exception cost neither the server nor the connection.
  ASSERT_TRUE(client.send(get("/ok")));
  const auto fine = client.read();
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->body, "fine");
}

TEST(Server, HandlerHeadersAreSentSafely) {
  RunningServer running(settingsWith([](Response& response, Request&) {
    response.status = 201;
    // A line break in a value would start a new header on the wire. The server replaces \r and \n
    // with a space each, which explains the two blanks in the expected "a  Injected: yes".
    response.headers.add("X-Split", "a\r\nInjected: yes");
    // A blank is not allowed in a field name, so this field is left out of the response.
    response.headers.add("Bad Name", "x");
    // The length is taken from the actual body: "made" has 4 bytes, and the 999 from the handler
    // is ignored. A client that believed 999 would wait for bytes that never come.
    response.headers.add("Content-Length", "999");
    response.headers.add("X-Multi", "1");
    response.headers.add("X-Multi", "2");
    response.body = "made";
  }));
  RawClient client(running.port());
  ASSERT_TRUE(client.send(get("/x")));
  const auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->header("X-Split"), "a  Injected: yes");
  EXPECT_FALSE(reply->header("Injected").has_value());
  EXPECT_FALSE(reply->header("Bad Name").has_value());
  EXPECT_EQ(reply->header("Content-Length"), "4");
  EXPECT_EQ(reply->body, "made");
  int multi = 0;
  // Counts the entries directly, because header() stops at the first match and would not show that
  // both were sent.
  for (const auto& [name, value] : reply->headers) multi += name == "X-Multi";
  EXPECT_EQ(multi, 2);
}

TEST(Server, ReadTimeoutCoversTheWholeRequestEvenWhenBytesTrickle) {
  ServerSettings settings = settingsWith(echo);
  settings.readTimeout = 1s;
  RunningServer running(std::move(settings));
  RawClient client(running.port());
  // The blank line that ends the head is never sent, so the request stays incomplete however many
  // fields follow.
  ASSERT_TRUE(client.send("GET /slow HTTP/1.1\r\n"));
  // One header line every 100 ms would go on for 20 s; the server must end it
  // long before, as the whole request had 1 s.
  bool cut = false;
  for (int i = 0; i < 200 && !cut; ++i) {
    std::this_thread::sleep_for(100ms);
    // A send can still succeed just after the server has closed, as the data first goes into the
    // local buffer. The loop therefore runs until a send fails.
    cut = !client.send("X-Trickle: " + std::to_string(i) + "\r\n");
  }
  EXPECT_TRUE(cut || client.waitClosed());
  // The connection ends without a response, not even an error status.
  EXPECT_FALSE(client.read());
}

TEST(Server, ReadTimeoutCoversTheBody) {
  ServerSettings settings = settingsWith(echo);
  settings.readTimeout = 1s;
  RunningServer running(std::move(settings));
  RawClient client(running.port());
  // Sends 3 of the 10 announced bytes. The headers are complete, so it is the missing body that
  // runs into the limit.
  ASSERT_TRUE(client.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_TRUE(client.waitClosed());
  EXPECT_EQ(client.received(), 0U);
}

TEST(Server, IdleKeptAliveConnectionsEnd) {
  ServerSettings settings = settingsWith(echo);
  // The two limits are far apart to show which one acts. If the 30 s read time applied to the idle
  // wait, the client would give up after its own 20 s and waitClosed() would return false.
  settings.idleTimeout = 1s;
  settings.readTimeout = 30s;
  RunningServer running(std::move(settings));
  RawClient client(running.port());
  ASSERT_TRUE(client.send(get("/x")));
  ASSERT_TRUE(client.read());
  EXPECT_TRUE(client.waitClosed());
}

TEST(Server, HandlerSlowerThanTheWriteTimeStillGetsItsWholeResponseOut) {
  // The write time runs from the handler's response, not from the request.
  ServerSettings settings = settingsWith([](Response& response, Request&) {
    // Two and a half times the write time, so counting from the request would leave nothing for
    // sending the answer.
    std::this_thread::sleep_for(2500ms);
    response.body = "late";
  });
  settings.writeTimeout = 1s;
  RunningServer running(std::move(settings));
  RawClient client(running.port());
  ASSERT_TRUE(client.send(get("/x")));
  const auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "late");
}

TEST(Server, ResponseNotTakenByTheClientIsAbandoned) {
  // 32 MiB, or 33554432 bytes, meant to be far more than the socket buffers take, so the write
  // stalls as long as the client does not read.
  constexpr size_t kBody = 32 << 20;
  ServerSettings settings =
      settingsWith([](Response& response, Request&) { response.body.assign(kBody, 'x'); });
  settings.writeTimeout = 1s;
  RunningServer running(std::move(settings));
  RawClient client(running.port());
  ASSERT_TRUE(client.send(get("/big")));
  // The client reads nothing for a while; the server gives up on the response.
  std::this_thread::sleep_for(3s);
  // Reads what was still in the buffers until the end shows up. The count must stay below the body
  // size, which proves that the response was cut off.
  EXPECT_TRUE(client.waitClosed());
  EXPECT_LT(client.received(), kBody);
}

TEST(Server, SlowHandlersDoNotDelayOthers) {
  Gate gate;
  RunningServer running(settingsWith([&gate](Response& response, Request& request) {
    if (request.path == "/slow") gate.arriveAndWait();
    response.body = request.path;
  }));
  // All 20 have to be inside the handler at the same moment, so a server with fewer handler
  // threads than that would fail the wait below.
  constexpr int kSlow = 20;
  auto slow = clientsThatSent(running.port(), get("/slow"), kSlow);
  // Every slow handler runs at the same time...
  ASSERT_TRUE(gate.waitForArrivals(kSlow));
  // ...and a fast request still gets its answer while they all wait.
  RawClient fast(running.port());
  ASSERT_TRUE(fast.send(get("/fast")));
  const auto reply = fast.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "/fast");
  gate.open();
  for (auto& client : slow) {
    const auto slowReply = client->read();
    ASSERT_TRUE(slowReply);
    EXPECT_EQ(slowReply->body, "/slow");
  }
}

// The quick handler answers on the I/O thread that read the request, while
// every handler thread is held; what it declines reaches the handler with what
// it set on the way (an admitted actor), and one that throws costs only its
// own request a 500.
TEST(Server, TheQuickHandlerAnswersWhileSlowHandlersWaitAndDeclinesTheRest) {
  Gate gate;
  // Guards both lists, which are filled from handler and I/O threads and read by the test at the
  // end.
  std::mutex mutex;
  std::vector<std::thread::id> handlerThreads;
  std::vector<std::thread::id> quickThreads;
  ServerSettings settings = settingsWith([&](Response& response, Request& request) {
    {
      // The lock ends with this block, before the wait on the gate. Held any longer, it would stop
      // the other handlers, and the quick handler as well, from recording their threads.
      std::lock_guard lock(mutex);
      handlerThreads.push_back(std::this_thread::get_id());
    }
    if (request.path == "/slow") gate.arriveAndWait();
    response.body = "handler " + request.path + " " + request.actor;
  });
  // Returning true means that the response is complete; false passes the same request on to the
  // regular handler, including changes made to it. Each request of this test comes through here
  // first, the slow ones too.
  settings.quickHandler = [&](Response& response, Request& request) {
    {
      std::lock_guard lock(mutex);
      quickThreads.push_back(std::this_thread::get_id());
    }
    if (request.path == "/throws") throw std::runtime_error("boom");
    if (request.path != "/quick") {
      request.actor = "ops";
      return false;
    }
    response.body = "quick";
    return true;
  };
  RunningServer running(std::move(settings));
  constexpr int kSlow = 20;
  auto slow = clientsThatSent(running.port(), get("/slow"), kSlow);
  // From here on 20 handlers are blocked, so the answers that follow have to come without them.
  ASSERT_TRUE(gate.waitForArrivals(kSlow));

  RawClient client(running.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.send(get("/quick")));
    const auto quick = client.read();
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->body, "quick");
  }
  ASSERT_TRUE(client.send(get("/throws")));
  const auto thrown = client.read();
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->status, 500);
  // Needs one more handler thread while 20 are held. The "ops" in its answer was set by the quick
  // handler before it declined.
  ASSERT_TRUE(client.send(get("/declined")));
  const auto declined = client.read();
  ASSERT_TRUE(declined);
  EXPECT_EQ(declined->body, "handler /declined ops");

  gate.open();
  for (auto& waiting : slow) {
    const auto reply = waiting->read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "handler /slow ops");
  }
  std::lock_guard lock(mutex);
  // The 20 slow requests and /declined make 21. Neither /quick nor /throws may have reached the
  // regular handler.
  EXPECT_EQ(handlerThreads.size(), static_cast<std::size_t>(kSlow + 1));
  // No thread may appear in both lists, so quick answers take nothing from the handler threads.
  for (const auto& quick : quickThreads) {
    EXPECT_EQ(std::count(handlerThreads.begin(), handlerThreads.end(), quick), 0)
        << "a quick answer ran on a handler thread";
  }
}

TEST(Server, ShutdownWaitsForRequestsInProgressAndClosesIdleConnections) {
  Gate gate;
  RunningServer running(settingsWith([&gate](Response& response, Request& request) {
    if (request.path == "/slow") gate.arriveAndWait();
    response.body = request.path;
  }));
  RawClient idle(running.port());
  // One completed exchange turns this connection into a kept-alive one that waits for its next
  // request.
  ASSERT_TRUE(idle.send(get("/quick")));
  ASSERT_TRUE(idle.read());
  RawClient busy(running.port());
  ASSERT_TRUE(busy.send(get("/slow")));
  ASSERT_TRUE(gate.waitForArrivals(1));

  // Shutdown blocks until the open request is done, so it runs on its own thread while the test
  // watches its effects.
  auto shutdown = std::async(std::launch::async, [&running] {
    return running.shutdown(std::chrono::steady_clock::now() + 30s);
  });
  // The kept-alive connection that waits for its next request is closed, and
  // nobody new gets in...
  EXPECT_TRUE(idle.waitClosed());
  // Each try opens a new connection, as the listener may take a moment to close.
  EXPECT_TRUE(eventually([&] { return !RawClient(running.port()).connected(); }));
  // ListenAndServe returns once the server stops accepting, ahead of the requests still in
  // progress. Shutdown is the call that waits for those.
  EXPECT_TRUE(eventually([&] { return running.finished(); }));
  // ...while the request in progress holds the shutdown up.
  EXPECT_EQ(shutdown.wait_for(200ms), std::future_status::timeout);
  gate.open();
  const auto reply = busy.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "/slow");
  // The last answer announces the end, so the client does not send another request on this
  // connection.
  EXPECT_EQ(reply->header("Connection"), "close");
  const auto status = shutdown.get();
  EXPECT_TRUE(status.ok()) << status.error().message();
  ASSERT_TRUE(running.result());
  EXPECT_TRUE(running.result()->ok());
}

TEST(Server, ShutdownFailsPastItsDeadline) {
  Gate gate;
  // Lives outside the inner block, like the gate, because the handler still uses both after the
  // server object is gone.
  std::atomic<bool> finished = false;
  {
    RunningServer running(settingsWith([&](Response&, Request&) {
      gate.arriveAndWait();
      finished = true;
    }));
    RawClient client(running.port());
    ASSERT_TRUE(client.send(get("/slow")));
    ASSERT_TRUE(gate.waitForArrivals(1));
    // The handler is held by the gate, so the 300 ms are certain to run out.
    const auto status = running.shutdown(std::chrono::steady_clock::now() + 300ms);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "context deadline exceeded");
    EXPECT_TRUE(eventually([&] { return running.finished(); }));
    // Missing the deadline is an error of Shutdown alone; serving itself ended normally.
    EXPECT_TRUE(running.result()->ok());
  }
  // The server is gone while its handler still runs; the handler ends in peace.
  gate.open();
  // Waits for the handler to finish before the gate and the flag that it refers to are destroyed.
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
}

TEST(Server, ShutdownBeforeServingMakesServingReturnAtOnce) {
  Server server(settingsWith(echo));
  // With nothing in progress this succeeds at once, and the server remembers it. If it did not,
  // the next call would block this thread for good.
  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 1s).ok());
  EXPECT_TRUE(server.ListenAndServe().ok());
}

TEST(Server, DestroyedWithoutShutdownStopsCleanly) {
  ServerSettings settings = settingsWith(echo);
  settings.address = "127.0.0.1:0";
  auto server = std::make_unique<Server>(std::move(settings));
  std::promise<bool> served;
  // The thread gets a plain pointer, so it does not read the unique_ptr while the test resets it.
  std::thread thread(
      [&served, raw = server.get()] { served.set_value(raw->ListenAndServe().ok()); });
  ASSERT_TRUE(eventually([&] { return server->localPort() != 0; }));
  RawClient client(server->localPort());
  ASSERT_TRUE(client.send(get("/x")));
  ASSERT_TRUE(client.read());
  // The destructor has to stop serving by itself. The client below must see the end of its
  // connection, and ListenAndServe must return a success or the join would hang.
  server.reset();  // the kept-alive connection is still open
  EXPECT_TRUE(client.waitClosed());
  thread.join();
  EXPECT_TRUE(served.get_future().get());
}

TEST(Server, ReportsAnAddressInUseLikeGo) {
  // A plain socket takes a port and keeps it, so the server's attempt to bind the same one is sure
  // to fail.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  // The socket was bound to port 0, so the port that the system chose has to be read back.
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));

  ServerSettings settings = settingsWith(echo);
  settings.address = "127.0.0.1:" + port;
  Server server(std::move(settings));
  // Can run on the test's own thread, because a failed bind returns at once instead of serving.
  const auto status = server.ListenAndServe();
  ::close(holder);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
}

TEST(Server, ReportsBadAddresses) {
  // Gives the error text for an address, or "ok" if serving ended without one. It relies on each
  // address being rejected, since a usable one would block here.
  const auto failure = [](std::string address) {
    ServerSettings settings = settingsWith(echo);
    settings.address = std::move(address);
    Server server(std::move(settings));
    const auto status = server.ListenAndServe();
    return status.ok() ? std::string("ok") : status.error().message();
  };
  EXPECT_EQ(failure("8080"), "listen tcp: address 8080: missing port in address");
  EXPECT_EQ(failure("a:b:1"), "listen tcp: address a:b:1: too many colons in address");
  EXPECT_EQ(failure("[::1"), "listen tcp: address [::1: missing ']' in address");
  EXPECT_EQ(failure("127.0.0.1:99999"), "listen tcp: address 127.0.0.1:99999: invalid port");
  EXPECT_EQ(failure("127.0.0.1:http"), "listen tcp: lookup tcp/http: unknown port");
  // The end of the message comes from the system's resolver and may vary, so just the start is
  // compared: rfind with position 0 returns 0 if the text begins with the prefix. Names under
  // .invalid are reserved and do not resolve.
  EXPECT_EQ(failure("nosuchhost.invalid:8080").rfind("listen tcp: lookup nosuchhost.invalid: ", 0),
            0U);
}

TEST(Server, ListensOnEveryInterfaceWithAnEmptyHost) {
  ServerSettings settings = settingsWith(echo);
  // The string itself is not empty, so RunningServer leaves it as it is. The client still connects
  // over loopback, which is one of the interfaces covered.
  settings.address = ":0";
  RunningServer running(std::move(settings));
  ASSERT_NE(running.port(), 0);
  RawClient client(running.port());
  ASSERT_TRUE(client.send(get("/x")));
  const auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST(Server, SocketsAreCloseOnExec) {
  RunningServer running(settingsWith(echo));
  RawClient client(running.port());
  ASSERT_TRUE(client.send(get("/x")));
  // Having the answer proves that the accepted connection exists and is still open, so the scan
  // below will find it.
  ASSERT_TRUE(client.read());
  // Every socket of this process: the listener, the accepted connection and
  // the client (opened close-on-exec above).
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // On Linux the link of a socket reads like "socket:[12345]". The error code is passed in
    // because a descriptor, such as that of the directory scan, may be gone by the time it is
    // looked at.
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || target.string().rfind("socket:", 0) != 0) continue;
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    // A descriptor closed since the link was read is skipped and not counted as a failure.
    if (flags < 0) continue;
    ++sockets;
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd << " " << target;
  }
  // At least 3, so the test cannot pass by finding no sockets at all.
  EXPECT_GE(sockets, 3);
}

TEST(Server, ServesTheRouterAsItsHandler) {
  // Shared with the handler below, which keeps the router alive as long as the server may call it.
  auto router = std::make_shared<Router>();
  router->handle("GET /api/health", [](Response& response, Request&) { response.body = "ok"; });
  RunningServer running(settingsWith(
      [router](Response& response, Request& request) { router->serve(response, request); }));
  RawClient client(running.port());
  // The doubled slash is cleaned up by a redirect that keeps the query, instead of being served
  // directly or answered with 404.
  ASSERT_TRUE(client.send(get("/api//health?x=1")));
  const auto moved = client.read();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 301);
  EXPECT_EQ(moved->header("Location"), "/api/health?x=1");
  // No HEAD route was registered; the GET route answers it, with the length of "ok" and no body.
  ASSERT_TRUE(client.send("HEAD /api/health HTTP/1.1\r\nHost: h\r\n\r\n"));
  const auto head = client.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "2");
  ASSERT_TRUE(client.send("DELETE /api/health HTTP/1.1\r\nHost: h\r\n\r\n"));
  const auto notAllowed = client.read();
  ASSERT_TRUE(notAllowed);
  EXPECT_EQ(notAllowed->status, 405);
  // The path is known but the method is not, so the answer is 405 and lists what is allowed, with
  // HEAD added by the GET route.
  EXPECT_EQ(notAllowed->header("Allow"), "GET, HEAD");
  EXPECT_EQ(notAllowed->header("X-Content-Type-Options"), "nosniff");
}

// Every answer is counted once, under the route that took the request: the
// handler's, a gate's refusal before the body, and the server's and the
// router's own answers under the unrouted entry.
TEST(Server, CountsEachAnswerUnderItsRoute) {
  // The router and the server share one registry, so answers that never get as far as the router
  // are counted next to the routed ones.
  auto registry = std::make_shared<metrics::Registry>();
  auto router = std::make_shared<Router>(registry);
  router->handle("GET /counted/{id}", [](Response& response, Request& request) {
    if (request.pathValue("id") == "missing") response.status = 404;
  });
  // The third argument is the gate that may refuse a request before its body is read. It goes by
  // the presence of X-Key, whatever the value.
  router->handle(
      "POST /counted/{id}", [](Response&, Request&) {},
      [](Request& request) -> std::optional<Response> {
        if (request.headers.get("X-Key")) return std::nullopt;
        Response refusal;
        refusal.status = 401;
        return refusal;
      });
  ServerSettings settings = settingsWith(
      [router](Response& response, Request& request) { router->serve(response, request); });
  // Connects the router's gates to the server. The 401 below is decided here, before the two body
  // bytes are handled.
  settings.headerCheck = [router](Request& request) { return router->answerBeforeBody(request); };
  settings.metrics = registry;
  RunningServer running(std::move(settings));

  // Each request with the status it must get. Two of them give 404 for different reasons: the
  // handler sets it for "missing", while /elsewhere matches no route.
  const std::vector<std::pair<std::string, int>> exchanges = {
      {get("/counted/1"), 200},
      {get("/counted/2"), 200},
      {get("/counted/missing"), 404},
      {get("/counted//3"), 301},
      {get("/elsewhere"), 404},
      {"POST /counted/4 HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab", 401},
      {"POST /counted/5 HTTP/1.1\r\nHost: h\r\nX-Key: k\r\nContent-Length: 2\r\n\r\nab", 200},
      {"GARBAGE\r\n\r\n", 400},
  };
  for (const auto& [request, status] : exchanges) {
    RawClient client(running.port());
    ASSERT_TRUE(client.send(request));
    const auto reply = client.read();
    ASSERT_TRUE(reply) << request;
    EXPECT_EQ(reply->status, status) << request;
  }
  // (counted before the write; the replies are in, so are the counts)
  using Counts = std::vector<std::pair<int, std::uint64_t>>;
  // Pairs of status and count. /counted/1 and /counted/2 make the two 200s, and the handler's own
  // 404 stays with its route.
  EXPECT_EQ(registry->route("GET /counted/{id}").answered(), (Counts{{200, 2}, {404, 1}}));
  EXPECT_EQ(registry->route("POST /counted/{id}").answered(), (Counts{{200, 1}, {401, 1}}));
  // The redirect of /counted//3, the malformed request and the unknown path: none of them was
  // taken by a route.
  EXPECT_EQ(registry->unrouted().answered(), (Counts{{301, 1}, {400, 1}, {404, 1}}));
  std::vector<std::string> labels;
  for (const auto* route : registry->routes()) labels.push_back(route->route());
  // Answers outside the routes are reported under the label "none", after the registered ones.
  EXPECT_EQ(labels, (std::vector<std::string>{"GET /counted/{id}", "POST /counted/{id}", "none"}));
  // one duration per answer
  EXPECT_EQ(registry->unrouted().durations().snapshot().count, 3U);
}

}  // namespace
}  // namespace quorvane::http
