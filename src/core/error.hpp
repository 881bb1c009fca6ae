#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace caldrix {

// An error value: a text plus the error it wraps, so callers can both show a
// readable "outer: inner" message and test for a specific cause.
class Error {
 public:
  // A new error with no cause.
  static Error New(std::string text);
  // An error carrying a system error code; the text is the code's message.
  static Error FromCode(std::error_code code);
  static Error FromErrno(int errnum);
  // A new error whose text is "prefix: <cause text>" and whose cause is `cause`.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // A new error with its own text that still keeps `cause` retrievable.
  static Error WithCause(std::string text, const Error& cause);

  const std::string& Text() const;
  // The wrapped error, or nullptr at the end of the chain.
  const Error* Cause() const;
  // The system error code of this link (empty when none).
  std::error_code Code() const;

  // Identity of this link; sentinels are compared by it.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error::New(std::move(text))); }
inline std::unexpected<Error> FailWrap(std::string_view prefix, const Error& cause) {
  return Fail(Error::Wrap(prefix, cause));
}
inline Status Ok() { return {}; }

// True when any link of the chain carries `code`.
bool Is(const Error& err, std::error_code code);
// True when any link's code matches the portable condition `cond`.
bool Is(const Error& err, std::errc cond);
// True when any link of the chain is the sentinel `target` itself.
bool Is(const Error& err, const Error& target);

}  // namespace caldrix
