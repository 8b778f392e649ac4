#pragma once

#include <string>
#include <string_view>

namespace quorvane::base {

// A key, password, token or other secret. Move-only and wiped on
// destruction; it has no stream or fmt output on purpose, so logging one
// does not compile. Read it with View() at the one place that needs it.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  explicit Secret(std::string_view value) : value_(value) {}
  Secret(Secret&& o) noexcept : value_(std::move(o.value_)) { o.Wipe(); }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      Wipe();
      value_ = std::move(o.value_);
      o.Wipe();
    }
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { Wipe(); }

  // An explicit copy, for the rare place that must keep two.
  Secret Clone() const { return Secret(value_); }
  std::string_view View() const { return value_; }
  bool Empty() const { return value_.empty(); }
  std::size_t Size() const { return value_.size(); }
  bool operator==(const Secret& o) const;

 private:
  void Wipe();
  std::string value_;
};

// Overwrites the bytes of s in a way the compiler does not drop.
void WipeBytes(void* p, std::size_t n);

}  // namespace quorvane::base
