#pragma once

#include <memory>
#include <string>

#include "metrics/registry.hpp"
#include "platform/result.hpp"

namespace quorvane::smtp {

// The mail settings handed to NewClient, copied from Authelia's notifier.
struct Config {
  std::string Address;
  std::string Username;
  std::string Password;
  std::string Sender;
  // The web address of Authelia's login portal named in the welcome mail;
  // empty: the mail names "your organization's Authelia login portal" without a link.
  std::string PortalURL;
};

// Sends welcome mails through the SMTP server Authelia uses. Never changed
// after NewClient, so any number of threads may send at once; each mail uses
// a connection of its own.
class Client {
 public:
  // Contacts the server once: TCP within 10 seconds, then the TLS or STARTTLS
  // check. Prints "✓ SMTP connection test passed: host:port" on success.
  platform::Status TestConnection() const;

  // Mails the welcome message to toEmail. The placeholder password is accepted
  // and goes nowhere.
  platform::Status SendWelcomeEmail(const std::string& toEmail, const std::string& username,
                                    const std::string& placeholderPassword) const;

  // Mails toEmail that an administrator reset the password, with the steps to
  // set one of their own through the portal (no password). Prints
  // "✓ Password reset email sent to ..." on success.
  platform::Status sendPasswordResetEmail(const std::string& toEmail,
                                          const std::string& username) const;

  // The HTML body of the welcome mail, the username filled in twice (HTML-escaped).
  std::string generateWelcomeEmail(const std::string& username,
                                   const std::string& placeholderPassword) const;

  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }
  bool tls() const { return tls_; }
  bool startTLS() const { return startTLS_; }

 private:
  friend platform::Result<Client> NewClient(const Config& cfg,
                                            std::shared_ptr<metrics::Registry> metrics);

  // Sends one mail text by the client's path (implicit TLS, STARTTLS or the
  // one-call delivery), with the errors the three paths give, and counts it
  // sent or failed.
  platform::Status deliver(const std::string& toEmail, const std::string& text) const;
  platform::Status deliverByPath(const std::string& toEmail, const std::string& text) const;

  std::string host_;
  std::string port_;
  std::string username_;
  std::string password_;
  std::string sender_;
  bool tls_ = false;
  bool startTLS_ = false;
  std::string portalUrl_;
  std::shared_ptr<metrics::Registry> metrics_;  // where mails are counted; none: nowhere
};

// Parses the address (scheme://host[:port]) and picks port and TLS mode by
// scheme; contacts nothing. Each mail sent or failed is counted in metrics,
// when given.
platform::Result<Client> NewClient(const Config& cfg,
                                   std::shared_ptr<metrics::Registry> metrics = nullptr);

}  // namespace quorvane::smtp
