#include "api/bulk_request.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <cctype>
#include <optional>

#include "api/json_body.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace quorvane::api {
namespace {

namespace json = boost::json;
using platform::concat;
using platform::Error;
using platform::Result;

// A member name longer than this matches no field: only this much of a name
// is kept while it is read.
constexpr std::size_t kMaxFieldName = 16;

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const platform::Utf8Char c = platform::decodeUtf8(text, i);
    if (c.valid) {
      out.append(text.substr(i, c.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += c.length;
  }
  return out;
}

// Where a value of the document goes.
enum class Slot {
  request,      // the document itself: a BulkUserRequest
  users,        // the request's "users"
  user,         // an element of "users"
  username,     // a user's "username"
  displayName,  // a user's "display_name"
  email,        // a user's "email"
  groups,       // a user's "groups"
  group,        // an element of "groups"
  ignored,      // an unknown member, or anything inside a value of the wrong kind
};

// The JSON kind of a value, as the error texts name it.
enum class Kind { object, array, string, number, boolean, null };

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::object:
      return "object";
    case Kind::array:
      return "array";
    case Kind::string:
      return "string";
    case Kind::boolean:
      return "bool";
    case Kind::null:
      return "null";
    case Kind::number:
      break;
  }
  return "number";
}

// Builds the request from the parser's events as they come, so that memory
// follows what is kept, never the size of the document: at most maxUsers + 1
// users, maxGroups + 1 groups per user and maxText + 1 bytes of each text are
// kept (enough to tell that there were more), and nothing of unknown members. Every value is still
// checked for its kind, and a syntax error anywhere in the first value wins over a value of the
// wrong kind, as when the whole document is decoded first.
class RequestBuilder {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  RequestBuilder(std::size_t maxUsers, std::size_t maxGroups, std::size_t maxText)
      : maxUsers_(maxUsers), maxGroups_(maxGroups), maxText_(maxText) {}

  BulkUserRequest& request() { return request_; }
  const std::optional<Error>& kindError() const { return kindError_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    const Slot slot = nextSlot();
    if (slot == Slot::request) return open(Slot::request);
    if (slot == Slot::user) {
      beginUser();
      return open(Slot::user);
    }
    if (slot != Slot::ignored) refuse(slot, Kind::object);
    return open(Slot::ignored);
  }

  bool on_object_end(std::size_t, json::error_code&) { return close(); }

  bool on_array_begin(json::error_code&) {
    const Slot slot = nextSlot();
    if (slot == Slot::users) {
      request_.Users.clear();
      usersSeen_ = 0;
      return open(Slot::users);
    }
    if (slot == Slot::groups) {
      if (UserCreate* user = currentUser()) user->Groups.clear();
      return open(Slot::groups);
    }
    if (slot != Slot::ignored) refuse(slot, Kind::array);
    return open(Slot::ignored);
  }

  bool on_array_end(std::size_t, json::error_code&) { return close(); }

  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    appendKey(part);
    return true;
  }

  bool on_key(json::string_view part, std::size_t, json::error_code&) {
    appendKey(part);
    frames_.back().member = memberSlot(frames_.back().slot);
    key_.clear();
    keyTooLong_ = false;
    return true;
  }

  // A string may come in several parts; its first part decides where it goes.
  bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
    if (!inString_) beginString();
    if (stringTarget_ != nullptr || groupTarget_ != nullptr) keepPart(part);
    return true;
  }

  bool on_string(json::string_view part, std::size_t, json::error_code&) {
    if (!inString_) beginString();
    if (stringTarget_ != nullptr || groupTarget_ != nullptr) {
      keepPart(part);
      if (stringTarget_ != nullptr) *stringTarget_ = validUtf8(text_);
      if (groupTarget_ != nullptr) groupTarget_->add(validUtf8(text_));
      text_.clear();
    }
    inString_ = false;
    stringTarget_ = nullptr;
    groupTarget_ = nullptr;
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return scalar(Kind::number); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) {
    return scalar(Kind::number);
  }
  bool on_double(double, json::string_view, json::error_code&) { return scalar(Kind::number); }
  bool on_bool(bool, json::error_code&) { return scalar(Kind::boolean); }

  // null leaves a text as it is, empties a list, and is an empty user or group.
  bool on_null(json::error_code&) {
    switch (nextSlot()) {
      case Slot::users:
        request_.Users.clear();
        usersSeen_ = 0;
        break;
      case Slot::user:
        beginUser();
        break;
      case Slot::groups:
        if (UserCreate* user = currentUser()) user->Groups.clear();
        break;
      case Slot::group:
        if (GroupNames* groups = keptGroups()) groups->add("");
        break;
      default:
        break;
    }
    return true;
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  struct Frame {
    Slot slot;                    // what this object or array is
    Slot member = Slot::ignored;  // in an object: where the value after the last key goes
    bool keepsUser = false;       // a user object whose fields are kept
  };

  static bool isTextSlot(Slot slot) {
    return slot == Slot::username || slot == Slot::displayName || slot == Slot::email;
  }

  // Where the value about to come goes.
  Slot nextSlot() const {
    if (frames_.empty()) return Slot::request;
    const Frame& frame = frames_.back();
    switch (frame.slot) {
      case Slot::request:
      case Slot::user:
        return frame.member;
      case Slot::users:
        return Slot::user;
      case Slot::groups:
        return Slot::group;
      default:
        return Slot::ignored;
    }
  }

  Slot memberSlot(Slot object) const {
    if (keyTooLong_) return Slot::ignored;
    if (object == Slot::request) {
      return equalIgnoringCase(key_, "users") ? Slot::users : Slot::ignored;
    }
    if (object != Slot::user) return Slot::ignored;
    if (equalIgnoringCase(key_, "username")) return Slot::username;
    if (equalIgnoringCase(key_, "display_name")) return Slot::displayName;
    if (equalIgnoringCase(key_, "email")) return Slot::email;
    if (equalIgnoringCase(key_, "groups")) return Slot::groups;
    return Slot::ignored;
  }

  void appendKey(json::string_view part) {
    if (keyTooLong_) return;
    if (key_.size() + part.size() > kMaxFieldName) {
      keyTooLong_ = true;
      key_.clear();
      return;
    }
    key_.append(part.data(), part.size());
  }

  bool open(Slot slot) {
    Frame frame{slot};
    frame.keepsUser = slot == Slot::user && keepingUser_;
    frames_.push_back(frame);
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  // A new element of "users"; true when it is kept.
  bool beginUser() {
    ++usersSeen_;
    keepingUser_ = !kindError_ && usersSeen_ <= maxUsers_ + 1;
    if (keepingUser_) request_.Users.emplace_back();
    return true;
  }

  // The user whose fields are being read, when they are kept.
  UserCreate* currentUser() {
    for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
      if (frame->slot == Slot::user) {
        return frame->keepsUser && !kindError_ ? &request_.Users.back() : nullptr;
      }
    }
    return nullptr;
  }

  // A string begins: a string where none belongs fails the request; a kept
  // text gets its place (a group its entry).
  void beginString() {
    inString_ = true;
    const Slot slot = nextSlot();
    if (slot != Slot::ignored && slot != Slot::group && !isTextSlot(slot)) {
      refuse(slot, Kind::string);
      return;
    }
    UserCreate* user = currentUser();
    if (user == nullptr) return;
    switch (slot) {
      case Slot::username:
        stringTarget_ = &user->Username;
        break;
      case Slot::displayName:
        stringTarget_ = &user->DisplayName;
        break;
      case Slot::email:
        stringTarget_ = &user->Email;
        break;
      case Slot::group:
        groupTarget_ = keptGroups();
        break;
      default:
        break;
    }
  }

  // A kept text grows up to one byte past the limit, enough to refuse it.
  void keepPart(json::string_view part) {
    const std::size_t room = maxText_ + 1 - std::min(text_.size(), maxText_ + 1);
    text_.append(part.data(), std::min(part.size(), room));
  }

  // The groups of the current user while one more is kept; none otherwise.
  GroupNames* keptGroups() {
    UserCreate* user = currentUser();
    if (user == nullptr || user->Groups.size() > maxGroups_) return nullptr;
    return &user->Groups;
  }

  bool scalar(Kind kind) {
    const Slot slot = nextSlot();
    if (slot != Slot::ignored) refuse(slot, kind);
    return true;
  }

  // A value of the wrong kind: the request fails (the first such value
  // names the error), and nothing more is kept.
  void refuse(Slot slot, Kind kind) {
    if (kindError_) return;
    std::string_view field;
    std::string_view type;
    switch (slot) {
      case Slot::request:
        field = "(request)", type = "api.BulkUserRequest";
        break;
      case Slot::users:
        field = "users", type = "[]api.UserCreate";
        break;
      case Slot::user:
        field = "users", type = "api.UserCreate";
        break;
      case Slot::username:
        field = "users.username", type = "string";
        break;
      case Slot::displayName:
        field = "users.display_name", type = "string";
        break;
      case Slot::email:
        field = "users.email", type = "string";
        break;
      case Slot::groups:
        field = "users.groups", type = "[]string";
        break;
      case Slot::group:
        field = "users.groups", type = "string";
        break;
      case Slot::ignored:
        return;
    }
    kindError_ = Error(concat("json: cannot unmarshal ", kindName(kind), " into field ", field,
                              " of type ", type));
    request_.Users.clear();
    request_.Users.shrink_to_fit();
  }

  const std::size_t maxUsers_;
  const std::size_t maxGroups_;
  const std::size_t maxText_;
  BulkUserRequest request_;
  std::optional<Error> kindError_;
  std::vector<Frame> frames_;
  std::string key_;
  bool keyTooLong_ = false;
  std::string text_;
  bool inString_ = false;
  std::string* stringTarget_ = nullptr;
  GroupNames* groupTarget_ = nullptr;
  std::size_t usersSeen_ = 0;
  bool keepingUser_ = false;
};

}  // namespace

Result<BulkUserRequest> decodeBulkUserRequest(std::string_view body, std::size_t maxUsers,
                                              std::size_t maxGroups, std::size_t maxText) {
  if (isBlankBody(body)) return Error("EOF");
  json::parse_options options;
  options.max_depth = JsonBodyRules{}.maxDepth;
  options.allow_invalid_utf8 = true;
  json::basic_parser<RequestBuilder> parser(options, maxUsers, maxGroups, maxText);
  json::error_code failure;
  parser.write_some(true, body.data(), body.size(), failure);
  if (!failure && !parser.done()) {
    parser.write_some(false, nullptr, 0, failure);
    if (failure == json::error::incomplete || failure == json::error::extra_data) {
      return Error("unexpected EOF");
    }
  }
  if (failure) return Error(failure.message());
  if (const auto& refused = parser.handler().kindError()) return *refused;
  return std::move(parser.handler().request());
}

}  // namespace quorvane::api
