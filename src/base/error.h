#pragma once
// Errors are values: a message plus an optional wrapped cause. A wrapping
// error's text is "outer: " + the cause's text, and identity (Is) is checked
// through the chain, never by comparing texts.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zv {

// Discarding one is a compile error: every failure is handled, passed on or
// explicitly ignored with a (void) cast that says so.
class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  static Error New(std::string msg) { return Error(std::make_shared<Impl>(Impl{std::move(msg), {}})); }
  // Text is prefix + ": " + cause text; Is() sees the cause.
  static Error Wrap(const std::string& prefix, const Error& cause) {
    if (!cause) return New(prefix);
    return Error(std::make_shared<Impl>(Impl{prefix + ": " + cause.Message(), cause.impl_}));
  }
  // A message built by the caller that still carries the cause for Is()
  // (the equivalent of a %w placed anywhere in a format).
  static Error WithCause(std::string msg, const Error& cause) {
    return Error(std::make_shared<Impl>(Impl{std::move(msg), cause.impl_}));
  }
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }

  bool ok() const { return impl_ == nullptr; }
  // True on failure: `if (Error e = f()) return e;`.
  explicit operator bool() const { return impl_ != nullptr; }
  const std::string& Message() const {
    static const std::string kEmpty;
    return impl_ ? impl_->msg : kEmpty;
  }
  Error Cause() const { return impl_ ? Error(impl_->cause) : Error(); }

  // True when target (compared by identity) is this error or in its chain.
  bool Is(const Error& target) const {
    if (!target.impl_) return !impl_;
    for (auto p = impl_; p; p = p->cause)
      if (p == target.impl_) return true;
    return false;
  }
  bool operator==(const Error& o) const { return impl_ == o.impl_; }

 private:
  struct Impl {
    std::string msg;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> p) : impl_(std::move(p)) {}
  std::shared_ptr<const Impl> impl_;
};

// Value or error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T v) : value_(std::move(v)) {}  // NOLINT(implicit)
  Result(Error e) : err_(std::move(e)) {}  // NOLINT(implicit)
  bool ok() const { return !err_; }
  const Error& error() const { return err_; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  T& operator*() { return *value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace zv

template <>
struct fmt::formatter<zv::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const zv::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Message()) : "<nil>", ctx);
  }
};
