#include "smtp/transport.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "platform/text.hpp"

namespace quorvane::smtp {
namespace {

using boost::asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Library messages start with a capital ("Connection refused"); ours read in
// lower case like the rest of an error chain.
std::string reasonText(const ErrorCode& ec) {
  if (ec == boost::asio::error::timed_out) return "i/o timeout";
  if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) {
    return "connection closed by the server";
  }
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

Duration remaining(Clock::time_point deadline) {
  const Duration left = deadline - Clock::now();
  return left > Duration::zero() ? left : Duration::zero();
}

bool isIpAddress(const std::string& host) {
  ErrorCode ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

ErrorCode Transport::runUntilDone(std::optional<ErrorCode>& result, Duration limit) {
  io_.restart();
  io_.run_for(limit);
  if (result) return *result;
  // Out of time: closing the socket makes the pending operation finish with
  // operation_aborted, which the drain below collects.
  ErrorCode ignored;
  socket_.close(ignored);
  io_.restart();
  io_.run();
  return boost::asio::error::timed_out;
}

platform::Status Transport::connect(const std::string& host, const std::string& port,
                                    Duration limit) {
  dialAddress_ = platform::concat(host, ":", port);
  const Clock::time_point deadline = Clock::now() + limit;

  tcp::resolver resolver(io_);
  tcp::resolver::results_type addresses;
  std::optional<ErrorCode> resolved;
  resolver.async_resolve(host, port, [&](const ErrorCode& ec, tcp::resolver::results_type found) {
    resolved = ec;
    addresses = std::move(found);
  });
  io_.restart();
  io_.run_for(remaining(deadline));
  if (!resolved) {
    // The system resolver cannot be interrupted; cancelling makes its answer,
    // whenever it comes, go unused.
    resolver.cancel();
    io_.restart();
    io_.run();
    resolved = boost::asio::error::timed_out;
  }
  if (*resolved) {
    return platform::Error(
        platform::concat("dial tcp: lookup ", host, ": ", reasonText(*resolved)));
  }

  std::optional<ErrorCode> connected;
  boost::asio::async_connect(socket_, addresses,
                             [&](const ErrorCode& ec, const tcp::endpoint&) { connected = ec; });
  if (const ErrorCode ec = runUntilDone(connected, remaining(deadline))) {
    return platform::Error(platform::concat("dial tcp ", dialAddress_, ": ", reasonText(ec)));
  }
  return platform::success();
}

platform::Status Transport::startTls(const std::string& host) {
  namespace ssl = boost::asio::ssl;
  // An empty name would make OpenSSL skip the host-name check altogether.
  if (host.empty()) return platform::Error("tls: no server name to verify the certificate against");

  ErrorCode ec;
  tlsContext_.emplace(ssl::context::tls_client);
  SSL_CTX* context = tlsContext_->native_handle();
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
    return platform::Error("tls: cannot require TLS 1.2");
  }
  tlsContext_->set_verify_mode(ssl::verify_peer, ec);
  if (!ec) tlsContext_->set_default_verify_paths(ec);
  if (ec) return platform::Error(platform::concat("tls: trusted roots: ", reasonText(ec)));

  tlsStream_.emplace(socket_, *tlsContext_);
  SSL* session = tlsStream_->native_handle();
  if (isIpAddress(host)) {
    // Server names in SNI are DNS names only (RFC 6066); an address is checked
    // against the certificate's IP entries.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), host.c_str()) != 1) {
      return platform::Error(platform::concat("tls: cannot verify a certificate for ", host));
    }
  } else if (SSL_set_tlsext_host_name(session, host.c_str()) != 1 ||
             SSL_set1_host(session, host.c_str()) != 1) {
    return platform::Error(platform::concat("tls: cannot verify a certificate for ", host));
  }

  // Plain-text bytes that arrived after the STARTTLS answer are no part of
  // the encrypted conversation (RFC 3207, section 4.2).
  received_.clear();

  std::optional<ErrorCode> done;
  tlsStream_->async_handshake(ssl::stream_base::client,
                              [&](const ErrorCode& result) { done = result; });
  ec = runUntilDone(done, stepTimeout_);
  if (!ec) return platform::success();

  const long verification = SSL_get_verify_result(session);
  if (verification != X509_V_OK) {
    return platform::Error(platform::concat("tls: certificate verify failed: ",
                                            X509_verify_cert_error_string(verification)));
  }
  return platform::Error(platform::concat("tls: handshake: ", reasonText(ec)));
}

platform::Status Transport::write(std::string_view bytes) {
  std::optional<ErrorCode> done;
  const auto onDone = [&](const ErrorCode& ec, std::size_t) { done = ec; };
  const auto buffer = boost::asio::buffer(bytes.data(), bytes.size());
  if (tlsStream_) {
    boost::asio::async_write(*tlsStream_, buffer, onDone);
  } else {
    boost::asio::async_write(socket_, buffer, onDone);
  }
  if (const ErrorCode ec = runUntilDone(done, stepTimeout_)) {
    return platform::Error(platform::concat("write tcp ", dialAddress_, ": ", reasonText(ec)));
  }
  return platform::success();
}

ErrorCode Transport::readSome(char* data, std::size_t size, std::size_t& received, Duration limit) {
  std::optional<ErrorCode> done;
  const auto onDone = [&](const ErrorCode& ec, std::size_t count) {
    done = ec;
    received = count;
  };
  const auto buffer = boost::asio::buffer(data, size);
  if (tlsStream_) {
    tlsStream_->async_read_some(buffer, onDone);
  } else {
    socket_.async_read_some(buffer, onDone);
  }
  return runUntilDone(done, limit);
}

platform::Result<Reply> Transport::readReply() {
  const Clock::time_point deadline = Clock::now() + stepTimeout_;
  // Parse only when a line end arrived or the open line outgrew its limit, so
  // a server sending a byte at a time costs no more than a few parses per line.
  bool worthParsing = received_.find('\n') != std::string::npos;
  char chunk[4096];
  while (true) {
    if (worthParsing) {
      ReplyParse parse = parseReply(received_);
      if (parse.state == ReplyParse::State::kComplete) {
        received_.erase(0, parse.used);
        return std::move(parse.reply);
      }
      if (parse.state == ReplyParse::State::kInvalid) {
        close();
        return platform::Error(parse.error);
      }
    }
    std::size_t count = 0;
    if (const ErrorCode ec = readSome(chunk, sizeof chunk, count, remaining(deadline))) {
      return platform::Error(platform::concat("read tcp ", dialAddress_, ": ", reasonText(ec)));
    }
    received_.append(chunk, count);
    const std::size_t lastLineEnd = received_.rfind('\n');
    const std::size_t openLine =
        lastLineEnd == std::string::npos ? received_.size() : received_.size() - lastLineEnd - 1;
    worthParsing = std::memchr(chunk, '\n', count) != nullptr || openLine > kMaxReplyLineBytes;
  }
}

void Transport::close() {
  ErrorCode ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace quorvane::smtp
