#pragma once

// The output of a command under test.

#include <unistd.h>

#include <cstdio>
#include <string>

namespace quorvane::agentcmd::testing {

// Output written to a temporary file, read back whole.
class Captured {
 public:
  Captured() : f_(std::tmpfile()) {}
  ~Captured() { std::fclose(f_); }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  std::FILE* File() const { return f_; }
  std::string Take() {
    std::fflush(f_);
    std::rewind(f_);
    std::string s;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f_)) s.append(buf, n);
    std::rewind(f_);
    (void)::ftruncate(fileno(f_), 0);
    return s;
  }

 private:
  std::FILE* f_;
};

}  // namespace quorvane::agentcmd::testing
