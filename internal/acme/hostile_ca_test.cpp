// A broken or hostile CA must give a clear, bounded failure: the client
// over its real HTTP transport against a fake CA on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "acme/acme.h"
#include "acme/client_internal.h"
#include "acme/fake_ca_testing.h"
#include "acme/transport.h"
#include "httpc/client.h"
#include "httpd/response.h"
#include "i18n/message.h"
#include "i18n/message_testing.h"

namespace quorvane::acme {
namespace {

using i18n::testing::KeyOf;

using namespace std::chrono_literals;

// Answers requests for path (any method when method is empty) with the given parts.
FakeCA::Hook Answer(std::string path, int status, std::string content_type, std::string body,
                    std::vector<std::pair<std::string, std::string>> header = {}, std::string method = {}) {
  return [=](const FakeCA::Seen& s, httpd::Response& resp) {
    if (s.Path != path || (!method.empty() && s.Method != method)) return false;
    for (const auto& [k, v] : header) {
      if (v.empty()) {
        resp.Header().Del(k);
      } else {
        resp.Header().Set(k, v);
      }
    }
    if (!content_type.empty()) resp.Header().Set("Content-Type", content_type);
    resp.WriteHeader(status);
    resp.Write(body);
    return true;
  };
}

class HostileCATest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = FakeCA::Start();
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = std::move(*ca);
    options_.Poll = {.Initial = 5ms, .Max = 20ms, .Limit = 300ms};
  }

  Result<Certificate> Order(const base::Context& ctx = base::Context::Background(),
                            std::vector<std::string> domains = {"a.example.test"}) {
    Request r;
    r.CADirURL = ca_->DirectoryURL();
    r.Domains = std::move(domains);
    r.ChallengeType = "http-01";
    r.HTTPProvider = &solver_;
    return Obtain(ctx, r, options_);
  }

  std::unique_ptr<FakeCA> ca_;
  RecordingSolver solver_;
  Options options_;
};

TEST_F(HostileCATest, BrokenAnswersFailClearly) {
  const std::string big(2u << 20, ' ');
  const struct {
    std::string_view name;
    std::function<FakeCA::Hook(const FakeCA&)> hook;
    std::string_view key;
    std::string_view want;  // in the message
    const Sentinel* sentinel = nullptr;
  } kCases[] = {
      {.name = "directory is no JSON",
       .hook = [](const FakeCA&) { return Answer("/dir", 200, "application/json", "{\"newNonce\": "); },
       .key = "err.acme.client", .want = "get directory: invalid JSON in the response"},
      {.name = "directory is a web page",
       .hook = [](const FakeCA&) { return Answer("/dir", 200, "text/html", "<html>maintenance</html>"); },
       .key = "err.acme.client", .want = "unexpected content type \"text/html\" (want application/json)"},
      {.name = "directory without newOrder",
       .hook = [](const FakeCA& ca) {
         return Answer("/dir", 200, "application/json",
                       R"({"newNonce":")" + ca.BaseURL() + R"(/nonce","newAccount":")" + ca.BaseURL() + R"(/new-acct"})");
       },
       .key = "err.acme.client", .want = "the response has no \"newOrder\" URL"},
      {.name = "directory points at a file",
       .hook = [](const FakeCA& ca) {
         return Answer("/dir", 200, "application/json",
                       R"({"newNonce":"file:///etc/passwd","newAccount":")" + ca.BaseURL() + R"(/a","newOrder":")" +
                           ca.BaseURL() + R"(/o"})");
       },
       .key = "err.acme.client", .want = "\"newNonce\" \"file:///etc/passwd\" is no http(s) URL"},
      {.name = "directory too large",
       .hook = [&big](const FakeCA&) { return Answer("/dir", 200, "application/json", "{\"x\":\"" + big + "\"}"); },
       .key = "err.acme.client", .want = "", .sentinel = &httpc::ErrResponseTooLarge},
      {.name = "redirect to another scheme",
       .hook = [](const FakeCA&) { return Answer("/dir", 302, "", "", {{"Location", "ftp://127.0.0.1/dir"}}); },
       .key = "err.acme.client", .want = "redirect to \"ftp://127.0.0.1/dir\" refused", .sentinel = &ErrRedirectRefused},
      {.name = "redirect from http to https",
       .hook = [](const FakeCA&) { return Answer("/dir", 301, "", "", {{"Location", "https://127.0.0.1:1/dir"}}); },
       .key = "err.acme.client", .want = "refused: only http is followed", .sentinel = &ErrRedirectRefused},
      {.name = "redirect loop",
       .hook = [](const FakeCA&) { return Answer("/dir", 302, "", "", {{"Location", "/dir"}}); },
       .key = "err.acme.client", .want = "stopped after 5 redirects", .sentinel = &httpc::ErrTooManyRedirects},
      {.name = "no nonce",
       .hook = [](const FakeCA&) { return Answer("/nonce", 200, "", "", {{"Replay-Nonce", ""}}); },
       .key = "err.acme.register", .want = "get nonce: the CA sent no valid Replay-Nonce header"},
      {.name = "nonce with foreign characters",
       .hook = [](const FakeCA&) { return Answer("/nonce", 200, "", "", {{"Replay-Nonce", "a b\"c"}}); },
       .key = "err.acme.register", .want = "the CA sent no valid Replay-Nonce header"},
      {.name = "account without location",
       .hook = [](const FakeCA&) { return Answer("/new-acct", 201, "application/json", R"({"status":"valid"})"); },
       .key = "err.acme.register", .want = "new account: the response has no Location header"},
      {.name = "redirect after POST is not followed",
       .hook = [](const FakeCA&) { return Answer("/new-order", 302, "", "", {{"Location", "http://127.0.0.1:1/x"}}); },
       .key = "err.acme.obtain", .want = "new order: unexpected redirect (status 302) to \"http://127.0.0.1:1/x\""},
      {.name = "order is a web page",
       .hook = [](const FakeCA& ca) {
         return Answer("/new-order", 201, "text/html", "<h1>hi</h1>", {{"Location", ca.BaseURL() + "/order/1"}});
       },
       .key = "err.acme.obtain", .want = "new order: unexpected content type \"text/html\""},
      {.name = "order with more authorizations than names",
       .hook = [](const FakeCA& ca) {
         std::string authz;
         for (int i = 0; i < 50; i++) authz += (i ? ",\"" : "\"") + ca.BaseURL() + "/authz/" + std::to_string(i) + "\"";
         return Answer("/new-order", 201, "application/json",
                       R"({"status":"pending","finalize":")" + ca.BaseURL() + R"(/f","authorizations":[)" + authz + "]}",
                       {{"Location", ca.BaseURL() + "/order/1"}});
       },
       .key = "err.acme.obtain", .want = "the order lists more authorizations than names"},
      {.name = "token that walks out of the folder",
       .hook = [](const FakeCA& ca) {
         return Answer("/authz/1", 200, "application/json",
                       R"({"identifier":{"type":"dns","value":"a.example.test"},"status":"pending","challenges":[)"
                       R"({"type":"http-01","url":")" + ca.BaseURL() + R"(/chall/1/http-01","token":"../../etc/x"}]})");
       },
       .key = "err.acme.obtain", .want = "the http-01 challenge has an invalid URL or token"},
      {.name = "error without a problem document",
       .hook = [](const FakeCA&) { return Answer("/new-order", 500, "text/plain", "oops\r\n"); },
       .key = "err.acme.obtain", .want = "new order: status 500: \"oops\""},
      {.name = "detail that forges a log line",
       .hook = [](const FakeCA&) {
         return Answer("/new-order", 400, "application/problem+json",
                       R"({"type":"urn:ietf:params:acme:error:malformed","detail":"bad\nlevel=INFO msg=forged"})");
       },
       .key = "err.acme.obtain", .want = "urn:ietf:params:acme:error:malformed (status 400): bad level=INFO msg=forged"},
      {.name = "certificate as plain text",
       .hook = [](const FakeCA&) { return Answer("/cert/1", 200, "text/plain", "hello"); },
       .key = "err.acme.obtain",
       .want = "download certificate: unexpected content type \"text/plain\" (want application/pem-certificate-chain)"},
      {.name = "certificate for another key",
       .hook = [](const FakeCA&) {
         return Answer("/cert/1", 200, "application/pem-certificate-chain",
                       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
       },
       .key = "err.acme.obtain", .want = "download certificate: certificate 1 of the chain: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ca_->SetHook(c.hook(*ca_));
    auto got = Order();
    ASSERT_FALSE(got);
    EXPECT_EQ(KeyOf(got.error()), c.key) << got.error().Message();
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
    EXPECT_EQ(got.error().Message().find('\n'), std::string::npos) << got.error().Message();
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(got.error().Is(*c.sentinel)) << got.error().Message();
    }
  }
}

TEST_F(HostileCATest, EndlessProcessingGivesUpAtThePollLimit) {
  ca_->OrderStaysProcessing = true;
  auto got = Order();
  ASSERT_FALSE(got);
  EXPECT_EQ(KeyOf(got.error()), "err.acme.obtain");
  EXPECT_NE(got.error().Message().find("poll order: order still \"processing\" after 300ms"), std::string::npos)
      << got.error().Message();
}

TEST_F(HostileCATest, EndlessBadNonceIsRetriedABoundedNumberOfTimes) {
  ca_->RejectNonces = 1000;
  auto got = Order();
  ASSERT_FALSE(got);
  EXPECT_EQ(KeyOf(got.error()), "err.acme.register");
  EXPECT_NE(got.error().Message().find("urn:ietf:params:acme:error:badNonce"), std::string::npos);
  EXPECT_EQ(ca_->Count("/new-acct"), 1 + kMaxBadNonceRetries);
}

TEST_F(HostileCATest, SilentCAEndsWithTheOrdersDeadline) {
  // Shared, because the hook may still be running when the test body returns.
  auto release = std::make_shared<std::atomic<bool>>(false);
  ca_->SetHook([release](const FakeCA::Seen& s, httpd::Response&) {
    if (s.Path != "/new-order") return false;
    for (int i = 0; i < 500 && !*release; i++) std::this_thread::sleep_for(10ms);
    return false;
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto got = Order(ctx);
  *release = true;
  cancel();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrDeadlineExceeded)) << got.error().Message();
}

// The first authorisation as the CA would serve it, with its identifier,
// wildcard flag and status given; "valid" once a challenge was accepted.
FakeCA::Hook Authz(const FakeCA& ca, std::string identifier, bool wildcard, std::string status = "pending",
                   std::string type = "dns") {
  return [&ca, identifier, wildcard, status, type](const FakeCA::Seen& s, httpd::Response& resp) {
    if (s.Path != "/authz/1") return false;
    nlohmann::json doc = {
        {"identifier", {{"type", type}, {"value", identifier}}},
        {"status", ca.Count("/chall/") > 0 ? std::string("valid") : status},
        {"challenges",
         {{{"type", "http-01"}, {"url", ca.BaseURL() + "/chall/1/http-01"}, {"token", "token1"}, {"status", "pending"}}}}};
    if (wildcard) doc["wildcard"] = true;
    resp.Header().Set("Content-Type", "application/json");
    resp.WriteHeader(200);
    resp.Write(doc.dump());
    return true;
  };
}

TEST_F(HostileCATest, CATextInErrorsIsCleanedAndCut) {
  const std::string huge(300000, 'x');
  const struct {
    std::string_view name;
    std::function<FakeCA::Hook(const FakeCA&)> hook;
    std::string_view want;  // in the message
  } kCases[] = {
      {.name = "identifier that forges a log line",
       .hook = [](const FakeCA& ca) { return Authz(ca, "a.example.test\nlevel=INFO msg=forged", false); },
       .want = "\"a.example.test level=INFO msg=forged\""},
      {.name = "huge identifier",
       .hook = [&huge](const FakeCA& ca) { return Authz(ca, huge, false); },
       .want = "names no domain of the order"},
      {.name = "huge authorization status",
       .hook = [&huge](const FakeCA& ca) { return Authz(ca, "a.example.test", false, huge + "\n"); },
       .want = "authorization for a.example.test is \"xxx"},
      {.name = "huge order status",
       .hook = [&huge](const FakeCA& ca) {
         return Answer("/new-order", 201, "application/json",
                       nlohmann::json{{"status", huge + "\r\nforged"}, {"authorizations", nlohmann::json::array()},
                                      {"finalize", ca.BaseURL() + "/finalize/1"}}
                           .dump(),
                       {{"Location", ca.BaseURL() + "/order/1"}});
       },
       .want = "order is \"xxx"},
      {.name = "huge challenge type of an invalid authorization",
       .hook = [&huge](const FakeCA& ca) {
         return [&ca, &huge](const FakeCA::Seen& s, httpd::Response& resp) {
           if (s.Path != "/authz/1" || ca.Count("/chall/") == 0) return false;
           nlohmann::json doc = {
               {"identifier", {{"type", "dns"}, {"value", "a.example.test"}}},
               {"status", "invalid"},
               {"challenges",
                {{{"type", huge + "\n"}, {"error", {{"type", "urn:ietf:params:acme:error:connection"}}}}}}};
           resp.Header().Set("Content-Type", "application/json");
           resp.WriteHeader(200);
           resp.Write(doc.dump());
           return true;
         };
       },
       .want = "xxx...: urn:ietf:params:acme:error:connection"},
      {.name = "authorization URL with a line break",
       .hook = [](const FakeCA& ca) {
         return Answer("/new-order", 201, "application/json",
                       nlohmann::json{{"status", "pending"},
                                      {"authorizations", {ca.BaseURL() + "/authz/1\nlevel=INFO msg=forged"}},
                                      {"finalize", ca.BaseURL() + "/finalize/1"}}
                           .dump(),
                       {{"Location", ca.BaseURL() + "/order/1"}});
       },
       .want = "the order lists an invalid authorization URL"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ca_->SetHook(c.hook(*ca_));
    auto got = Order();
    ASSERT_FALSE(got);
    const std::string& msg = got.error().Message();
    EXPECT_EQ(KeyOf(got.error()), "err.acme.obtain") << msg.substr(0, 2000);
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg.substr(0, 2000);
    EXPECT_EQ(msg.find_first_of("\r\n"), std::string::npos) << msg.substr(0, 2000);
    EXPECT_LT(msg.size(), 3000u) << msg.substr(0, 2000);
  }
}

TEST_F(HostileCATest, AuthorizationsForNamesNotRequestedAreRefused) {
  const struct {
    std::string_view name;
    std::vector<std::string> domains;
    std::string identifier;
    bool wildcard;
    std::string type = "dns";
    bool ok;
    std::string presented;  // the name the solver was given
  } kCases[] = {
      {.name = "another name", .domains = {"a.example.test"}, .identifier = "other.example.test", .wildcard = false,
       .ok = false},
      {.name = "the parent zone", .domains = {"a.example.test"}, .identifier = "example.test", .wildcard = false,
       .ok = false},
      {.name = "a wildcard not asked for", .domains = {"a.example.test"}, .identifier = "a.example.test",
       .wildcard = true, .ok = false},
      {.name = "the base name of a requested wildcard", .domains = {"*.example.test"}, .identifier = "example.test",
       .wildcard = false, .ok = false},
      {.name = "an address instead of a name", .domains = {"a.example.test"}, .identifier = "a.example.test",
       .wildcard = false, .type = "ip", .ok = false},
      {.name = "no identifier", .domains = {"a.example.test"}, .identifier = "", .wildcard = false, .ok = false},
      {.name = "the requested name in other case", .domains = {"a.example.test"}, .identifier = "A.Example.TEST",
       .wildcard = false, .ok = true, .presented = "A.Example.TEST"},
      {.name = "a requested wildcard", .domains = {"*.example.test"}, .identifier = "example.test", .wildcard = true,
       .ok = true, .presented = "example.test"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const std::size_t before = solver_.Calls().size();
    ca_->SetHook(Authz(*ca_, c.identifier, c.wildcard, "pending", c.type));
    auto got = Order(base::Context::Background(), c.domains);
    std::vector<RecordingSolver::Call> calls = solver_.Calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.front().Domain, c.presented);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(KeyOf(got.error()), "err.acme.obtain") << got.error().Message();
    EXPECT_NE(got.error().Message().find("names no domain of the order"), std::string::npos) << got.error().Message();
    EXPECT_TRUE(calls.empty()) << calls.front().Domain;
    EXPECT_EQ(ca_->Count("/chall/"), 0);
  }
}

}  // namespace
}  // namespace quorvane::acme
