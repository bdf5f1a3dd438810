#pragma once
// Errors are values. An empty Error means success; otherwise it carries its
// text, the error it wraps (if any) and an optional detail record. Identity
// is the node itself: a sentinel is an Error made once, and Is() finds it
// anywhere along a wrapping chain.

#include <fmt/format.h>

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace bm {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A new error with this text and no cause.
  static Error New(std::string text);
  // A new error with this text that wraps cause: Is() and As() look through it.
  static Error Wrap(std::string text, const Error& cause);
  // A new error carrying a detail record that As<T>() returns.
  template <class T>
  static Error WithDetail(std::string text, T detail, const Error& cause = {}) {
    return Make(std::move(text), cause, std::any(std::move(detail)));
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  // The whole text, as printed with %v; empty for success.
  const std::string& text() const;
  // The wrapped error, or success.
  Error Unwrap() const;
  // True when target is this error or any error it wraps.
  bool Is(const Error& target) const;
  // The first detail of type T along the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (auto n = node_.get(); n; n = n->cause.get())
      if (auto p = std::any_cast<T>(&n->detail)) return p;
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::any detail;
  };
  static Error Make(std::string text, const Error& cause, std::any detail);
  std::shared_ptr<const Node> node_;
};

// Go's %w: the text is formatted as given (the cause's text where the format
// places it) and the cause's identity is kept.
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

// Go's %v: text only.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Sentinels of cancellation.
extern const Error Canceled;          // "context canceled"
extern const Error DeadlineExceeded;  // "context deadline exceeded"

}  // namespace bm

template <>
struct fmt::formatter<bm::Error> : fmt::formatter<std::string_view> {
  auto format(const bm::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
