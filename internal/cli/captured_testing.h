#pragma once

// For tests of command output: a stream kept in a temporary file.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/file.h"

namespace quorvane::cli::testing {

// A FILE* to hand to the code under test; Text reads back everything written
// so far and leaves the stream at its end, so later writes append; Take
// reads it and empties the stream. The file is in a folder of its own, not
// from std::tmpfile: on Windows that makes its files in the drive's root
// under names that processes running at once can both pick, and then
// gives no file at all.
class Captured {
 public:
  Captured() : dir_(MakeDir()), file_(std::fopen((dir_.Path() / "captured").string().c_str(), "w+b")) {
    if (file_ == nullptr) {
      std::perror("open the file that captures output");
      std::abort();
    }
  }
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
  std::string Take() {
    std::string out = Text();
    std::rewind(file_);
    (void)::ftruncate(fileno(file_), 0);
    return out;
  }

 private:
  static base::TempDir MakeDir() {
    auto dir = base::TempDir::Make("captured");
    if (!dir) {
      std::fprintf(stderr, "make the folder of captured output: %s\n", dir.error().Message().c_str());
      std::abort();
    }
    return std::move(*dir);
  }

  base::TempDir dir_;
  std::FILE* file_;
};

}  // namespace quorvane::cli::testing
