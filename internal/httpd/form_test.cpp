#include "httpd/form.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "httpd/exchange_testing.h"

namespace quorvane::httpd {
namespace {

constexpr std::string_view kBoundary = "XyZzy0123";

std::string Part(std::string_view disposition, std::string_view content, std::string_view extra = "") {
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: " + std::string(disposition) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(content) + "\r\n";
}

std::string End() { return "--" + std::string(kBoundary) + "--\r\n"; }

TestRequest MultipartRequest(std::string body) {
  TestRequest req;
  req.Method = "POST";
  req.Target = "/certificates/import?from=query";
  req.Header.Add("Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary));
  req.Body = std::move(body);
  return req;
}

TEST(MultipartTest, ReadsFieldsAndFiles) {
  std::string body = "preamble to ignore\r\n" + Part("form-data; name=\"csrf_token\"", "tok") +
                     Part("form-data; name=\"cert\"; filename=\"C:\\\\certs\\\\site.pem\"", "-----BEGIN-----\r\nline",
                          "Content-Type: application/x-pem-file\r\n") +
                     Part("form-data; name=\"empty\"; filename=\"\"", "") + Part("form-data", "nameless") + End();
  TestExchange ex(MultipartRequest(body));
  ASSERT_TRUE(ex.Req().ParseMultipartForm(1 << 20));
  EXPECT_EQ(ex.Req().PostFormValue("csrf_token"), "tok");
  EXPECT_EQ(ex.Req().FormValue("from"), "query");
  EXPECT_EQ(ex.Req().PostFormValue("from"), "");
  EXPECT_EQ(ex.Req().PostForm().Get("empty"), "");
  auto file = ex.Req().File("cert");
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ((*file)->Filename, "site.pem");
  EXPECT_EQ((*file)->Header.Get("Content-Type"), "application/x-pem-file");
  EXPECT_EQ((*file)->Size, 21u);
  EXPECT_TRUE((*file)->InMemory());
  EXPECT_EQ(*(*file)->Read(), "-----BEGIN-----\r\nline");
  EXPECT_FALSE(ex.Req().File("missing"));
}

TEST(MultipartTest, SpillsLargeFilesToOwnerOnlyTempFiles) {
  std::string big(200000, 'x');
  big[100] = '\r';  // a lone CR inside the content is content
  std::string body = Part("form-data; name=\"a\"; filename=\"a.bin\"", big) +
                     Part("form-data; name=\"b\"; filename=\"b.bin\"", "small") + End();
  std::filesystem::path temp;
  {
    TestExchange ex(MultipartRequest(body));
    ASSERT_TRUE(ex.Req().ParseMultipartForm(1000));
    auto a = ex.Req().File("a");
    ASSERT_TRUE(a);
    EXPECT_FALSE((*a)->InMemory());
    temp = (*a)->TempPath();
#ifndef _WIN32  // on Windows the file's access rules, base's file tests read those
    struct stat st{};
    ASSERT_EQ(::stat(temp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    EXPECT_EQ(*(*a)->Read(), big);
    auto b = ex.Req().File("b");
    ASSERT_TRUE(b);
    EXPECT_TRUE((*b)->InMemory());
  }
  EXPECT_FALSE(std::filesystem::exists(temp)) << "the request removes its temporary files";
}

TEST(MultipartTest, RefusesBrokenBodies) {
  const struct {
    std::string_view name;
    std::string body;
  } kCases[] = {
      {.name = "truncated in a part", .body = Part("form-data; name=\"a\"", "value").substr(0, 60)},
      {.name = "no closing boundary", .body = Part("form-data; name=\"a\"", "value")},
      {.name = "no boundary at all", .body = "just text"},
      {.name = "empty body", .body = ""},
      {.name = "header never ends", .body = "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data"},
      {.name = "garbage after boundary", .body = "--" + std::string(kBoundary) + "junk\r\n"},
      {.name = "header line without colon", .body = "--" + std::string(kBoundary) + "\r\nnot a header\r\n\r\nx\r\n" + End()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestExchange ex(MultipartRequest(c.body));
    EXPECT_FALSE(ex.Req().ParseMultipartForm(1 << 20));
  }
}

TEST(MultipartTest, LimitsTextFieldsToTheBudget) {
  std::string body = Part("form-data; name=\"a\"", std::string(3000, 'v')) + End();
  std::size_t budget = 100;  // fields may use the budget plus 10 MiB
  TestExchange ok(MultipartRequest(body));
  EXPECT_TRUE(ok.Req().ParseMultipartForm(budget));
  std::string many;
  for (int i = 0; i < 1001; i++) many += Part("form-data; name=\"f\"", "1");
  TestExchange refused(MultipartRequest(many + End()));
  EXPECT_FALSE(refused.Req().ParseMultipartForm(budget));
}

TEST(MultipartTest, NotMultipart) {
  TestRequest req;
  req.Method = "POST";
  req.Header.Add("Content-Type", "application/x-www-form-urlencoded");
  req.Body = "a=1";
  TestExchange ex(std::move(req));
  auto r = ex.Req().ParseMultipartForm(1 << 20);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotMultipart));
}

TEST(URLEncodedFormTest, BodyFieldsComeBeforeQueryFields) {
  TestRequest req;
  req.Method = "POST";
  req.Target = "/x?a=query&q=1";
  req.Header.Add("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  req.Body = "a=body&csrf_token=t%2Bk";
  TestExchange ex(std::move(req));
  ASSERT_TRUE(ex.Req().ParseForm());
  EXPECT_EQ(ex.Req().Form().All("a"), (std::vector<std::string>{"body", "query"}));
  EXPECT_EQ(ex.Req().PostFormValue("csrf_token"), "t+k");
  EXPECT_EQ(ex.Req().PostFormValue("q"), "");
  EXPECT_EQ(ex.Req().FormValue("q"), "1");
}

TEST(URLEncodedFormTest, GetBodyIsNotAForm) {
  TestRequest req;
  req.Method = "GET";
  req.Header.Add("Content-Type", "application/x-www-form-urlencoded");
  req.Body = "csrf_token=t";
  TestExchange ex(std::move(req));
  ASSERT_TRUE(ex.Req().ParseForm());
  EXPECT_EQ(ex.Req().FormValue("csrf_token"), "");
}

TEST(URLEncodedFormTest, BodyOverTheLimitFails) {
  TestRequest req;
  req.Method = "POST";
  req.Header.Add("Content-Type", "application/x-www-form-urlencoded");
  req.Body = "csrf_token=" + std::string(100, 'a');
  TestExchange ex(std::move(req));
  ex.Req().LimitBody(50);
  auto r = ex.Req().ParseForm();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrBodyTooLarge));
  EXPECT_NE(r.error().Message().find("50"), std::string::npos) << "the error names the limit";
  EXPECT_TRUE(ex.Req().BodyTooLarge());
}

TEST(LimitBodyTest, EveryByteUpToTheLimitReads) {
  const struct {
    std::string_view name;
    std::size_t size, limit;
    bool ok;
  } kCases[] = {
      {.name = "below", .size = 99, .limit = 100, .ok = true},
      {.name = "at the limit", .size = 100, .limit = 100, .ok = true},
      {.name = "one past", .size = 101, .limit = 100, .ok = false},
      {.name = "zero limit, empty body", .size = 0, .limit = 0, .ok = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestRequest req;
    req.Method = "POST";
    req.Body = std::string(c.size, 'b');
    TestExchange ex(std::move(req));
    ex.Req().LimitBody(c.limit);
    auto body = ex.Req().ReadAllBody();
    EXPECT_EQ(body.has_value(), c.ok);
    if (body) {
      EXPECT_EQ(body->size(), c.size);
    }
  }
}

TEST(ParseMediaTypeTest, Table) {
  const struct {
    std::string_view in;
    bool ok;
    std::string_view type, param, value;
  } kCases[] = {
      {"multipart/form-data; boundary=abc", true, "multipart/form-data", "boundary", "abc"},
      {"Text/HTML; Charset=\"utf-8\"", true, "text/html", "charset", "utf-8"},
      {"form-data; name=\"a\\\"b\"; filename=\"x.pem\"", true, "form-data", "name", "a\"b"},
      {"form-data; name=\"unterminated", false, "", "", ""},
      {"form-data; name", false, "", "", ""},
      {"form-data; a=1; a=2", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto m = ParseMediaType(c.in);
    ASSERT_EQ(m.has_value(), c.ok);
    if (!m) continue;
    EXPECT_EQ(m->Type, c.type);
    EXPECT_EQ(m->Params.at(std::string(c.param)), c.value);
  }
}

}  // namespace
}  // namespace quorvane::httpd
