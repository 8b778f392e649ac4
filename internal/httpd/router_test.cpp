#include "httpd/router.h"

#include <gtest/gtest.h>

#include "httpd/exchange_testing.h"

namespace quorvane::httpd {
namespace {

// Each handler answers with its pattern and path values, so a row can tell
// which route took the request.
Handler Named(std::string name) {
  return [name](Request& req, Response& res) {
    std::string out = name;
    for (const char* key : {"id", "taskID", "code", "rest", "x"}) {
      if (!req.PathValue(key).empty()) out += " " + std::string(key) + "=" + std::string(req.PathValue(key));
    }
    res.Write(out);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    for (const char* p : {"GET /static/",
                          "GET /{$}",
                          "GET /certificates",
                          "POST /certificates",
                          "GET /certificates/new",
                          "GET /certificates/found",
                          "GET /certificates/import",
                          "GET /certificates/{id}",
                          "GET /certificates/{id}/edit",
                          "POST /certificates/{id}/edit",
                          "POST /certificates/{id}/tasks/{taskID}/delete",
                          "GET /api/info",
                          "/api/",
                          "POST /api/v1/agents/{id}/heartbeat",
                          "GET /files/{rest...}",
                          "DELETE /items/{id}",
                          "PUT /items/{id}",
                          "HEAD /items/{id}",
                          "GET /lang/{code}",
                          "GET /ca/new",
                          "GET /ca/{id}"}) {
      router_.Handle(p, Named(p));
    }
  }

  TestResult Do(std::string method, std::string target) {
    TestRequest req;
    req.Method = std::move(method);
    req.Target = std::move(target);
    return ServeForTest(router_.AsHandler(), std::move(req));
  }

  Router router_;
};

TEST_F(RouterTest, PicksMostSpecificPattern) {
  const struct {
    std::string_view name, method, target;
    int status;
    std::string_view body;
  } kCases[] = {
      {.name = "root is the dashboard", .method = "GET", .target = "/", .status = 200, .body = "GET /{$}"},
      {.name = "exact end does not cover deeper paths", .method = "GET", .target = "/nothing", .status = 404, .body = "404 page not found\n"},
      {.name = "literal beats wildcard: found", .method = "GET", .target = "/certificates/found", .status = 200, .body = "GET /certificates/found"},
      {.name = "literal beats wildcard: new", .method = "GET", .target = "/certificates/new", .status = 200, .body = "GET /certificates/new"},
      {.name = "literal beats wildcard: import", .method = "GET", .target = "/certificates/import", .status = 200, .body = "GET /certificates/import"},
      {.name = "wildcard takes the rest", .method = "GET", .target = "/certificates/42", .status = 200, .body = "GET /certificates/{id} id=42"},
      {.name = "ca literal", .method = "GET", .target = "/ca/new", .status = 200, .body = "GET /ca/new"},
      {.name = "ca wildcard", .method = "GET", .target = "/ca/7", .status = 200, .body = "GET /ca/{id} id=7"},
      {.name = "two wildcards", .method = "POST", .target = "/certificates/5/tasks/9/delete", .status = 200, .body = "POST /certificates/{id}/tasks/{taskID}/delete id=5 taskID=9"},
      {.name = "escaped slash stays in one segment", .method = "GET", .target = "/certificates/a%2Fb", .status = 200, .body = "GET /certificates/{id} id=a/b"},
      {.name = "wildcard does not match a trailing slash", .method = "GET", .target = "/certificates/5/", .status = 404, .body = "404 page not found\n"},
      {.name = "method pattern beats the api subtree", .method = "GET", .target = "/api/info", .status = 200, .body = "GET /api/info"},
      {.name = "api subtree takes other methods", .method = "PATCH", .target = "/api/v1/certificates", .status = 200, .body = "/api/"},
      {.name = "api subtree takes a heartbeat sent with GET", .method = "GET", .target = "/api/v1/agents/a1/heartbeat", .status = 200, .body = "/api/"},
      {.name = "heartbeat", .method = "POST", .target = "/api/v1/agents/a1/heartbeat", .status = 200, .body = "POST /api/v1/agents/{id}/heartbeat id=a1"},
      {.name = "unknown method on the api subtree", .method = "FROB", .target = "/api/x", .status = 200, .body = "/api/"},
      {.name = "rest wildcard", .method = "GET", .target = "/files/a/b/c.txt", .status = 200, .body = "GET /files/{rest...} rest=a/b/c.txt"},
      {.name = "rest wildcard may be empty", .method = "GET", .target = "/files/", .status = 200, .body = "GET /files/{rest...}"},
      {.name = "subtree", .method = "GET", .target = "/static/css/app.css", .status = 200, .body = "GET /static/"},
      {.name = "HEAD is served by GET", .method = "HEAD", .target = "/certificates", .status = 200, .body = ""},
      {.name = "HEAD pattern wins over GET-less", .method = "HEAD", .target = "/items/3", .status = 200, .body = ""},
      {.name = "path values are decoded", .method = "GET", .target = "/lang/d%65", .status = 200, .body = "GET /lang/{code} code=de"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Do(std::string(c.method), std::string(c.target));
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Body, c.body);
  }
}

TEST_F(RouterTest, AnswersMethodNotAllowedWithAllow) {
  const struct {
    std::string_view name, method, target, allow;
  } kCases[] = {
      {.name = "GET only", .method = "DELETE", .target = "/certificates/new", .allow = "GET, HEAD"},
      {.name = "GET and POST", .method = "PUT", .target = "/certificates", .allow = "GET, HEAD, POST"},
      {.name = "several methods", .method = "GET", .target = "/items/4", .allow = "DELETE, HEAD, PUT"},
      {.name = "unknown method", .method = "BREW", .target = "/certificates/5/edit", .allow = "GET, HEAD, POST"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Do(std::string(c.method), std::string(c.target));
    EXPECT_EQ(r.Status, 405);
    EXPECT_EQ(r.Header.Get("Allow"), c.allow);
    EXPECT_EQ(r.Body, "Method Not Allowed\n");
  }
}

TEST_F(RouterTest, UnmatchedPathsGoToTheNotFoundHandlerAndWrongMethodsStay405) {
  auto plain = Do("GET", "/nothing/here");
  EXPECT_EQ(plain.Status, 404);
  EXPECT_EQ(plain.Body, "404 page not found\n");

  router_.SetNotFound([](Request& req, Response& res) {
    res.WriteHeader(404);
    res.Write("none at " + std::string(req.Path()));
  });
  auto handled = Do("GET", "/nothing/here");
  EXPECT_EQ(handled.Status, 404);
  EXPECT_EQ(handled.Body, "none at /nothing/here");
  // A path some pattern takes with another method is still refused as such.
  auto wrong = Do("DELETE", "/certificates/new");
  EXPECT_EQ(wrong.Status, 405);
  EXPECT_EQ(wrong.Header.Get("Allow"), "GET, HEAD");
}

TEST_F(RouterTest, RedirectsToCleanPath) {
  const struct {
    std::string_view name, method, target, location;
  } kCases[] = {
      {.name = "repeated slashes", .method = "GET", .target = "//certificates", .location = "/certificates"},
      {.name = "dot segment", .method = "GET", .target = "/certificates/./new", .location = "/certificates/new"},
      {.name = "dot-dot keeps the query", .method = "GET", .target = "/ca/../certificates?q=1", .location = "/certificates?q=1"},
      {.name = "escaped dots are dots", .method = "GET", .target = "/static/%2e%2e/certificates", .location = "/certificates"},
      {.name = "above the root", .method = "GET", .target = "/../../x", .location = "/x"},
      {.name = "trailing slash is kept", .method = "GET", .target = "/static//css/", .location = "/static/css/"},
      {.name = "subtree root without slash", .method = "GET", .target = "/static", .location = "/static/"},
      {.name = "subtree root keeps query", .method = "GET", .target = "/files?x=1", .location = "/files/?x=1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Do(std::string(c.method), std::string(c.target));
    EXPECT_EQ(r.Status, 301);
    EXPECT_EQ(r.Header.Get("Location"), c.location);
  }
}

TEST(RouterRegisterTest, RefusesBadAndConflictingPatterns) {
  Router router;
  ASSERT_TRUE(router.Register("GET /a/{x}", [](Request&, Response&) {}));
  ASSERT_TRUE(router.Register("/b/", [](Request&, Response&) {}));
  const struct {
    std::string_view name, pattern;
  } kCases[] = {
      {.name = "no leading slash", .pattern = "GET a"},
      {.name = "partial wildcard", .pattern = "/c/x{y}"},
      {.name = "rest wildcard not last", .pattern = "/c/{r...}/d"},
      {.name = "dollar not last", .pattern = "/c/{$}/d"},
      {.name = "duplicate name", .pattern = "/c/{x}/{x}"},
      {.name = "bad name", .pattern = "/c/{1x}"},
      {.name = "same pattern twice", .pattern = "GET /a/{x}"},
      {.name = "same pattern other name", .pattern = "GET /a/{y}"},
      {.name = "overlap with neither more specific", .pattern = "/{y}/b"},
      {.name = "method more specific, path more general", .pattern = "GET /{z...}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(router.Register(c.pattern, [](Request&, Response&) {}));
  }
  EXPECT_TRUE(router.Register("GET /a/b", [](Request&, Response&) {}));
  EXPECT_TRUE(router.Register("POST /a/{x}", [](Request&, Response&) {}));
  EXPECT_TRUE(router.Register("/b/c/{$}", [](Request&, Response&) {}));
}

TEST(RouterRegisterTest, OrderOfRegistrationDoesNotMatter) {
  for (bool wildcard_first : {true, false}) {
    SCOPED_TRACE(wildcard_first ? "wildcard first" : "literal first");
    Router router;
    if (wildcard_first) router.Handle("GET /c/{id}", Named("wild"));
    router.Handle("GET /c/found", Named("literal"));
    if (!wildcard_first) router.Handle("GET /c/{id}", Named("wild"));
    TestRequest req;
    req.Target = "/c/found";
    EXPECT_EQ(ServeForTest(router.AsHandler(), req).Body, "literal");
  }
}

TEST(CleanPathTest, Table) {
  const struct {
    std::string_view in, out;
  } kCases[] = {
      {"", "/"}, {"/", "/"}, {"a", "/a"}, {"//", "/"}, {"/a//b", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"}, {"/..", "/"}, {"/a/.", "/a"}, {"/a/b/", "/a/b/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.out);
  }
}

TEST(StripPrefixTest, RemovesPrefixOrAnswersNotFound) {
  Handler h = StripPrefix("/static/", [](Request& req, Response& res) { res.Write(req.Path() + "|" + req.RawPath()); });
  TestRequest req;
  req.Target = "/static/css/a%20b.css";
  EXPECT_EQ(ServeForTest(h, req).Body, "css/a b.css|css/a%20b.css");
  req.Target = "/other";
  EXPECT_EQ(ServeForTest(h, req).Status, 404);
}

TEST(ChainTest, FirstMiddlewareRunsFirst) {
  auto mark = [](std::string tag) -> Middleware {
    return [tag](Handler next) -> Handler {
      return [tag, next](Request& req, Response& res) {
        res.Write(tag);
        next(req, res);
      };
    };
  };
  Handler h = Chain([](Request&, Response& res) { res.Write("h"); }, {mark("a"), mark("b")});
  EXPECT_EQ(ServeForTest(h, {}).Body, "abh");
}

}  // namespace
}  // namespace quorvane::httpd
