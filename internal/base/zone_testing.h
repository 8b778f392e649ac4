#pragma once

// The local time zone of one test: the C library's zone is the process's,
// so a test that needs another sets it and gives the previous one back.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace quorvane::base::testing {

#ifdef _WIN32
// The Windows C library sets and clears variables through _putenv_s.
inline void setenv(const char* name, const char* value, int) { _putenv_s(name, value); }
inline void unsetenv(const char* name) { _putenv_s(name, ""); }
inline void tzset() { _tzset(); }
#endif

class ZoneForTest {
 public:
  explicit ZoneForTest(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneForTest() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ZoneForTest(const ZoneForTest&) = delete;
  ZoneForTest& operator=(const ZoneForTest&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace quorvane::base::testing
