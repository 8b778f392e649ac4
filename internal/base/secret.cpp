#include "base/secret.h"

#include <cstring>

namespace quorvane::base {

void WipeBytes(void* p, std::size_t n) {
  if (n == 0) return;
  std::memset(p, 0, n);
  // Keeps the memset from being removed as a dead store.
  asm volatile("" : : "r"(p) : "memory");
}

void Secret::Wipe() {
  WipeBytes(value_.data(), value_.capacity());
  value_.clear();
}

bool Secret::operator==(const Secret& o) const {
  if (value_.size() != o.value_.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < value_.size(); i++) {
    diff |= static_cast<unsigned char>(value_[i] ^ o.value_[i]);
  }
  return diff == 0;
}

}  // namespace quorvane::base
