#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "smtp/reply.hpp"

namespace quorvane::smtp {

using Duration = std::chrono::steady_clock::duration;

// How long one step of a conversation (connecting, the TLS handshake, sending
// a command, reading one reply) may take. Mail is sent inside an HTTP request,
// so a server that stops answering must not hold it forever; a minute is far
// beyond what any working server needs.
inline constexpr Duration kStepTimeout = std::chrono::seconds(60);

// One connection to a mail server: TCP, optionally upgraded to TLS, with
// reply reading. Every operation is bounded by the step time limit; the
// connection is closed when the Transport goes away, whatever happened.
class Transport {
 public:
  explicit Transport(Duration stepTimeout = kStepTimeout) : stepTimeout_(stepTimeout) {}
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  ~Transport() { close(); }

  // Resolves host (empty: the local host) and connects to the first of its
  // addresses that accepts, all within limit. Errors read "dial tcp host:port: reason".
  platform::Status connect(const std::string& host, const std::string& port, Duration limit);
  platform::Status connect(const std::string& host, const std::string& port) {
    return connect(host, port, stepTimeout_);
  }

  // The TLS handshake on the open connection: server name (SNI) and certificate
  // checked against host, TLS 1.2 at least, the system's trusted roots
  // (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply).
  // Afterwards every byte goes encrypted; bytes received in plain text before
  // are dropped so they cannot pass for answers sent under TLS.
  platform::Status startTls(const std::string& host);
  bool encrypted() const { return tlsStream_.has_value(); }

  platform::Status write(std::string_view bytes);
  platform::Result<Reply> readReply();

  void close();

 private:
  // Runs the started operation until it sets result or the limit passes; on
  // time-out, closes the connection so the operation ends, and reports timed_out.
  boost::system::error_code runUntilDone(std::optional<boost::system::error_code>& result,
                                         Duration limit);
  boost::system::error_code readSome(char* data, std::size_t size, std::size_t& received,
                                     Duration limit);

  Duration stepTimeout_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  std::optional<boost::asio::ssl::context> tlsContext_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tlsStream_;
  std::string received_;
  std::string dialAddress_;
};

}  // namespace quorvane::smtp
