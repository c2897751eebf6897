#include "http/forwarded_for.hpp"

#include <optional>

namespace quorvane::http {
namespace {

// One entry of the list: an address, "[v6]" or "[v6]:port", or "v4:port"
// as some proxies write it.
std::optional<platform::IpAddress> entryAddress(std::string_view entry) {
  entry = trimOptionalWhitespace(entry);
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return platform::parseIpAddress(entry.substr(1, close - 1));
  }
  if (auto address = platform::parseIpAddress(entry)) return address;
  const auto colon = entry.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view port = entry.substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  auto address = platform::parseIpAddress(entry.substr(0, colon));
  if (address && address->v6) return std::nullopt;
  return address;
}

}  // namespace

std::string clientAddress(std::string_view peer, const Headers& headers,
                          const std::vector<platform::IpRange>& trustedProxies) {
  if (trustedProxies.empty()) return std::string(peer);
  auto hop = platform::parseIpAddress(peer);
  if (!hop || !platform::anyContains(trustedProxies, *hop)) return std::string(peer);
  // From the right, entry by entry, without a list of them: a header of
  // commas must not cost more than its size.
  const auto fields = headers.getAll("X-Forwarded-For");
  for (auto field = fields.rbegin(); field != fields.rend(); ++field) {
    std::string_view rest = *field;
    while (true) {
      const auto comma = rest.rfind(',');
      const auto address =
          entryAddress(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      if (!address) return platform::ipText(*hop);
      hop = address;
      if (!platform::anyContains(trustedProxies, *hop)) return platform::ipText(*hop);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  return platform::ipText(*hop);
}

}  // namespace quorvane::http
