/*
 * Implements the header list, the query and path lookups of a request, and the text helpers behind
 * them. Headers are a flat vector scanned from front to back with sameName, so repeated fields
 * keep their order. Query lookups run from queryValue through queryParams to percentDecode;
 * nothing is cached, so each call parses rawQuery again.
 */
#include "http/message.hpp"

#include <algorithm>
#include <cctype>

namespace quorvane::http {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  // The size check must come first, since this form of std::equal reads as many characters of b as
  // a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The view points into the stored field, so a later add, set or remove can leave it dangling.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& field : fields_) {
    if (sameName(field.name, name)) return field.value;
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::getAll(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& field : fields_) {
    if (sameName(field.name, name)) values.emplace_back(field.value);
  }
  return values;
}

void Headers::set(std::string_view name, std::string value) {
  // Removing first means the new field goes to the end of the list, not to the place of the old
  // one.
  remove(name);
  add(name, std::move(value));
}

void Headers::add(std::string_view name, std::string value) {
  fields_.push_back({std::string(name), std::move(value)});
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [name](const Field& field) { return sameName(field.name, name); });
}

std::string_view Request::pathValue(std::string_view name) const {
  const auto found = pathValues.find(name);
  return found == pathValues.end() ? std::string_view() : std::string_view(found->second);
}

std::optional<std::string> Request::queryValue(std::string_view name) const {
  // The list is a temporary of this call, so the value can be moved out. A pair without a readable
  // value is passed over: "a=%zz&a=1" gives "1" for a.
  for (auto& param : queryParams()) {
    if (param.name == name && param.value) return std::move(param.value);
  }
  return std::nullopt;
}

std::vector<QueryParam> Request::queryParams() const {
  std::vector<QueryParam> params;
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" splits the pair, so "a=b=c" has the value "b=c".
    const auto equals = pair.find('=');
    auto name = percentDecode(pair.substr(0, equals), true);
    if (!name) continue;
    std::optional<std::string> value;
    if (pair.find(';') == std::string_view::npos) {
      // A pair without "=" gets an empty value, not none, so a bare "a" still counts as present.
      value = percentDecode(
          equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), true);
    }
    params.push_back({std::move(*name), std::move(value)});
  }
  return params;
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" fails here, while "%41" passes and becomes 4 *
      // 16 + 1 = 65, "A".
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string_view statusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

std::string_view trimOptionalWhitespace(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  // Some character is not blank here, so the second search succeeds; for " ab " the length is 2 -
  // 1 + 1 = 2.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

void setNextPageLink(Response& response, std::string_view target) {
  std::string link = "<";
  link.append(target);
  link.append(">; rel=\"next\"");
  response.headers.set("Link", std::move(link));
}

}  // namespace quorvane::http
