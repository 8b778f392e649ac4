#pragma once

// The routes both HTTP harnesses serve: each reads the request the way the
// server's pages do (query, cookies, URL-encoded and multipart forms,
// uploaded files, conditional and range requests) and checks the parsers'
// round trips on what came in.

#include <memory>
#include <string>

#include "base/clock.h"
#include "fuzz.h"
#include "httpd/content.h"
#include "httpd/cookie.h"
#include "httpd/form.h"
#include "httpd/headers.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "httpd/router.h"
#include "httpd/values.h"

namespace quorvane::fuzz {

inline void CheckRoundTrips(const httpd::Request& req) {
  const std::string& path = req.Path();
  const std::string clean = httpd::CleanPath(path);
  if (httpd::CleanPath(clean) != clean) Fail("CleanPath is not stable", path + " -> " + clean);
  auto path_back = httpd::PathUnescape(httpd::PathEscape(path));
  if (!path_back || *path_back != path) Fail("PathUnescape(PathEscape(p)) is not p", path);
  auto query_back = httpd::QueryUnescape(httpd::QueryEscape(req.RawQuery()));
  if (!query_back || *query_back != req.RawQuery()) Fail("QueryUnescape(QueryEscape(q)) is not q", req.RawQuery());
  if (auto values = httpd::ParseQuery(req.RawQuery())) {
    const std::string encoded = values->Encode();
    auto again = httpd::ParseQuery(encoded);
    if (!again || again->Encode() != encoded) Fail("an encoded query does not parse back", encoded);
  }
  for (const auto& [name, value] : req.Header()) {
    if (auto t = httpd::ParseHTTPDate(value)) {
      const std::string text = httpd::FormatHTTPDate(*t);
      auto back = httpd::ParseHTTPDate(text);
      if (!back || httpd::FormatHTTPDate(*back) != text) Fail("a formatted HTTP date does not parse back", text);
    }
    if (auto media = httpd::ParseMediaType(value); media && media->Type.empty()) {
      Fail("ParseMediaType accepted a value without a type", value);
    }
  }
}

inline void ReadForm(httpd::Request& req, httpd::Response& res) {
  auto parsed = req.ParseMultipartForm(4096);  // small, so uploads spill to files
  if (!parsed && !parsed.error().Is(httpd::ErrNotMultipart)) {
    res.WriteHeader(400);
    return;
  }
  std::string out;
  for (const auto& [key, values] : req.Form()) out += key + "=" + (values.empty() ? "" : values.front()) + "\n";
  if (const auto* form = req.Multipart()) {
    for (const auto& [key, files] : form->File) {
      for (const auto& f : files) {
        auto content = f.Read(1u << 20);
        if (content && content->size() != f.Size) Fail("an uploaded file's size is not its content's", f.Filename);
        out += key + ":" + f.Filename + "\n";
      }
    }
  }
  (void)req.File("file");
  res.Write(out);
}

inline std::shared_ptr<httpd::Router> HarnessRouter() {
  auto router = std::make_shared<httpd::Router>();
  auto inspect = [](httpd::Request& req, httpd::Response& res) {
    CheckRoundTrips(req);
    for (const auto& c : req.Cookies()) {
      if (c.Name.empty()) Fail("a parsed cookie has no name");
      res.Header().Add("Set-Cookie", httpd::FormatSetCookie({.Name = "echo", .Value = c.Value}));
    }
    (void)req.Cookie("session");
    for (const auto& [key, values] : req.Query()) res.Write(key + "\n");
    res.Write(req.PathValue("id"));
  };
  router->Handle("GET /{$}", inspect);
  router->Handle("GET /items/{id}", inspect);
  router->Handle("DELETE /items/{id}", inspect);
  router->Handle("/api/", inspect);
  router->Handle("POST /form", [](httpd::Request& req, httpd::Response& res) {
    CheckRoundTrips(req);
    ReadForm(req, res);
  });
  router->Handle("PUT /upload/{rest...}", [](httpd::Request& req, httpd::Response& res) {
    auto body = req.ReadBodyUpTo(64 * 1024);
    res.Write(body ? std::to_string(body->size()) : "too large");
  });
  router->Handle("GET /content/{name}", [](httpd::Request& req, httpd::Response& res) {
    CheckRoundTrips(req);
    res.Header().Set("ETag", "\"v1\"");
    static const base::Time kModified = base::Time{} + std::chrono::seconds(1772323200);
    httpd::ServeContent(req, res, req.PathValue("name"), kModified, "0123456789abcdefghijklmnopqrstuvwxyz");
  });
  router->Handle("GET /static/", httpd::EmbeddedFiles("httpdtest"));
  return router;
}

}  // namespace quorvane::fuzz
