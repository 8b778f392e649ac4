#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace quorvane::web {

// curl run to its end: exit code and output ("-q -sS --noproxy * --max-time
// 10" go ahead of args).
base::CommandResult Curl(std::vector<std::string> args);

// A curl that keeps running (an event stream), its output read as it comes.
// The destructor ends it.
class CurlStream {
 public:
  explicit CurlStream(std::vector<std::string> args);
  ~CurlStream();
  CurlStream(const CurlStream&) = delete;
  CurlStream& operator=(const CurlStream&) = delete;

  // Reads until the output holds want, curl ends or timeout passes; gives
  // the whole output so far.
  std::string ReadUntil(std::string_view want, std::chrono::milliseconds timeout);
  // Waits until curl ends (reading its output); its exit code, or -1 when
  // it is still running after timeout.
  int Wait(std::chrono::milliseconds timeout);
  // Ends curl now: the client goes away.
  void Kill();
  const std::string& Output() const { return out_; }

 private:
  bool ReadSome(std::chrono::milliseconds timeout);
  int pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
  std::string out_;
};

}  // namespace quorvane::web
