// Errors as values.
//
// An Error is an immutable, shared chain of messages. Fixed error values
// (ErrRoomNotFound and the like) are created once with Error::New and compared
// by identity with Is(); wrapping adds a lower-case prefix ("failed to load
// identity: ...") while keeping the cause reachable for Is().
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vlm {

class Error {
 public:
  // A new distinct error value with a fixed text.
  static Error New(std::string text);
  // "prefix: cause" keeping `cause` reachable through Is().
  static Error Wrap(std::string_view prefix, const Error& cause);

  const std::string& text() const { return node_->text; }
  // True when this error or any error it wraps is `target` (identity).
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(const Error& e) { return std::unexpected<Error>(e); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error::New(std::move(text))); }
inline std::unexpected<Error> Fail(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(prefix, cause));
}

// The text of a result's error, or "" for success (for logs and answers).
template <class T>
std::string ErrorText(const Result<T>& r) {
  return r ? std::string() : r.error().text();
}

}  // namespace vlm
