// Errors as values, shared by both programs: each layer puts its own context in front of the cause.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace common {

// Why a step failed, as a message its caller can put its own context in front of.
struct failure {
  std::string message;
};

// The failure `cause`, with `context` in front of it: "context: cause".
inline failure because(std::string_view context, const failure& cause) {
  std::string message;
  message.reserve(context.size() + 2 + cause.message.size());
  message.append(context).append(": ").append(cause.message);
  return {std::move(message)};
}

// What a step that yields nothing gives back: nothing on success, else why it failed. It reads
// as result does, through ok() (and failed()); it has no conversion to bool, which would read
// either way.
class [[nodiscard]] status {
 public:
  status() = default;
  status(failure f) : failure_(std::move(f)) {}

  bool ok() const { return !failure_; }
  bool failed() const { return failure_.has_value(); }

  // Only on failure.
  const std::string& error() const { return failure_->message; }
  const failure& fault() const { return *failure_; }

 private:
  std::optional<failure> failure_;
};

// A value, or why there is none. `E` is `failure` or a richer record with a `message` member
// (the attestation's carries its class as well).
template <class T, class E = failure>
class [[nodiscard]] result {
 public:
  result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  result(E e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Only on failure.
  const std::string& error() const { return std::get<1>(v_).message; }
  const E& fault() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// The message of a failure, empty on success, for whoever reports either the same way.
inline std::string_view errorText(const status& s) {
  return s.ok() ? std::string_view() : std::string_view(s.error());
}
template <class T, class E>
std::string_view errorText(const result<T, E>& r) {
  return r ? std::string_view() : std::string_view(r.error());
}

}  // namespace common
