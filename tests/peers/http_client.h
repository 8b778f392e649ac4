#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace quorvane::peers {

// A plain libcurl request for tests that talk to a peer's own API. Loopback
// only: it refuses any URL whose host is not 127.0.0.1, ::1 or localhost.
struct TestResponse {
  long Status = 0;
  std::string Body;
};

struct TestRequest {
  std::string Method = "GET";
  std::string URL;
  std::string Body;
  std::string ContentType;
  std::vector<std::string> Headers;  // more lines, "Name: value"
  std::string CAFile;  // verify HTTPS against this file; empty: verify off (test peers only)
  long TimeoutSeconds = 10;
};

Result<TestResponse> Fetch(const TestRequest& req);

}  // namespace quorvane::peers
