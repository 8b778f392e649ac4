#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/mutex.h"
#include "httpd/pki_testing.h"
#include "httpd/server.h"
#include "problemreport/problemreport.h"

namespace quorvane::problemreport {
namespace {

struct seenRequest {
  std::string Method, Path, ContentType, Accept, Body;
};

struct endpointAnswer {
  int Status = 200;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Header;
};

// The report endpoint as its answers are specified: it records every
// request and answers with whatever the case set.
class SendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = &httpd::TestPKI::Shared(); }

  void SetUp() override {
    auto cert = httpd::Certificate::LoadFiles(pki_->ServerCertA, pki_->ServerKeyA);
    ASSERT_TRUE(cert) << cert.error().Message();
    httpd::TLSOptions tls{.GetCertificate = [c = *cert] { return c; }};
    auto server = httpd::Server::Listen({.Addr = "127.0.0.1:0",
                                         .Handler = [this](httpd::Request& req, httpd::Response& res) {
                                           Serve(req, res);
                                         },
                                         .TLS = tls,
                                         .Runtime = &runtime_});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    auto ca = base::ReadFile(pki_->CACert);
    ASSERT_TRUE(ca);
    client_.CAPEM = *ca;
  }

  void TearDown() override { server_.reset(); }

  void Serve(httpd::Request& req, httpd::Response& res) {
    auto body = req.ReadAllBody();
    base::MutexLock lock(mu_);
    seen_.push_back({.Method = req.Method(),
                     .Path = req.Path(),
                     .ContentType = std::string(req.Header().Get("Content-Type")),
                     .Accept = std::string(req.Header().Get("Accept")),
                     .Body = body ? *body : "?"});
    for (const auto& [k, v] : answer_.Header) res.Header().Set(k, v);
    res.WriteHeader(answer_.Status);
    res.Write(answer_.Body);
  }

  void Answer(endpointAnswer a) {
    base::MutexLock lock(mu_);
    answer_ = std::move(a);
    seen_.clear();
  }
  std::vector<seenRequest> Seen() {
    base::MutexLock lock(mu_);
    return seen_;
  }

  std::string URL() const { return "https://127.0.0.1:" + std::to_string(server_->Port()) + "/customer/api/v1/problem-report"; }

  static Report Sized(std::size_t bytes) {
    Report r;
    r.Version = "v1.0.15.195";
    auto json = [](const Report& x) { return nlohmann::ordered_json::parse(x.JSON()).dump(); };
    r.Error = std::string(bytes - json(r).size(), 'e');
    QV_CHECK(json(r).size() == bytes, "the filler makes the compact report exactly that size");
    return r;
  }

  static inline const httpd::TestPKI* pki_ = nullptr;
  // The handler's state outlives the runtime, whose workers are joined first.
  base::Mutex mu_;
  endpointAnswer answer_ QV_GUARDED_BY(mu_);
  std::vector<seenRequest> seen_ QV_GUARDED_BY(mu_);
  httpd::Runtime runtime_{httpd::RuntimeOptions{.IOThreads = 1, .Workers = 2}};
  std::unique_ptr<httpd::Server> server_;
  Client client_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(SendTest, PostsCompactJSONAndReturnsTheID) {
  Answer({.Body = R"({"id": "R-000123"})"});
  Report r = Build({.Version = "v1.0.15.195", .Target = "nginx", .Error = "boom"}, false);
  auto id = Send(ctx_, &client_, URL(), r);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "R-000123");
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].Path, "/customer/api/v1/problem-report");
  EXPECT_EQ(seen[0].ContentType, "application/json");
  EXPECT_EQ(seen[0].Accept, "application/json");
  EXPECT_EQ(seen[0].Body, nlohmann::ordered_json::parse(r.JSON()).dump());
  EXPECT_EQ(seen[0].Body.find('\n'), std::string::npos);
}

TEST_F(SendTest, SizeLimit) {
  Answer({.Body = R"({"id": "R-1"})"});
  auto at_limit = Send(ctx_, &client_, URL(), Sized(32768));
  ASSERT_TRUE(at_limit) << at_limit.error().Message();
  EXPECT_EQ(Seen().size(), 1u);
  EXPECT_EQ(Seen()[0].Body.size(), 32768u);

  Answer({.Body = R"({"id": "R-1"})"});
  auto over = Send(ctx_, &client_, URL(), Sized(32769));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "problem report too large: 32769 bytes");
  EXPECT_EQ(over.error().Find<HTTPError>(), nullptr);
  EXPECT_TRUE(Seen().empty());
}

TEST_F(SendTest, Answers) {
  const struct {
    std::string_view name;
    endpointAnswer answer;
    HTTPError want;
    std::string text;
  } cases[] = {
      {.name = "13-digit ID",
       .answer = {.Body = R"({"id": "R-1234567890123"})"},
       .want = {200, "bad_answer", base::Duration{0}},
       .text = "problem report refused: 200 bad_answer"},
      {.name = "200 without JSON",
       .answer = {.Body = "thanks"},
       .want = {200, "bad_answer", base::Duration{0}},
       .text = "problem report refused: 200 bad_answer"},
      {.name = "ID that is a number",
       .answer = {.Body = R"({"id": 7})"},
       .want = {200, "bad_answer", base::Duration{0}},
       .text = "problem report refused: 200 bad_answer"},
      {.name = "429 without body, Retry-After in seconds",
       .answer = {.Status = 429, .Header = {{"Retry-After", "120"}}},
       .want = {429, "", std::chrono::seconds(120)},
       .text = "problem report refused: 429"},
      {.name = "code from the body",
       .answer = {.Status = 400, .Body = R"({"error": {"code": "invalid_report"}})"},
       .want = {400, "invalid_report", base::Duration{0}},
       .text = "problem report refused: 400 invalid_report"},
      {.name = "Retry-After as a date is ignored",
       .answer = {.Status = 503, .Header = {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}},
       .want = {503, "", base::Duration{0}},
       .text = "problem report refused: 503"},
      {.name = "Retry-After of 0 is ignored",
       .answer = {.Status = 429, .Header = {{"Retry-After", "0"}}},
       .want = {429, "", base::Duration{0}},
       .text = "problem report refused: 429"},
      {.name = "201 is a refusal too",
       .answer = {.Status = 201, .Body = R"({"id": "R-5"})"},
       .want = {201, "", base::Duration{0}},
       .text = "problem report refused: 201"},
      {.name = "code that is no text",
       .answer = {.Status = 500, .Body = R"({"error": {"code": 5}})"},
       .want = {500, "", base::Duration{0}},
       .text = "problem report refused: 500"},
      {.name = "huge endpointAnswer is read in part",
       .answer = {.Status = 502, .Body = std::string(1 << 20, 'x')},
       .want = {502, "", base::Duration{0}},
       .text = "problem report refused: 502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.answer);
    auto id = Send(ctx_, &client_, URL(), Build({.Error = "x"}, false));
    ASSERT_FALSE(id);
    const auto* refusal = id.error().Find<HTTPError>();
    ASSERT_NE(refusal, nullptr) << id.error().Message();
    EXPECT_EQ(*refusal, c.want);
    EXPECT_EQ(id.error().Message(), c.text);
    EXPECT_FALSE(id.error().Is(ErrNotReachable));
    EXPECT_EQ(Seen().size(), 1u);
  }
}

TEST(SendReachTest, NoAnswerIsNotReachable) {
  auto ctx = base::Context::Background();
  Report r = Build({.Error = "x"}, false);

  // A closed port: the connection is refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int closed_port = ntohs(addr.sin_port);
  close(fd);
  auto refused = Send(ctx, nullptr, "https://127.0.0.1:" + std::to_string(closed_port) + "/r", r);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrNotReachable)) << refused.error().Message();
  EXPECT_TRUE(refused.error().Message().starts_with(std::string(ErrNotReachable.Text) + ": POST https://127.0.0.1:"))
      << refused.error().Message();

  // A listener that never answers, with a context of one second.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  addr.sin_port = 0;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(silent, 4), 0);
  len = sizeof addr;
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto [short_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(1));
  Client client;
  auto timed_out = Send(short_ctx, &client, "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/r", r);
  cancel();
  close(silent);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(ErrNotReachable)) << timed_out.error().Message();
  EXPECT_EQ(timed_out.error().Find<HTTPError>(), nullptr);
}

TEST(SendReachTest, RequestErrors) {
  auto ctx = base::Context::Background();
  Report r = Build({.Error = "x"}, false);
  auto bad = Send(ctx, nullptr, "ftp://127.0.0.1/x", r);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Is(ErrNotReachable));
  EXPECT_EQ(bad.error().Message(), R"(build problem report request: "ftp://127.0.0.1/x" is no http or https address)");

  // Without an endpoint built in, nothing is sent. A build with one is not
  // asked to reach it.
  if (!DefaultEndpoint().empty()) return;
  auto none = Send(ctx, nullptr, "", r);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNotReachable));
  EXPECT_EQ(none.error().Message(),
            "problem report: the report endpoint not reachable: no problem-report endpoint is built into this program");
}

}  // namespace
}  // namespace quorvane::problemreport
