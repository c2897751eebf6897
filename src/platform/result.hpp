#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvane::platform {

// What kind of failure an error is, where the code that made it knows:
// the answer an HTTP route gives follows from it (http::statusOf). Unknown
// causes are internal.
enum class ErrorKind {
  internal,
  notFound,   // the thing asked for does not exist
  conflict,   // it clashes with what is stored (a taken name, a constraint)
  busy,       // the resource is locked by someone else; trying later may work
  invalid,    // the request itself is wrong
  forbidden,  // no administrator may do this through the API (only on the host)
};

// An error is its message and its kind: every layer that passes one on puts
// what it was doing in front, so the text reads "context: cause: root cause",
// and keeps the kind of the root cause.
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::internal)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }

 private:
  std::string message_;
  ErrorKind kind_;
};

inline Error wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return Error(std::move(text), cause.kind());
}

// A value or the error that prevented it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status success() { return {}; }

}  // namespace quorvane::platform
