#pragma once

// For tests of command output: a stream kept in a temporary file.

#include <cstdio>
#include <string>

namespace quorvane::cli::testing {

// A FILE* to hand to the code under test; Text reads back everything written
// so far and leaves the stream at its end, so later writes append.
class Captured {
 public:
  Captured() : file_(std::tmpfile()) {}
  ~Captured() { std::fclose(file_); }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  std::FILE* File() const { return file_; }
  std::string Text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  std::FILE* file_;
};

}  // namespace quorvane::cli::testing
