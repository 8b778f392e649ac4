#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "base/wait_testing.h"
#include "httpd/content.h"
#include "peer_servers_testing.h"
#include "peers/peer.h"

namespace quorvane::httpd {
namespace {

constexpr std::size_t kLimit = 4096;

class CurlPeersTest : public PeerServers {
 protected:
  void SetUp() override {
    if (!peers::HaveProgram("curl")) GTEST_SKIP() << "curl is needed";
    PeerServers::SetUp();
  }

  void AddRoutes(Router& r) override {
    r.Handle("POST /upload", [](Request& req, Response& res) {
      req.LimitBody(kLimit);
      auto body = req.ReadAllBody();
      if (!body) {
        TextError(res, body.error().Message(), body.error().Is(ErrBodyTooLarge) ? 413 : 400);
        return;
      }
      res.Write(fmt::format("{}", body->size()));
    });
    r.Handle("POST /import", [](Request& req, Response& res) {
      req.LimitBody(1 << 20);
      if (auto parsed = req.ParseMultipartForm(1024); !parsed) {
        TextError(res, parsed.error().Message(), 400);
        return;
      }
      auto file = req.File("cert");
      if (!file) {
        TextError(res, file.error().Message(), 400);
        return;
      }
      auto content = (*file)->Read();
      res.Write(fmt::format("{} {} {} {} {}", req.PostFormValue("csrf_token"), (*file)->Filename, (*file)->Size,
                            (*file)->InMemory() ? "memory" : "disk", content && content->starts_with("BEGIN") ? "ok" : "bad"));
    });
    r.Handle("GET /crl", [](Request& req, Response& res) {
      res.Header().Set("Cache-Control", "max-age=3600");
      ServeContent(req, res, "ca.crl", base::FromUnix(1767225600), "0123456789");
    });
    r.Handle("GET /events", [this](Request&, Response& res) {
      res.Header().Set("Content-Type", "text/event-stream");
      auto s = res.StartStream({.MaxPending = 8});
      s->Write(": connected\n\n");
      base::MutexLock lock(streams_mu_);
      streams_.push_back(s);
    });
    r.Handle("GET /lang/{code}", [](Request& req, Response& res) {
      res.SetCookie({.Name = "dorvik_lang", .Value = std::string(req.PathValue("code")), .Path = "/", .MaxAge = 31536000,
                     .HttpOnly = true, .SameSite = SameSiteMode::Lax});
      Redirect(req, res, "/hello", 303);
    });
    r.Handle("GET /static/", [](Request&, Response& res) { res.Write("static"); });
  }

  base::CommandResult Curl(std::vector<std::string> extra) {
    std::vector<std::string> args{"curl", "-q", "-sS", "--noproxy", "*", "--max-time", "10"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Tool(args);
  }

  base::Mutex streams_mu_;
  std::vector<std::shared_ptr<Stream>> streams_ QV_GUARDED_BY(streams_mu_);
};

TEST_F(CurlPeersTest, BodyLimitGives413OnePastIt) {
  const struct {
    std::string_view name;
    std::size_t size;
    std::vector<std::string> extra;
    std::string_view want;
  } kCases[] = {
      {.name = "at the limit", .size = kLimit, .extra = {}, .want = "200 4096"},
      {.name = "one past", .size = kLimit + 1, .extra = {}, .want = "413"},
      {.name = "chunked at the limit", .size = kLimit, .extra = {"-H", "Transfer-Encoding: chunked"}, .want = "200 4096"},
      {.name = "chunked one past", .size = kLimit + 1, .extra = {"-H", "Transfer-Encoding: chunked"}, .want = "413"},
      {.name = "large, with 100-continue", .size = 5u << 20, .extra = {"-H", "Expect: 100-continue"}, .want = "413"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto body = dir_->Path() / "body.bin";
    ASSERT_TRUE(base::WriteFileAtomic(body, std::string(c.size, 'x'), base::FileMode::OwnerOnly));
    std::vector<std::string> args = c.extra;
    args.insert(args.end(), {"-o", (dir_->Path() / "out.txt").string(), "-w", "%{http_code}", "--data-binary",
                             "@" + body.string(), PlainURL("/upload")});
    auto r = Curl(args);
    auto out = base::ReadFile(dir_->Path() / "out.txt");
    std::string got = r.Output;
    if (got == "200" && out) got += " " + *out;
    EXPECT_EQ(got, c.want) << (out ? *out : "");
  }
}

TEST_F(CurlPeersTest, UploadsMultipartFiles) {
  auto pem = dir_->Path() / "site.pem";
  ASSERT_TRUE(base::WriteFileAtomic(pem, "BEGIN" + std::string(5000, 'c'), base::FileMode::OwnerOnly));
  auto r = Curl({"-F", "csrf_token=tok", "-F", "cert=@" + pem.string() + ";type=application/x-pem-file", PlainURL("/import")});
  EXPECT_EQ(r.Output, "tok site.pem 5005 disk ok");
  auto small = dir_->Path() / "small.pem";
  ASSERT_TRUE(base::WriteFileAtomic(small, "BEGIN", base::FileMode::OwnerOnly));
  r = Curl({"-F", "csrf_token=t2", "-F", "cert=@" + small.string(), PlainURL("/import")});
  EXPECT_EQ(r.Output, "t2 small.pem 5 memory ok");
}

TEST_F(CurlPeersTest, AnswersConditionalRequestsRangesAndHead) {
  const struct {
    std::string_view name;
    std::vector<std::string> args;
    std::string_view want;
  } kCases[] = {
      {.name = "plain", .args = {"-w", " %{http_code}"}, .want = "0123456789 200"},
      {.name = "not modified since", .args = {"-z", "Thu, 01 Jan 2026 00:00:00 GMT", "-w", "%{http_code}"}, .want = "304"},
      {.name = "modified since an older date", .args = {"-z", "Wed, 31 Dec 2025 00:00:00 GMT", "-w", " %{http_code}"},
       .want = "0123456789 200"},
      {.name = "range", .args = {"-r", "2-4", "-w", " %{http_code}"}, .want = "234 206"},
      {.name = "range past the end", .args = {"-r", "20-", "-o", "/dev/null", "-w", "%{http_code}"}, .want = "416"},
      {.name = "head", .args = {"-I", "-o", "/dev/null", "-w", "%{http_code} %{size_download}"}, .want = "200 0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.push_back(PlainURL("/crl"));
    EXPECT_EQ(Curl(args).Output, c.want);
  }
  auto head = Curl({"-I", PlainURL("/crl")});
  EXPECT_NE(head.Output.find("Content-Length: 10\r\n"), std::string::npos) << head.Output;
  EXPECT_NE(head.Output.find("Last-Modified: Thu, 01 Jan 2026 00:00:00 GMT\r\n"), std::string::npos) << head.Output;
  EXPECT_NE(head.Output.find("Cache-Control: max-age=3600\r\n"), std::string::npos) << head.Output;
}

TEST_F(CurlPeersTest, StreamsServerSentEvents) {
  base::CommandResult result;
  std::thread reader([&] { result = Curl({"-N", "--max-time", "20", PlainURL("/events")}); });
  std::shared_ptr<Stream> stream;
  EXPECT_TRUE(base::testing::Eventually(
      [&] {
        base::MutexLock lock(streams_mu_);
        if (!streams_.empty()) stream = streams_.front();
        return stream != nullptr;
      },
      "curl has opened the event stream"));
  if (stream) {
    EXPECT_TRUE(stream->Write("event: certificates\ndata: 1\n\n"));
    stream->Close();  // ends the body, so curl finishes on its own
  }
  reader.join();
  ASSERT_TRUE(stream) << "curl never opened the stream: " << result.Output;
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  EXPECT_EQ(result.Output, ": connected\n\nevent: certificates\ndata: 1\n\n");
}

TEST_F(CurlPeersTest, SetsCookiesAndRedirects) {
  auto jar = dir_->Path() / "jar.txt";
  auto r = Curl({"-L", "-c", jar.string(), PlainURL("/lang/en")});
  EXPECT_EQ(r.Output, "hello");
  auto cookies = base::ReadFile(jar);
  ASSERT_TRUE(cookies);
  EXPECT_NE(cookies->find("dorvik_lang\ten"), std::string::npos) << *cookies;
  EXPECT_NE(cookies->find("#HttpOnly_127.0.0.1"), std::string::npos) << *cookies;

  const struct {
    std::string_view name, path, want;
  } kRedirects[] = {
      {.name = "dot segments", .path = "/static/../hello", .want = "301 /hello"},
      {.name = "subtree without slash", .path = "/static", .want = "301 /static/"},
      {.name = "doubled slash", .path = "//hello", .want = "301 /hello"},
  };
  for (const auto& c : kRedirects) {
    SCOPED_TRACE(c.name);
    auto out = Curl({"--path-as-is", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", PlainURL(c.path)});
    EXPECT_EQ(out.Output, fmt::format("{} {}", c.want.substr(0, 3), PlainURL(c.want.substr(4))));
  }
}

TEST_F(CurlPeersTest, KeepsTheConnectionAlive) {
  auto r = Curl({"-v", PlainURL("/hello"), PlainURL("/hello"), PlainURL("/nope")});
  EXPECT_NE(r.Output.find("Re-using existing connection"), std::string::npos) << r.Output;
  std::size_t connects = 0;
  for (auto at = r.Output.find("Connected to"); at != std::string::npos; at = r.Output.find("Connected to", at + 1)) connects++;
  EXPECT_EQ(connects, 1u) << r.Output;
  EXPECT_NE(r.Output.find("< HTTP/1.1 404 Not Found"), std::string::npos) << r.Output;
}

}  // namespace
}  // namespace quorvane::httpd
