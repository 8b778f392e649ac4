#include "httpd/content.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "httpd/exchange_testing.h"

namespace quorvane::httpd {
namespace {

constexpr std::string_view kContent = "0123456789abcdefghij";  // 20 bytes

base::Time Modified() { return base::FromUnix(1767225600); }  // 2026-01-01 00:00:00 UTC

TestResult Get(std::string method, std::vector<std::pair<std::string, std::string>> header, std::string etag = "") {
  TestRequest req;
  req.Method = std::move(method);
  req.Target = "/ca/1.crl";
  for (auto& [k, v] : header) req.Header.Add(k, v);
  return ServeForTest(
      [etag](Request& r, Response& res) {
        if (!etag.empty()) res.Header().Set("ETag", etag);
        ServeContent(r, res, "1.crl", Modified(), kContent);
      },
      std::move(req));
}

TEST(ServeContentTest, ConditionalRequests) {
  const std::string at = "Thu, 01 Jan 2026 00:00:00 GMT";
  const std::string before = "Wed, 31 Dec 2025 23:59:59 GMT";
  const struct {
    std::string_view name, method;
    std::vector<std::pair<std::string, std::string>> header;
    std::string etag;
    int status;
    std::string_view body;
  } kCases[] = {
      {.name = "plain", .method = "GET", .header = {}, .status = 200, .body = kContent},
      {.name = "modified since: same second", .method = "GET", .header = {{"If-Modified-Since", at}}, .status = 304, .body = ""},
      {.name = "modified since: later", .method = "GET", .header = {{"If-Modified-Since", "Fri, 02 Jan 2026 00:00:00 GMT"}}, .status = 304, .body = ""},
      {.name = "modified since: earlier", .method = "GET", .header = {{"If-Modified-Since", before}}, .status = 200, .body = kContent},
      {.name = "modified since: HEAD", .method = "HEAD", .header = {{"If-Modified-Since", at}}, .status = 304, .body = ""},
      {.name = "modified since: unreadable date is ignored", .method = "GET", .header = {{"If-Modified-Since", "yesterday"}}, .status = 200, .body = kContent},
      {.name = "modified since: RFC 850 date", .method = "GET", .header = {{"If-Modified-Since", "Thursday, 01-Jan-26 00:00:00 GMT"}}, .status = 304, .body = ""},
      {.name = "modified since: POST ignores it", .method = "POST", .header = {{"If-Modified-Since", at}}, .status = 200, .body = kContent},
      {.name = "unmodified since: earlier fails", .method = "GET", .header = {{"If-Unmodified-Since", before}}, .status = 412, .body = ""},
      {.name = "unmodified since: same passes", .method = "GET", .header = {{"If-Unmodified-Since", at}}, .status = 200, .body = kContent},
      {.name = "none match: same tag", .method = "GET", .header = {{"If-None-Match", "\"v1\""}}, .etag = "\"v1\"", .status = 304, .body = ""},
      {.name = "none match: weak compare", .method = "GET", .header = {{"If-None-Match", "W/\"v1\""}}, .etag = "\"v1\"", .status = 304, .body = ""},
      {.name = "none match: other tag beats modified since", .method = "GET", .header = {{"If-None-Match", "\"v0\""}, {"If-Modified-Since", at}}, .etag = "\"v1\"", .status = 200, .body = kContent},
      {.name = "none match: POST", .method = "POST", .header = {{"If-None-Match", "*"}}, .etag = "\"v1\"", .status = 412, .body = ""},
      {.name = "match: other tag", .method = "GET", .header = {{"If-Match", "\"v0\""}}, .etag = "\"v1\"", .status = 412, .body = ""},
      {.name = "match: star", .method = "GET", .header = {{"If-Match", "*"}}, .etag = "\"v1\"", .status = 200, .body = kContent},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Get(std::string(c.method), c.header, c.etag);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Body, c.body);
    if (c.status == 304) {
      EXPECT_FALSE(r.Header.Has("Content-Type"));
    }
  }
}

TEST(ServeContentTest, Ranges) {
  const std::string at = "Thu, 01 Jan 2026 00:00:00 GMT";
  const struct {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> header;
    int status;
    std::string_view body, content_range;
  } kCases[] = {
      {.name = "first bytes", .header = {{"Range", "bytes=0-3"}}, .status = 206, .body = "0123", .content_range = "bytes 0-3/20"},
      {.name = "open end", .header = {{"Range", "bytes=15-"}}, .status = 206, .body = "fghij", .content_range = "bytes 15-19/20"},
      {.name = "suffix", .header = {{"Range", "bytes=-2"}}, .status = 206, .body = "ij", .content_range = "bytes 18-19/20"},
      {.name = "end past the size is cut", .header = {{"Range", "bytes=18-99"}}, .status = 206, .body = "ij", .content_range = "bytes 18-19/20"},
      {.name = "start past the size", .header = {{"Range", "bytes=20-"}}, .status = 416, .body = "invalid range: failed to overlap\n", .content_range = "bytes */20"},
      {.name = "malformed", .header = {{"Range", "bytes=abc"}}, .status = 416, .body = "invalid range\n", .content_range = ""},
      {.name = "other unit", .header = {{"Range", "pages=1-2"}}, .status = 416, .body = "invalid range\n", .content_range = ""},
      {.name = "reversed", .header = {{"Range", "bytes=5-2"}}, .status = 416, .body = "invalid range\n", .content_range = ""},
      {.name = "ranges larger than the content are ignored", .header = {{"Range", "bytes=0-19,0-19"}}, .status = 200, .body = kContent, .content_range = ""},
      {.name = "if-range with the modification time", .header = {{"Range", "bytes=0-1"}, {"If-Range", at}}, .status = 206, .body = "01", .content_range = "bytes 0-1/20"},
      {.name = "if-range with another time sends all", .header = {{"Range", "bytes=0-1"}, {"If-Range", "Fri, 02 Jan 2026 00:00:00 GMT"}}, .status = 200, .body = kContent, .content_range = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Get("GET", c.header);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Body, c.body);
    EXPECT_EQ(r.Header.Get("Content-Range"), c.content_range);
  }
}

TEST(ServeContentTest, SeveralRangesGoInMultipartByteranges) {
  auto r = Get("GET", {{"Range", "bytes=0-1,18-"}});
  ASSERT_EQ(r.Status, 206);
  std::string ctype(r.Header.Get("Content-Type"));
  ASSERT_TRUE(ctype.starts_with("multipart/byteranges; boundary=")) << ctype;
  std::string boundary = ctype.substr(ctype.find('=') + 1);
  EXPECT_EQ(r.Body, "\r\n--" + boundary + "\r\nContent-Type: application/pkix-crl\r\nContent-Range: bytes 0-1/20\r\n\r\n01" +
                        "\r\n--" + boundary + "\r\nContent-Type: application/pkix-crl\r\nContent-Range: bytes 18-19/20\r\n\r\nij" +
                        "\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(r.Header.Get("Content-Length"), std::to_string(r.Body.size()));
}

TEST(ServeContentTest, HeadHasHeadersWithoutBody) {
  auto r = Get("HEAD", {});
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "");
  EXPECT_EQ(r.Header.Get("Content-Length"), "20");
  EXPECT_EQ(r.Header.Get("Content-Type"), "application/pkix-crl");
  EXPECT_EQ(r.Header.Get("Last-Modified"), "Thu, 01 Jan 2026 00:00:00 GMT");
  EXPECT_EQ(r.Header.Get("Accept-Ranges"), "bytes");
}

TEST(ServeContentTest, KeepsContentTypeTheCallerSet) {
  auto r = ServeForTest(
      [](Request& req, Response& res) {
        res.Header().Set("Content-Type", "application/x-custom");
        ServeContent(req, res, "a.css", base::Time{}, "x");
      },
      {});
  EXPECT_EQ(r.Header.Get("Content-Type"), "application/x-custom");
  EXPECT_FALSE(r.Header.Has("Last-Modified"));
}

TEST(EmbeddedFilesTest, ServesByExtensionAndRefusesTheRest) {
  Handler h = StripPrefix("/static/", EmbeddedFiles("httpdtest/testdata"));
  const struct {
    std::string_view name, target;
    int status;
    std::string_view type, body;
  } kCases[] = {
      {.name = "text", .target = "/static/hello.txt", .status = 200, .type = "text/plain; charset=utf-8", .body = "hello from the embedded table\n"},
      {.name = "stylesheet", .target = "/static/site.css", .status = 200, .type = "text/css; charset=utf-8", .body = "body { color: black; }\n"},
      {.name = "missing", .target = "/static/nope.js", .status = 404, .type = "text/plain; charset=utf-8", .body = "404 page not found\n"},
      {.name = "folder itself", .target = "/static/", .status = 404, .type = "text/plain; charset=utf-8", .body = "404 page not found\n"},
      {.name = "no way out of the folder", .target = "/static/../testdata/hello.txt", .status = 404, .type = "text/plain; charset=utf-8", .body = "404 page not found\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestRequest req;
    req.Target = std::string(c.target);
    auto r = ServeForTest(h, req);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Header.Get("Content-Type"), c.type);
    EXPECT_EQ(r.Body, c.body);
    EXPECT_FALSE(r.Header.Has("Last-Modified"));
    EXPECT_FALSE(r.Header.Has("Cache-Control"));
  }
}

TEST(TypeByExtensionTest, Table) {
  const struct {
    std::string_view name, type;
  } kCases[] = {{"htmx.min.js", "text/javascript; charset=utf-8"}, {"logo.SVG", "image/svg+xml"},
                {"app.css", "text/css; charset=utf-8"}, {"x.woff2", "font/woff2"}, {"noext", ""}, {"dir.d/file", ""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TypeByExtension(c.name), c.type);
  }
}

}  // namespace
}  // namespace quorvane::httpd
