#pragma once

// One request of a signed-in user to a test server's handler, for the
// administration routes' tests: the session's cookie, the chosen language
// and, for a POST, the form with the session's CSRF token.

#include <string>
#include <utility>
#include <vector>

#include "httpd/exchange_testing.h"
#include "httpd/handler.h"
#include "httpd/values.h"
#include "web/testing.h"

namespace quorvane::web::testing {

struct SessionRequest {
  std::string Method = "GET";
  std::string Target;
  std::vector<std::pair<std::string, std::string>> Fields;
  std::string Lang = "en";
  std::string Referer;
};

inline httpd::TestResult ServeAs(const httpd::Handler& handler, const std::string& cookie_name,
                                   const TestSession& session, SessionRequest q) {
  httpd::TestRequest req{.Method = std::move(q.Method), .Target = std::move(q.Target)};
  req.Header.Set("Host", "certs.example.test");
  req.Header.Set("Accept-Language", q.Lang);
  req.Header.Set("Cookie", cookie_name + "=" + session.Token);
  if (!q.Referer.empty()) req.Header.Set("Referer", q.Referer);
  if (req.Method == "POST") {
    httpd::Values v;
    v.Add("csrf_token", session.CSRF);
    for (const auto& [k, val] : q.Fields) v.Add(k, val);
    req.Body = v.Encode();
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  }
  return httpd::ServeForTest(handler, std::move(req));
}

}  // namespace quorvane::web::testing
