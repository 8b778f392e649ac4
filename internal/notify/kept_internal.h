#pragma once

// Included by notify/*.cpp only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "base/mutex.h"

namespace quorvane::notify {

// Values by key as read at one store write count, so reads between writes
// need not go to the store again. Thread-safe; read runs without the lock.
template <class T>
class keptAtWrites {
 public:
  // The value kept for key at writes, else what read gives, which is kept
  // when it was read at the newest count seen (a count that moved on drops
  // everything kept before). Errors are not kept.
  template <class Read>
  Result<std::shared_ptr<const T>> Get(std::uint64_t writes, const std::string& key, Read read) {
    {
      base::MutexLock lock(mu_);
      if (writes == writes_) {
        if (auto it = values_.find(key); it != values_.end()) return it->second;
      }
    }
    QV_ASSIGN_OR_RETURN(std::shared_ptr<const T> value, read());
    base::MutexLock lock(mu_);
    if (writes < writes_) return value;
    if (writes > writes_ || values_.size() >= kKeptKeys) values_.clear();
    writes_ = writes;
    values_.insert_or_assign(key, value);
    return value;
  }

 private:
  // Keys are the program's own names; the bound only guards the map.
  static constexpr std::size_t kKeptKeys = 64;

  base::Mutex mu_;
  std::uint64_t writes_ QV_GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, std::shared_ptr<const T>> values_ QV_GUARDED_BY(mu_);
};

}  // namespace quorvane::notify
