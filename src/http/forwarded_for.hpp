#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "platform/ip_address.hpp"

namespace quorvane::http {

// The address of the client a request comes from, as the failed-attempt
// limit counts it. Behind a reverse proxy every request comes from the
// proxy, so when `peer` (the connection's address) is one of the trusted
// proxies the client is taken from X-Forwarded-For, read from the right
// (each proxy appends the address it saw): the right-most address that is
// not itself a trusted proxy. An entry that is no address ends the walk at
// the last trusted hop, and when every entry is trusted the left-most one is
// the client. From any other peer the header is ignored, since anyone can
// write it. The address comes back in its canonical text.
std::string clientAddress(std::string_view peer, const Headers& headers,
                          const std::vector<platform::IpRange>& trustedProxies);

}  // namespace quorvane::http
