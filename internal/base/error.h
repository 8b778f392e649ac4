#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane {

// A sentinel names an identity that callers test with Error::Is. Declare one
// per meaning as `inline constexpr Sentinel ErrNoRows{"no rows in result set"};`
// and compare by address, never by message text.
struct Sentinel {
  const char* Text;
};

// Opaque localisable part of an error; package i18n defines the concrete kind
// (catalogue key and arguments) and reads it back with dynamic_cast.
class LocalizedPart {
 public:
  virtual ~LocalizedPart() = default;
};

// A typed payload of one error node (an HTTP status, a mail server's reply).
// Callers find it anywhere up the chain with Error::Find<T>, never by text.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

// An error value. Its text is fixed at construction: a plain message, a
// context phrase ahead of its cause ("insert certificate: <cause>"), or the
// English rendering of a localisable error. Copies share the cause chain.
class Error {
 public:
  explicit Error(std::string message);
  // An error that is the sentinel itself: its text is the sentinel's text.
  explicit Error(const Sentinel& sentinel);

  // "context: cause".
  static Error Wrap(std::string_view context, Error cause);
  // A node whose own text already includes whatever it says of its cause
  // (the localisable errors of package i18n use this).
  static Error WithCause(std::string text, Error cause);

  // The whole text, cause included.
  const std::string& Message() const { return text_; }
  const char* what() const { return text_.c_str(); }

  // The wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }

  // Whether this error or any cause in its chain carries the sentinel.
  bool Is(const Sentinel& sentinel) const;

  // Marks this node with a sentinel (keeps text and cause).
  Error& Tag(const Sentinel& sentinel) &;
  Error&& Tag(const Sentinel& sentinel) &&;
  const Sentinel* OwnTag() const { return tag_; }

  // Attaches the localisable part to this node.
  Error& SetLocalized(std::shared_ptr<const LocalizedPart> part) &;
  Error&& SetLocalized(std::shared_ptr<const LocalizedPart> part) &&;
  const LocalizedPart* Localized() const { return localized_.get(); }

  // Attaches a typed detail to this node (keeps text and cause).
  Error& SetDetail(std::shared_ptr<const ErrorDetail> detail) &;
  Error&& SetDetail(std::shared_ptr<const ErrorDetail> detail) &&;
  const ErrorDetail* Detail() const { return detail_.get(); }

  // The first detail of type T on this node or any cause, or nullptr.
  template <class T>
  const T* Find() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (const auto* d = dynamic_cast<const T*>(e->detail_.get())) return d;
    }
    return nullptr;
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  const Sentinel* tag_ = nullptr;
  std::shared_ptr<const LocalizedPart> localized_;
  std::shared_ptr<const ErrorDetail> detail_;
};

// Wraps cause with a lower-case phrase naming the failed step.
inline Error Wrap(std::string_view context, Error cause) { return Error::Wrap(context, std::move(cause)); }

// Result<T> is std::expected<T, Error> that must not be ignored and that an
// Error converts to implicitly, so `return err;` works in any Result function.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Error& err) : Base(std::unexpect, err) {}  // NOLINT(google-explicit-constructor)
  Result(Error&& err) : Base(std::unexpect, std::move(err)) {}  // NOLINT(google-explicit-constructor)
  Result(Base b) : Base(std::move(b)) {}  // NOLINT(google-explicit-constructor)
};

template <>
class [[nodiscard]] Result<void> : public std::expected<void, Error> {
 public:
  using Base = std::expected<void, Error>;
  using Base::Base;
  Result() : Base() {}
  Result(const Error& err) : Base(std::unexpect, err) {}  // NOLINT(google-explicit-constructor)
  Result(Error&& err) : Base(std::unexpect, std::move(err)) {}  // NOLINT(google-explicit-constructor)
};

// Shorthand for a successful Result<void>.
inline Result<void> Ok() { return {}; }

[[noreturn]] void CheckFailed(const char* file, int line, const char* cond, const char* why);

}  // namespace quorvane

#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)

// Returns the error of a Result expression from the enclosing function.
#define QV_RETURN_IF_ERROR(expr)                              \
  do {                                                        \
    auto&& qv_result_ = (expr);                               \
    if (!qv_result_) return std::move(qv_result_).error();    \
  } while (0)

// Evaluates a Result expression; returns its error, or assigns its value to
// lhs (which may be a declaration such as `auto cert`).
#define QV_ASSIGN_OR_RETURN(lhs, expr) QV_ASSIGN_OR_RETURN_IMPL(QV_CONCAT(qv_aor_, __LINE__), lhs, expr)
#define QV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp) return std::move(tmp).error();       \
  lhs = std::move(tmp).value()

// An invariant that holds by construction; stays on in release builds.
// Never use it for anything that comes from outside the program.
#define QV_CHECK(cond, why) \
  ((cond) ? static_cast<void>(0) : ::quorvane::CheckFailed(__FILE__, __LINE__, #cond, why))
