#pragma once

// Helpers for tests of handlers and of code that serves HTTP: a request
// served without a network.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httpd/handler.h"
#include "httpd/headers.h"

namespace quorvane::httpd {

struct TestRequest {
  std::string Method = "GET";
  std::string Target = "/";
  Headers Header;
  std::string Body;
  std::string RemoteAddr = "192.0.2.10:40000";
  bool TLS = false;
};

// One request served through a handler on the calling thread, with what the
// client would receive recorded: the status, the headers and the body
// (stream writes included; none for HEAD). Streams, deferred responses and
// their timers work as on a connection.
class TestExchange {
 public:
  explicit TestExchange(TestRequest request);
  ~TestExchange();
  TestExchange(const TestExchange&) = delete;
  TestExchange& operator=(const TestExchange&) = delete;

  void Serve(const Handler& handler);
  // Waits until the response is complete: at once for a buffered one, when
  // completed for a deferred one, when closed or ended for a stream.
  bool Wait(std::chrono::milliseconds timeout);
  bool Done() const;

  int Status() const;
  Headers Header() const;
  std::string Body() const;
  // The stream was ended as failed: a client would see its body cut off.
  bool StreamAborted() const;

  // While held, stream writes wait as if the client read nothing (they count
  // against StreamOptions::MaxPending); releasing sends them.
  void HoldStreamWrites(bool hold);
  // The client goes away: the request's context ends.
  void Disconnect();

  Request& Req() { return *request_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Request> request_;
  std::shared_ptr<Response> response_;
};

// Serves one buffered request and returns what was recorded.
struct TestResult {
  int Status = 0;
  Headers Header;
  std::string Body;
};
TestResult ServeForTest(const Handler& handler, TestRequest request);

}  // namespace quorvane::httpd
