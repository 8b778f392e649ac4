#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace quorvane::i18n {

// One argument of a catalogue text or a localisable error: a text, a
// number, a truth value, an error, or nothing ("<nil>").
class Arg {
 public:
  using Value = std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double, bool, Error>;

  Arg() = default;
  Arg(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  Arg(std::string s) : v_(std::move(s)) {}  // NOLINT(google-explicit-constructor)
  Arg(std::string_view s) : v_(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  Arg(const char* s) : v_(s ? Value(std::string(s)) : Value()) {}  // NOLINT(google-explicit-constructor)
  Arg(bool b) : v_(b) {}  // NOLINT(google-explicit-constructor)
  Arg(double d) : v_(d) {}  // NOLINT(google-explicit-constructor)
  Arg(float d) : v_(static_cast<double>(d)) {}  // NOLINT(google-explicit-constructor)
  Arg(Error e) : v_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Arg(I i) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<std::int64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }

  const Value& Get() const { return v_; }
  bool IsText() const { return std::holds_alternative<std::string>(v_); }
  bool IsError() const { return std::holds_alternative<Error>(v_); }
  bool IsNil() const { return std::holds_alternative<std::monostate>(v_); }
  const std::string* Text() const { return std::get_if<std::string>(&v_); }
  const Error* Err() const { return std::get_if<Error>(&v_); }

  // The default print form: a text as it is, numbers in decimal, errors by
  // their message, nothing as "<nil>".
  std::string String() const;

 private:
  Value v_;
};

using Args = std::vector<Arg>;

// Formats a catalogue text printf-style: %s %v %d %q %%, explicit indexes
// %[n]s, flags "-" and "0", widths. Mismatches never fail: a missing
// argument shows as %!s(MISSING), a surplus as %!(EXTRA ...), a bad index as
// %!s(BADINDEX), a wrong kind for %d as %!d(string=...).
std::string Sprintf(std::string_view format, std::span<const Arg> args);

}  // namespace quorvane::i18n
