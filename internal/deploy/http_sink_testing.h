#pragma once

// An HTTP(S) endpoint for the tests of the HTTP targets: it records every
// request and answers as the path asks.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "httpd/pki_testing.h"
#include "httpd/router.h"
#include "httpd/server.h"

namespace quorvane::deploy::testing {

struct SeenRequest {
  std::string Method, Target, Body;
  std::vector<std::pair<std::string, std::string>> Header;
  // The first value of a field (any case), or empty text.
  std::string Get(std::string_view name) const;
};

// Paths: "/status/CODE?n=N" answers CODE with N bytes of "x" (default: the
// text "reply"); "/slow" never answers; "/endless" streams a body until the
// client goes; "/redirect/CODE?to=URL" redirects; anything else is 200 "ok".
class HTTPSink {
 public:
  // pki set: HTTPS with its server certificate A.
  explicit HTTPSink(const httpd::TestPKI* pki = nullptr);
  ~HTTPSink();

  int Port() const { return server_->Port(); }
  // "http(s)://127.0.0.1:PORT" + path; host "0.0.0.0" reaches it too but
  // is no loopback address, so proxy rules apply.
  std::string URL(std::string_view path, std::string_view host = "127.0.0.1") const;
  std::vector<SeenRequest> Seen() const;

 private:
  void Serve(httpd::Request& req, httpd::Response& res);

  bool tls_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  httpd::Router router_;
  httpd::Runtime runtime_{httpd::RuntimeOptions{.IOThreads = 1, .Workers = 4}};
  std::unique_ptr<httpd::Server> server_;
};

}  // namespace quorvane::deploy::testing
