#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <optional>

#include "platform/text.hpp"
#include "smtp/client.hpp"

namespace quorvane::smtp {
namespace {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Mode {
  std::string_view defaultPort;
  bool tls;
  bool startTLS;
};

Mode modeForScheme(std::string_view scheme) {
  if (scheme == "smtp") return {"25", false, false};
  if (scheme == "smtps") return {"465", true, false};
  // "submission", any other scheme and none: port 587 with STARTTLS.
  return {"587", false, true};
}

// A path after an authority must begin with "/" (RFC 3986, section 3.3), but
// Boost.URL 1.81 takes "smtp://host:abc" as port "" and path "abc"; such an
// address is refused like any other unparseable one.
std::optional<std::string> authorityProblem(const boost::urls::url_view& url) {
  const std::string_view path = url.encoded_path();
  if (!url.has_authority() || path.empty() || path.front() == '/') return std::nullopt;
  if (!url.has_port()) return "invalid authority";
  return platform::concat("invalid port ",
                          platform::quoted(platform::concat(":", url.port(), path)), " after host");
}

}  // namespace

platform::Result<Client> NewClient(const Config& cfg, std::shared_ptr<metrics::Registry> metrics) {
  if (cfg.Address.empty()) return platform::Error("SMTP address is required");

  const auto parsed = boost::urls::parse_uri_reference(cfg.Address);
  if (!parsed) {
    return platform::Error(platform::concat("invalid SMTP address format: parse ",
                                            platform::quoted(cfg.Address), ": ",
                                            parsed.error().message()));
  }
  const boost::urls::url_view& url = *parsed;
  if (const std::optional<std::string> problem = authorityProblem(url)) {
    return platform::Error(platform::concat("invalid SMTP address format: parse ",
                                            platform::quoted(cfg.Address), ": ", *problem));
  }
  const Mode mode = modeForScheme(lowerCase(url.scheme()));

  Client client;
  // host_address() leaves the brackets of an IPv6 literal off; without "//"
  // there is no authority and the host stays empty.
  if (url.has_authority()) client.host_ = url.host_address();
  client.port_ = url.has_port() && !url.port().empty() ? std::string(url.port())
                                                       : std::string(mode.defaultPort);
  client.username_ = cfg.Username;
  client.password_ = cfg.Password;
  client.sender_ = cfg.Sender;
  client.tls_ = mode.tls;
  client.startTLS_ = mode.startTLS;
  client.portalUrl_ = cfg.PortalURL;
  client.metrics_ = std::move(metrics);
  return client;
}

}  // namespace quorvane::smtp
