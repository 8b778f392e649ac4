#include <map>

#include "base/strings.h"
#include "crlserver/service_testing.h"
#include "httpd/headers.h"
#include "httpd/response.h"
#include "ossl/ossl.h"

namespace quorvane::crlserver {
namespace {

using Header = std::vector<std::pair<std::string, std::string>>;

class RoutesTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    root_ = Root();
    inter_ = Intermediate(root_);
    // An offline root: served, never signed.
    offline_ = {.Name = "Offline Root", .Purpose = "any", .CertificatePEM = root_.CertificatePEM, .Imported = true};
    ASSERT_TRUE(cas_.Create(ctx_, offline_).has_value());
    broken_ = {.Name = "Broken", .Purpose = "any", .CertificatePEM = "not a certificate"};
    ASSERT_TRUE(cas_.Create(ctx_, broken_).has_value());
  }

  store::LocalCA root_, inter_, offline_, broken_;
};

TEST_F(RoutesTest, AnswersOnTheRealListener) {
  Service& svc = Make();
  ASSERT_TRUE(svc.Save(ctx_, On()).has_value());
  store::CRL list = List(inter_);
  ASSERT_EQ(list.Number, 1);
  const std::string crl = "/crl/" + inter_.ID + ".crl";
  const std::string crt = "/ca/" + root_.ID + ".crt";
  const std::string size = std::to_string(list.DER.size());
  const std::string root_der = ossl::CertDER(*localca::ParseCert(root_.CertificatePEM).value());
  const std::string not_found = "404 page not found\n";

  const struct {
    std::string_view name;
    std::string method = "GET";
    std::string path;
    Header header;
    int status;
    std::string body;                                 // checked when not empty
    std::map<std::string, std::string> want_header;   // exact values
    bool empty_body = false;
  } kCases[] = {
      {.name = "list", .path = crl, .status = 200, .body = list.DER,
       .want_header = {{"Content-Type", "application/pkix-crl"},
                       {"Cache-Control", "max-age=3600"},
                       {"Last-Modified", httpd::FormatHTTPDate(list.ThisUpdate)},
                       {"Content-Length", size}}},
      {.name = "list HEAD", .method = "HEAD", .path = crl, .status = 200,
       .want_header = {{"Content-Type", "application/pkix-crl"}, {"Content-Length", size}}, .empty_body = true},
      {.name = "not modified since this update", .path = crl,
       .header = {{"If-Modified-Since", httpd::FormatHTTPDate(list.ThisUpdate)}}, .status = 304,
       .empty_body = true},
      {.name = "not modified since later", .path = crl,
       .header = {{"If-Modified-Since", httpd::FormatHTTPDate(list.ThisUpdate + std::chrono::hours(1))}},
       .status = 304, .empty_body = true},
      {.name = "modified since earlier", .path = crl,
       .header = {{"If-Modified-Since", httpd::FormatHTTPDate(list.ThisUpdate - std::chrono::seconds(1))}},
       .status = 200, .body = list.DER},
      {.name = "range", .path = crl, .header = {{"Range", "bytes=0-9"}}, .status = 206,
       .body = list.DER.substr(0, 10), .want_header = {{"Content-Range", "bytes 0-9/" + size}}},
      {.name = "range beyond the end", .path = crl, .header = {{"Range", "bytes=100000-"}}, .status = 416},
      {.name = "certificate", .path = crt, .status = 200, .body = root_der,
       .want_header = {{"Content-Type", "application/pkix-cert"},
                       {"Cache-Control", "max-age=86400"},
                       {"Last-Modified", httpd::FormatHTTPDate(root_.CreatedAt)}}},
      {.name = "certificate not modified", .path = crt,
       .header = {{"If-Modified-Since", httpd::FormatHTTPDate(root_.CreatedAt)}}, .status = 304, .empty_body = true},
      {.name = "certificate of a CA without key", .path = "/ca/" + offline_.ID + ".crt", .status = 200,
       .body = root_der},
      {.name = "list of a CA without list", .path = "/crl/" + offline_.ID + ".crl", .status = 404, .body = not_found},
      {.name = "certificate that does not parse", .path = "/ca/" + broken_.ID + ".crt", .status = 404,
       .body = not_found},
      {.name = "unknown CA list", .path = "/crl/" + std::string(32, '0') + ".crl", .status = 404, .body = not_found},
      {.name = "unknown CA certificate", .path = "/ca/" + std::string(32, '0') + ".crt", .status = 404,
       .body = not_found},
      {.name = "capital letters", .path = "/crl/" + base::ToUpperASCII(inter_.ID) + ".crl", .status = 404},
      {.name = "65 characters", .path = "/crl/" + std::string(65, 'a') + ".crl", .status = 404},
      {.name = "64 characters of no CA", .path = "/crl/" + std::string(64, 'a') + ".crl", .status = 404},
      {.name = "no identifier", .path = "/crl/.crl", .status = 404},
      {.name = "list under the certificate extension", .path = "/crl/" + inter_.ID + ".crt", .status = 404},
      {.name = "certificate under the list extension", .path = "/ca/" + root_.ID + ".crl", .status = 404},
      {.name = "no extension", .path = "/crl/" + inter_.ID, .status = 404},
      {.name = "escaped slashes", .path = "/crl/..%2f..%2f" + inter_.ID + ".crl", .status = 404},
      {.name = "deeper path", .path = crl + "/x", .status = 404},
      {.name = "root path", .path = "/", .status = 404, .body = not_found},
      {.name = "challenge path without challenge listener", .path = "/.well-known/acme-challenge/t", .status = 404},
      {.name = "POST on a list", .method = "POST", .path = crl, .status = 405},
      {.name = "DELETE on a certificate", .method = "DELETE", .path = crt, .status = 405},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    httpc::Response res = Fetch(c.method, c.path, c.header);
    EXPECT_EQ(res.Status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res.Body, c.body);
    }
    if (c.empty_body) {
      EXPECT_EQ(res.Body, "");
    }
    for (const auto& [name, value] : c.want_header) EXPECT_EQ(res.Get(name), value) << name;
    if (c.status == 405) {
      EXPECT_NE(res.Get("Allow").find("GET"), std::string_view::npos);
      EXPECT_NE(res.Get("Allow").find("HEAD"), std::string_view::npos);
    }
  }
}

TEST_F(RoutesTest, StoreFailureAnswers500AndIsLogged) {
  Service& svc = Make();
  ASSERT_TRUE(svc.Save(ctx_, On()).has_value());
  ASSERT_TRUE(db_.Close().has_value());
  const struct {
    std::string_view name;
    std::string path, log;
  } kCases[] = {
      {.name = "list", .path = "/crl/" + inter_.ID + ".crl", .log = "msg=\"serve revocation list\" ca=" + inter_.ID},
      {.name = "certificate", .path = "/ca/" + root_.ID + ".crt", .log = "msg=\"serve CA certificate\" ca=" + root_.ID},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    httpc::Response res = Fetch("GET", c.path);
    EXPECT_EQ(res.Status, 500);
    EXPECT_EQ(res.Body, "internal error\n");
    EXPECT_EQ(Logged(c.log), 1);
  }
}

// A challenge listener's handler over a fixed table, as the shared HTTP-01
// listener answers.
class TableChallenges final : public Challenges {
 public:
  explicit TableChallenges(int port) : port_(std::to_string(port)) {}
  httpd::Handler Handler() const override {
    return [](httpd::Request& req, httpd::Response& res) {
      if (req.Method() == "GET" && req.Path() == "/.well-known/acme-challenge/tok-1") {
        res.Header().Set("Content-Type", "text/plain");
        res.Write("tok-1.thumbprint");
        return;
      }
      httpd::NotFound(res);
    };
  }
  std::string Port() const override { return port_; }

 private:
  std::string port_;
};

TEST_F(RoutesTest, ChallengePathIsAnsweredOnTheSharedPortWhileTheServiceHoldsIt) {
  TableChallenges challenges(port_);
  Options o = Opts();
  o.Challenges = &challenges;
  Service& svc = Make(std::move(o));
  // The challenge listener's sharing test, as the server program installs it.
  auto shared = [&] { return svc.Serves(challenges.Port()); };
  EXPECT_FALSE(shared());
  ASSERT_TRUE(svc.Save(ctx_, On()).has_value());
  ASSERT_TRUE(shared());

  const struct {
    std::string_view name;
    std::string method, path;
    int status;
    std::string body;
  } kCases[] = {
      {.name = "open token", .method = "GET", .path = "/.well-known/acme-challenge/tok-1", .status = 200,
       .body = "tok-1.thumbprint"},
      {.name = "unknown token", .method = "GET", .path = "/.well-known/acme-challenge/other", .status = 404,
       .body = "404 page not found\n"},
      {.name = "POST", .method = "POST", .path = "/.well-known/acme-challenge/tok-1", .status = 405},
      {.name = "lists still served", .method = "GET", .path = "/crl/" + inter_.ID + ".crl", .status = 200,
       .body = List(inter_).DER},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    httpc::Response res = Fetch(c.method, c.path);
    EXPECT_EQ(res.Status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res.Body, c.body);
    }
  }

  ASSERT_TRUE(svc.Save(ctx_, Off()).has_value());
  EXPECT_FALSE(shared());
}

}  // namespace
}  // namespace quorvane::crlserver
