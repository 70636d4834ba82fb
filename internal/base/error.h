// Error values: a message, an optional identity (sentinel), a wrapped cause and
// joined siblings. Errors are cheap to copy (shared, immutable) and are returned,
// never thrown, across module boundaries.
//
//   static const Error ErrNotFound = Error::Sentinel("not found");
//   Error e = Wrap(ErrNotFound, "open database");   // "open database: not found"
//   e.Is(ErrNotFound)                                 // true through any depth
//   Join({a, b})                                      // "a\nb", Is(a) and Is(b)
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tavik {

// Typed error payloads (the "errors.As" case): derive from ErrorDetail and attach
// with Error::WithDetail; find with Error::As<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string message);
  // A sentinel: the same as the constructor; named for intent.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }
  // An error whose full text is `message` and which wraps `cause` (identity of
  // the cause stays testable). Use when the cause stands somewhere other than the
  // end of the text, e.g. "netsh: %w: %s".
  static Error Wrapped(std::string message, const Error& cause);
  // An error carrying a typed detail (found by As<T>()).
  static Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail);

  const std::string& Message() const;
  const char* what() const { return Message().c_str(); }

  // True when this error, anything it wraps or anything joined into it is
  // `target` (same identity).
  bool Is(const Error& target) const;
  // The first detail of type T along the chain, or nullptr.
  template <class T>
  const T* As() const {
    const T* found = nullptr;
    Walk([&](const Error& e) {
      if (!found && e.detail()) found = dynamic_cast<const T*>(e.detail());
      return found != nullptr;
    });
    return found;
  }

  // The directly wrapped cause, if any.
  const Error* Cause() const;
  // The joined errors (empty for an ordinary error).
  const std::vector<Error>& Joined() const;

  // Identity comparison (same object), not text comparison.
  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const ErrorDetail* detail() const;
  // Visits this error and all wrapped and joined errors, depth first, until the
  // visitor returns true. Returns whether it stopped early.
  template <class F>
  bool Walk(F&& visit) const;
  friend Error Join(std::vector<Error> errs);

  std::shared_ptr<const Node> node_;
};

// "context: cause", keeping the cause's identity.
Error Wrap(const Error& cause, std::string_view context);
// Joins errors into one: the texts one per line; each stays testable with Is.
// Joining one error returns it unchanged; `errs` must not be empty.
Error Join(std::vector<Error> errs);

// A value or an error: std::expected<T, Error> with its whole interface, which
// the compiler refuses to drop (a discarded Result fails the build). To drop
// one on purpose, say so and why:
//
//   file.Close().IgnoreError();  // read-only: nothing to lose
template <class T>
class [[nodiscard("handle the error, or call IgnoreError() and say why")]] Result
    : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base && b) : Base(std::move(b)) {}

  // Drops the result on purpose (a failure that does not matter here).
  void IgnoreError() const {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline Status Ok() { return {}; }

// Ok for no errors, else Fail(Join(errs)): the end of a validation.
Status JoinAll(std::vector<Error> errs);

// Builds an error from a fmt format string: Errorf("invalid port in {}", Quote(addr)).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <class F>
bool Error::Walk(F&& visit) const {
  if (visit(*this)) return true;
  if (const Error* c = Cause()) {
    if (c->Walk(visit)) return true;
  }
  for (const Error& j : Joined()) {
    if (j.Walk(visit)) return true;
  }
  return false;
}

}  // namespace tavik

// Early returns. Both work with Result<T> and Status.
//   TAVIK_TRY(status_expr);                 return the error if any
//   TAVIK_TRY_WRAP(status_expr, "ctx");     return Wrap(err, "ctx")
//   TAVIK_ASSIGN(auto v, result_expr);      declare v from the value or return the error
//   TAVIK_ASSIGN_WRAP(auto v, expr, "ctx")
#define TAVIK_CAT2(a, b) a##b
#define TAVIK_CAT(a, b) TAVIK_CAT2(a, b)
#define TAVIK_TRY(expr)                                                     \
  do {                                                                      \
    auto&& tavik_try_r = (expr);                                            \
    if (!tavik_try_r) return ::tavik::Fail(std::move(tavik_try_r).error()); \
  } while (0)
#define TAVIK_TRY_WRAP(expr, ctx)                                                    \
  do {                                                                               \
    auto&& tavik_try_r = (expr);                                                     \
    if (!tavik_try_r) return ::tavik::Fail(::tavik::Wrap(tavik_try_r.error(), ctx)); \
  } while (0)
#define TAVIK_ASSIGN_IMPL(tmp, decl, expr)                \
  auto tmp = (expr);                                      \
  if (!tmp) return ::tavik::Fail(std::move(tmp).error()); \
  decl = std::move(*tmp)
#define TAVIK_ASSIGN(decl, expr) TAVIK_ASSIGN_IMPL(TAVIK_CAT(tavik_assign_, __LINE__), decl, expr)
#define TAVIK_ASSIGN_WRAP_IMPL(tmp, decl, expr, ctx)               \
  auto tmp = (expr);                                               \
  if (!tmp) return ::tavik::Fail(::tavik::Wrap(tmp.error(), ctx)); \
  decl = std::move(*tmp)
#define TAVIK_ASSIGN_WRAP(decl, expr, ctx) \
  TAVIK_ASSIGN_WRAP_IMPL(TAVIK_CAT(tavik_assign_, __LINE__), decl, expr, ctx)

// Errors format as their message: fmt::format("Fehler: {}", err).
template <>
struct fmt::formatter<tavik::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tavik::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
