/*
 * Parses a URL by the rules of Go's net/url and reports the first problem found. Both public
 * functions run parseRequestUri, which splits off the scheme, the query and the authority and
 * checks the parts in turn; the helpers return a reason, or none when the part passes.
 * profileUrlProblem passes the reason on, while isProfileUrl wants only a yes or no and adds the
 * stricter isPlainHost. ParsedUrl keeps a view into the caller's text, so that text must outlive
 * it.
 */
#include "users/profile_url.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace quorvane::users {
namespace {

using platform::concat;

// Which part of a URL a text is, as Go's net/url tells them apart.
enum class Part { path, userinfo, host, zone };

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  // Setting bit 0x20 lowers a letter, so 'A' and 'a' both give 10. The result has meaning only for
  // characters isHex accepts.
  return (c | 0x20) - 'a' + 10;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// net/url's shouldEscape for the host and zone parts: whether an ASCII byte
// may not stand there as itself.
bool notAllowedInHost(unsigned char c) {
  if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return false;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

// net/url's unescape as a check: every "%" starts two hex digits, and in a
// host or zone only bytes a host may hold stand for themselves.
std::optional<std::string> unescapeProblem(std::string_view s, Part part) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Two more bytes must follow the "%": for "%4" at the end, i + 2 equals the size and the
      // escape is refused before s[i + 2] is read.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return concat("invalid URL escape ", platform::quoted(s.substr(i, 3)));
      }
      const std::string_view escape = s.substr(i, 3);
      const int value = hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]);
      // A first digit below 8 means an ASCII byte. A host may escape only non-ASCII bytes and "%"
      // itself, so "%41" is refused while "%C3" and "%25" pass.
      if (part == Part::host && hexValue(s[i + 1]) < 8 && escape != "%25") {
        return concat("invalid URL escape ", platform::quoted(escape));
      }
      // A zone is the other way round: escapes of ASCII bytes a host may hold pass, as do "%25"
      // and a space, so "%41" is taken while "%2F" and "%C3" are refused.
      if (part == Part::zone && escape != "%25" && value != ' ' &&
          (value >= 0x80 || notAllowedInHost(static_cast<unsigned char>(value)))) {
        return concat("invalid URL escape ", platform::quoted(escape));
      }
      // Moves to the second hex digit; the loop's own increment then steps past it.
      i += 2;
      continue;
    }
    if ((part == Part::host || part == Part::zone) && c < 0x80 && notAllowedInHost(c)) {
      return concat("invalid character ", platform::quoted(s.substr(i, 1)), " in host name");
    }
  }
  return std::nullopt;
}

// Accepts a bare ":" and any number of digits; isPlainHost is the one that limits the length.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  return port[0] == ':' && std::all_of(port.begin() + 1, port.end(), isDigit);
}

bool isIpv6(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string address(text);
  in6_addr parsed{};
  return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// net/url's parseHost, and the IPv6 test newer Go adds for a bracketed host.
std::optional<std::string> hostProblem(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return concat("invalid port ", platform::quoted(colonPort), " after host");
    }
    // Drops both brackets: in "[::1]" close is 4, and substr(1, 3) gives "::1".
    std::string_view address = host.substr(1, close - 1);
    // The zone starts at its "%25" and is checked with it; inet_pton then sees only the address,
    // "fe80::1" for "[fe80::1%25en0]".
    if (const auto zone = address.find("%25"); zone != std::string_view::npos) {
      if (auto problem = unescapeProblem(address.substr(zone), Part::zone)) return problem;
      address = address.substr(0, zone);
    }
    if (!isIpv6(address)) return concat("invalid IPv6 host ", platform::quoted(address));
    return unescapeProblem(address, Part::host);
  }
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) {
      return concat("invalid port ", platform::quoted(host.substr(colon)), " after host");
    }
  }
  return unescapeProblem(host, Part::host);
}

bool validUserinfo(std::string_view userinfo) {
  return std::all_of(userinfo.begin(), userinfo.end(), [](char c) {
    return isAlpha(c) || isDigit(c) ||
           std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
  });
}

// net/url's parseAuthority.
std::optional<std::string> authorityProblem(std::string_view authority) {
  // The last "@" separates the host, so "a@b@c" has the host "c" and the userinfo "a@b". The host
  // is checked first, and its problem is the one reported when both parts are bad.
  const auto at = authority.rfind('@');
  if (auto problem =
          hostProblem(at == std::string_view::npos ? authority : authority.substr(at + 1)))
    return problem;
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return "net/url: invalid userinfo";
  return unescapeProblem(userinfo, Part::userinfo);
}

// The parts of a URL as url.ParseRequestURI splits an http(s) URL.
struct ParsedUrl {
  std::string scheme;  // lower case
  bool hasAuthority = false;
  std::string_view authority;
};

// net/url's getScheme: the scheme and what follows its ":", or no scheme.
std::optional<std::string> splitScheme(std::string_view text, std::string& scheme,
                                       std::string_view& rest) {
  rest = text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A text that starts with a digit, "+", "-" or "." has no scheme, which is not an error
      // here: rest stays the whole text.
      if (i == 0) return std::nullopt;
      continue;
    }
    if (c == ':') {
      if (i == 0) return "missing protocol scheme";
      scheme = lowerAscii(text.substr(0, i));
      rest = text.substr(i + 1);
    }
    // Reached after a scheme was stored, and also at any character no scheme may hold, such as the
    // "/" of "/a:b", where scheme stays empty.
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> parseRequestUri(std::string_view text, ParsedUrl& parsed) {
  const bool control = std::any_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  if (control) return "net/url: invalid control character in URL";
  if (text.empty()) return "empty url";
  std::string_view rest;
  if (auto problem = splitScheme(text, parsed.scheme, rest)) return problem;
  // Both branches leave rest without its query, so a bad escape there goes unnoticed: "/a?%zz" is
  // checked as "/a".
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    rest.remove_suffix(1);
  } else {
    rest = rest.substr(0, rest.find('?'));
  }
  if (!rest.starts_with('/')) {
    // "http:example" ends here without a problem and with hasAuthority false, which is why
    // isProfileUrl tests that flag.
    if (!parsed.scheme.empty()) return std::nullopt;  // opaque
    return "invalid URI for request";
  }
  // Without a scheme, a leading "//" is left as part of the path.
  if (!parsed.scheme.empty() && rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    parsed.hasAuthority = true;
    parsed.authority = rest.substr(0, slash);
    // With no slash the authority took everything, and the path to check is empty.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (auto problem = authorityProblem(parsed.authority)) return problem;
  }
  return unescapeProblem(rest, Part::path);
}

bool isHostLetter(char c) {
  // Non-ASCII bytes pass one at a time here; isPlainHost checks that together they form valid
  // UTF-8.
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The service's own demands on the host (userinfo taken off).
bool isPlainHost(std::string_view host) {
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    // The whole bracket content must be an address, so a host with a zone, which hostProblem
    // takes, is refused here.
    if (close == std::string_view::npos || !isIpv6(host.substr(1, close - 1))) return false;
    port = host.substr(close + 1);
  } else {
    // Splits at the first colon, where hostProblem used the last: "a:1:80" passes there but fails
    // here, as ":1:80" is no port.
    const auto colon = host.find(':');
    const std::string_view name = host.substr(0, colon);
    if (name.empty() || !std::all_of(name.begin(), name.end(), isHostLetter) ||
        !platform::isValidUtf8(name)) {
      return false;
    }
    if (colon != std::string_view::npos) port = host.substr(colon);
  }
  if (port.empty()) return true;
  // The size includes the colon, so one to five digits pass and a bare ":" does not. The number
  // itself is not compared with a limit: ":99999" passes.
  return port.size() >= 2 && port.size() <= 6 && validOptionalPort(port);
}

}  // namespace

std::optional<std::string> profileUrlProblem(std::string_view text) {
  ParsedUrl parsed;
  if (auto problem = parseRequestUri(text, parsed)) {
    return concat("parse ", platform::quoted(text), ": ", *problem);
  }
  // The scheme was lowered while parsing, so "HTTPS" passes. A plain path such as "/me" parses but
  // has an empty scheme and is refused here.
  if (parsed.scheme != "http" && parsed.scheme != "https") {
    return concat("invalid URL scheme '", parsed.scheme, "' for profile attribute");
  }
  return std::nullopt;
}

bool isProfileUrl(std::string_view text) {
  ParsedUrl parsed;
  // A returned reason makes the optional true, so any parse problem means no.
  if (parseRequestUri(text, parsed) || (parsed.scheme != "http" && parsed.scheme != "https")) {
    return false;
  }
  if (!parsed.hasAuthority) return false;
  const auto at = parsed.authority.rfind('@');
  return isPlainHost(at == std::string_view::npos ? parsed.authority
                                                  : parsed.authority.substr(at + 1));
}

}  // namespace quorvane::users
