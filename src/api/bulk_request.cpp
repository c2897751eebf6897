#include "api/bulk_request.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <cctype>
#include <optional>

#include "api/json_body.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "users/attribute_rules.hpp"

namespace quorvane::api {
namespace {

namespace json = boost::json;
using platform::concat;
using platform::Error;
using platform::Result;
using users::GroupNames;
using users::kMaxAttributeValues;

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
  attributes,   // a user's "attributes": captured whole (ValueCapture)
  expiresAt,    // a user's "expires_at"
  reuse,        // a user's "reuse": may re-use a username deleted lately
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

// Builds one JSON value from the parser's events, keeping at most a number
// of values (and of each text maxText + 1 bytes); past that it keeps nothing
// more, nothing of what it had, and tells that it overflowed. While open it
// takes every event of the value, however deep.
class ValueCapture {
 public:
  void begin(bool keep, std::size_t maxValues, std::size_t maxText) {
    *this = ValueCapture();
    active_ = true;
    keep_ = keep;
    maxValues_ = maxValues;
    maxText_ = maxText;
  }
  bool active() const { return active_; }
  bool overflowed() const { return overflowed_; }
  std::size_t values() const { return values_; }
  json::value take() {
    active_ = false;
    return std::move(root_);
  }

  void open(json::kind kind) {
    json::value* placed = place(kind == json::kind::object ? json::value(json::object_kind)
                                                           : json::value(json::array_kind));
    ++depth_;
    if (placed != nullptr) {
      stack_.push_back(placed);
    } else {
      ++dropped_;
    }
  }
  // true when the value is complete.
  bool close() {
    if (dropped_ > 0) {
      --dropped_;
    } else {
      stack_.pop_back();
    }
    return --depth_ == 0;
  }
  void keyPart(json::string_view part) { append(key_, part); }
  void textPart(json::string_view part) { append(text_, part); }
  // The text or scalar that the parts began; true when it is the whole value.
  bool text() {
    place(json::value(json::string(validUtf8(text_))));
    text_.clear();
    key_.clear();
    return depth_ == 0;
  }
  bool scalar(json::value value) {
    place(std::move(value));
    key_.clear();
    return depth_ == 0;
  }

 private:
  void append(std::string& to, json::string_view part) {
    const std::size_t room = maxText_ + 1 - std::min(to.size(), maxText_ + 1);
    to.append(part.data(), std::min(part.size(), room));
  }

  json::value* place(json::value value) {
    if (!keep_) return nullptr;
    if (++values_ > maxValues_) {
      // Past the bound: nothing of it is kept, so it is refused as a whole.
      keep_ = false;
      overflowed_ = true;
      dropped_ += stack_.size();
      stack_.clear();
      root_ = nullptr;
      return nullptr;
    }
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json::value& parent = *stack_.back();
    if (parent.is_object()) {
      json::value& member = parent.get_object()[validUtf8(key_)];
      key_.clear();
      member = std::move(value);
      return &member;
    }
    parent.get_array().push_back(std::move(value));
    return &parent.get_array().back();
  }

  json::value root_;
  std::vector<json::value*> stack_;  // the kept containers that are open
  std::size_t depth_ = 0;
  std::size_t dropped_ = 0;  // the open containers that are not kept
  std::string key_;
  std::string text_;
  std::size_t values_ = 0;
  std::size_t maxValues_ = 0;
  std::size_t maxText_ = 0;
  bool active_ = false;
  bool keep_ = false;
  bool overflowed_ = false;
};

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
    if (capturing(json::kind::object)) return true;
    const Slot slot = nextSlot();
    if (slot == Slot::request) return open(Slot::request);
    if (slot == Slot::user) {
      beginUser();
      return open(Slot::user);
    }
    if (slot != Slot::ignored) refuse(slot, Kind::object);
    return open(Slot::ignored);
  }

  bool on_object_end(std::size_t, json::error_code&) {
    if (capture_.active()) return closeCaptured();
    return close();
  }

  bool on_array_begin(json::error_code&) {
    if (capturing(json::kind::array)) return true;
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

  bool on_array_end(std::size_t, json::error_code&) {
    if (capture_.active()) return closeCaptured();
    return close();
  }

  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    if (capture_.active()) {
      capture_.keyPart(part);
      return true;
    }
    appendKey(part);
    return true;
  }

  bool on_key(json::string_view part, std::size_t, json::error_code&) {
    if (capture_.active()) {
      capture_.keyPart(part);
      return true;
    }
    appendKey(part);
    frames_.back().member = memberSlot(frames_.back().slot);
    key_.clear();
    keyTooLong_ = false;
    return true;
  }

  // A string may come in several parts; its first part decides where it goes.
  bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
    if (capturing(json::kind::string)) {
      capture_.textPart(part);
      return true;
    }
    if (!inString_) beginString();
    if (stringTarget_ != nullptr || groupTarget_ != nullptr) keepPart(part);
    return true;
  }

  bool on_string(json::string_view part, std::size_t, json::error_code&) {
    if (capturing(json::kind::string)) {
      capture_.textPart(part);
      if (capture_.text()) finishCapture();
      return true;
    }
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
  bool on_int64(std::int64_t value, json::string_view, json::error_code&) {
    if (capturing(json::kind::int64)) return captureScalar(value);
    return scalar(Kind::number);
  }
  bool on_uint64(std::uint64_t value, json::string_view, json::error_code&) {
    if (capturing(json::kind::uint64)) return captureScalar(value);
    return scalar(Kind::number);
  }
  bool on_double(double value, json::string_view, json::error_code&) {
    if (capturing(json::kind::double_)) return captureScalar(value);
    return scalar(Kind::number);
  }
  bool on_bool(bool value, json::error_code&) {
    if (capturing(json::kind::bool_)) return captureScalar(value);
    if (nextSlot() == Slot::reuse) {
      if (UserCreate* user = currentUser()) user->Reuse = value;
      return true;
    }
    return scalar(Kind::boolean);
  }

  // null leaves a text as it is, empties a list, and is an empty user or
  // group; attributes of null are none.
  bool on_null(json::error_code&) {
    if (capture_.active()) return captureScalar(nullptr);
    switch (nextSlot()) {
      case Slot::attributes:
        if (UserCreate* user = currentUser()) {
          user->Attributes.reset();
          user->AttributesTooLarge = false;
        }
        break;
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
      case Slot::expiresAt:
        if (UserCreate* user = currentUser()) user->ExpiresAt.reset();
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
    return slot == Slot::username || slot == Slot::displayName || slot == Slot::email ||
           slot == Slot::expiresAt;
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
    if (equalIgnoringCase(key_, "attributes")) return Slot::attributes;
    if (equalIgnoringCase(key_, "expires_at")) return Slot::expiresAt;
    if (equalIgnoringCase(key_, "reuse")) return Slot::reuse;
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
      case Slot::expiresAt:
        stringTarget_ = &user->ExpiresAt.emplace();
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

  // Whether the event belongs to a captured value: one already open, or one
  // that begins here at a user's "attributes" (kind is the event's: a
  // string's first part begins it too).
  bool capturing(json::kind kind) {
    if (capture_.active()) {
      if (kind == json::kind::object || kind == json::kind::array) capture_.open(kind);
      return true;
    }
    if (nextSlot() != Slot::attributes) return false;
    UserCreate* user = currentUser();
    const std::size_t left =
        kMaxAttributeValuesPerRequest - std::min(capturedValues_, kMaxAttributeValuesPerRequest);
    capture_.begin(user != nullptr, std::min(kMaxAttributeValues, left), maxText_);
    if (kind == json::kind::object || kind == json::kind::array) capture_.open(kind);
    return true;
  }

  bool captureScalar(json::value value) {
    if (capture_.scalar(std::move(value))) finishCapture();
    return true;
  }

  bool closeCaptured() {
    if (capture_.close()) finishCapture();
    return true;
  }

  // The captured value goes to its user, when the user is kept.
  void finishCapture() {
    capturedValues_ += std::min(capture_.values(), kMaxAttributeValues);
    const bool overflowed = capture_.overflowed();
    json::value value = capture_.take();
    UserCreate* user = currentUser();
    if (user == nullptr) return;
    user->AttributesTooLarge = overflowed;
    if (overflowed) {
      user->Attributes.reset();
    } else {
      user->Attributes = std::move(value);
    }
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
      case Slot::expiresAt:
        field = "users.expires_at", type = "string";
        break;
      case Slot::groups:
        field = "users.groups", type = "[]string";
        break;
      case Slot::group:
        field = "users.groups", type = "string";
        break;
      case Slot::reuse:
        field = "users.reuse", type = "bool";
        break;
      case Slot::attributes:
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
  ValueCapture capture_;
  std::size_t capturedValues_ = 0;  // of every user's attributes so far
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
