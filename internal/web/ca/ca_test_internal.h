#pragma once

// The request the tests of the local CA pages send: a form post or a page
// read as the user of a session. Tests of web_ca only.

#include <string>
#include <utility>
#include <vector>

#include "httpd/exchange_testing.h"
#include "httpd/values.h"
#include "web/records_testing.h"

namespace quorvane::web::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Got {
  int Status = 0;
  std::string Location;
  std::string Body;
  httpd::Headers Header;
};

struct SendOptions {
  std::string Lang = "en";
  bool CSRF = true;
  // HX-Target "set-body": as the settings dialog loads its body.
  bool Dialog = false;
};

// method and path as s's user, with its cookie; a POST carries fields and
// (unless told otherwise) the CSRF token as a URL-encoded form.
inline Got SendAs(const httpd::Handler& handler, const std::string& cookie_name, const TestSession& s,
                  std::string method, std::string path, const Fields& fields = {}, const SendOptions& o = {}) {
  httpd::Values v;
  if (o.CSRF) v.Add("csrf_token", s.CSRF);
  for (const auto& [k, val] : fields) v.Add(k, val);
  httpd::TestRequest req{.Method = std::move(method), .Target = std::move(path)};
  if (req.Method == "POST") {
    req.Body = v.Encode();
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  }
  req.Header.Set("Host", "certs.example.test");
  req.Header.Set("Accept-Language", o.Lang);
  req.Header.Set("Cookie", cookie_name + "=" + s.Token);
  if (o.Dialog) req.Header.Set("HX-Target", "set-body");
  auto got = httpd::ServeForTest(handler, std::move(req));
  return {.Status = got.Status, .Location = std::string(got.Header.Get("Location")), .Body = got.Body, .Header = got.Header};
}

}  // namespace quorvane::web::testing
