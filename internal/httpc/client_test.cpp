#include "httpc/client.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/wait_testing.h"
#include "httpd/pki_testing.h"
#include "httpd/router.h"
#include "httpd/server.h"
#include "i18n/message.h"
#include "netdiag/errors.h"

namespace quorvane::httpc {
namespace {

using std::chrono::milliseconds;

// A request limit far beyond what these exchanges take on a loaded machine,
// for tests about what goes over the wire rather than when.
constexpr auto kPatient = std::chrono::minutes(5);

std::string Read(const std::filesystem::path& p) {
  auto data = base::ReadFile(p);
  QV_CHECK(data.has_value(), "test PKI files exist");
  return *data;
}

std::string CommonName(X509* cert) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

std::string Fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha256(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = &httpd::TestPKI::Shared(); }

  void SetUp() override {
    router_.Handle("GET /hello", [](httpd::Request& req, httpd::Response& res) {
      res.Header().Set("X-Seen", std::string(req.Header().Get("X-Ask")));
      res.Write("hello");
    });
    router_.Handle("/method", [](httpd::Request& req, httpd::Response& res) {
      auto body = req.ReadAllBody();
      res.Write(req.Method() + " " + (body ? *body : "?"));
    });
    router_.Handle("GET /big", [](httpd::Request& req, httpd::Response& res) {
      res.Write(std::string(std::stoul(std::string(req.Query().Get("n"))), 'b'));
    });
    router_.Handle("GET /slow", [](httpd::Request&, httpd::Response& res) { res.Defer(); });
    router_.Handle("GET /redirect/{n}", [](httpd::Request& req, httpd::Response& res) {
      int n = std::stoi(std::string(req.PathValue("n")));
      if (n == 0) {
        res.Write("landed");
        return;
      }
      httpd::Redirect(req, res, fmt::format("/redirect/{}", n - 1), 302);
    });
    router_.Handle("POST /see-other", [](httpd::Request& req, httpd::Response& res) {
      httpd::Redirect(req, res, "/method", 303);
    });
    router_.Handle("GET /ftp", [](httpd::Request& req, httpd::Response& res) {
      httpd::Redirect(req, res, "ftp://127.0.0.1/x", 302);
    });
    router_.Handle("/fields", [](httpd::Request& req, httpd::Response& res) {
      std::string names;
      for (const auto& [k, v] : req.Header()) names += k + "=" + v + "\n";
      res.Write(names);
    });
    router_.Handle("GET /peer", [](httpd::Request& req, httpd::Response& res) { res.Write(req.RemoteAddr()); });
    router_.Handle("GET /close", [](httpd::Request&, httpd::Response& res) {
      res.Header().Set("Connection", "close");
      res.Write("bye");
    });
    router_.Handle("GET /whoami", [](httpd::Request& req, httpd::Response& res) {
      res.Write(req.PeerCertificate() ? CommonName(req.PeerCertificate()) : "anonymous");
    });
    // The server's clock for handshakes and headers is patient too: on a
    // loaded machine a sanitized client may take longer than its default.
    auto plain = httpd::Server::Listen(
        {.Addr = "127.0.0.1:0", .Handler = router_.AsHandler(), .HeaderTimeout = kPatient, .Runtime = &runtime_});
    ASSERT_TRUE(plain) << plain.error().Message();
    plain_ = std::move(*plain);
    auto cert = httpd::Certificate::LoadFiles(pki_->ServerCertA, pki_->ServerKeyA);
    ASSERT_TRUE(cert) << cert.error().Message();
    httpd::TLSOptions tls{.GetCertificate = [c = *cert] { return c; }, .ClientCAPEM = Read(pki_->CACert)};
    auto secure = httpd::Server::Listen(
        {.Addr = "127.0.0.1:0", .Handler = router_.AsHandler(), .TLS = tls, .HeaderTimeout = kPatient, .Runtime = &runtime_});
    ASSERT_TRUE(secure) << secure.error().Message();
    secure_ = std::move(*secure);
  }

  void TearDown() override {
    plain_.reset();
    secure_.reset();
  }

  std::string URL(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", plain_->Port(), path); }
  std::string SecureURL(std::string_view path) const {
    return fmt::format("https://127.0.0.1:{}{}", secure_->Port(), path);
  }

  static inline const httpd::TestPKI* pki_ = nullptr;
  httpd::Runtime runtime_{httpd::RuntimeOptions{.IOThreads = 1, .Workers = 4}};
  httpd::Router router_;
  std::unique_ptr<httpd::Server> plain_, secure_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ClientTest, SendsAndReceives) {
  auto r = Do(ctx_, {.URL = URL("/hello"), .Header = {{"X-Ask", "yes"}}, .Timeout = kPatient});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, "hello");
  EXPECT_EQ(r->Get("x-seen"), "yes");
  EXPECT_EQ(r->URL, URL("/hello"));

  for (std::string_view method : {"POST", "PUT", "DELETE", "PATCH"}) {
    SCOPED_TRACE(method);
    auto m = Do(ctx_, {.Method = std::string(method), .URL = URL("/method"), .Body = std::string(2000000, 'x'),
                       .Timeout = kPatient});
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->Body.substr(0, m->Body.find(' ')), method);
    EXPECT_EQ(m->Body.size(), method.size() + 1 + 2000000);
  }
  // Over TLS, large bodies in both directions go through partial reads and writes.
  auto secure = Do(ctx_, {.Method = "POST", .URL = SecureURL("/method"), .Body = std::string(3000000, 's'),
                          .Timeout = kPatient, .CAPEM = Read(pki_->CACert)});
  ASSERT_TRUE(secure) << secure.error().Message();
  EXPECT_EQ(secure->Body.size(), 5 + 3000000u);
  EXPECT_TRUE(secure->Body.starts_with("POST sss"));
  auto missing = Do(ctx_, {.URL = URL("/nope"), .Timeout = kPatient});
  ASSERT_TRUE(missing) << "a 404 is a response";
  EXPECT_EQ(missing->Status, 404);
}

TEST_F(ClientTest, SendsOnlyTheGivenFieldsWhenAsked) {
  const struct {
    std::string_view name;
    bool only_given;
    std::vector<std::pair<std::string, std::string>> header;
    bool want_accept, want_form_type;
  } kCases[] = {
      {.name = "libcurl's defaults", .only_given = false, .header = {}, .want_accept = true, .want_form_type = true},
      {.name = "only given", .only_given = true, .header = {{"X-A", "1"}}, .want_accept = false, .want_form_type = false},
      {.name = "given ones kept", .only_given = true, .header = {{"Accept", "text/plain"}, {"Content-Type", "text/csv"}},
       .want_accept = false, .want_form_type = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Do(ctx_, {.Method = "POST", .URL = URL("/fields"), .Header = c.header, .Body = "a=b",
                       .OnlyGivenHeaders = c.only_given});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Body.find("Accept=*/*") != std::string::npos, c.want_accept) << r->Body;
    EXPECT_EQ(r->Body.find("Content-Type=application/x-www-form-urlencoded") != std::string::npos, c.want_form_type)
        << r->Body;
    for (const auto& [k, v] : c.header) EXPECT_NE(r->Body.find(k + "=" + v + "\n"), std::string::npos) << r->Body;
  }
}

TEST_F(ClientTest, CapsTheResponseBody) {
  const struct {
    std::string_view name;
    std::size_t size, cap;
    OverLimit when;
    bool ok, truncated;
  } kCases[] = {
      {.name = "at the cap", .size = 1000, .cap = 1000, .when = OverLimit::Fail, .ok = true, .truncated = false},
      {.name = "over the cap fails", .size = 100000, .cap = 1000, .when = OverLimit::Fail, .ok = false, .truncated = false},
      {.name = "over the cap truncates", .size = 100000, .cap = 1000, .when = OverLimit::Truncate, .ok = true, .truncated = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Do(ctx_, {.URL = URL(fmt::format("/big?n={}", c.size)), .MaxResponseBytes = c.cap, .WhenTooLarge = c.when});
    ASSERT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrResponseTooLarge));
      continue;
    }
    EXPECT_EQ(r->Truncated, c.truncated);
    EXPECT_EQ(r->Body.size(), std::min(c.size, c.cap));
  }
}

TEST_F(ClientTest, TimesOut) {
  // The handler never answers: only the request's own time-out ends it.
  auto r = Do(ctx_, {.URL = URL("/slow"), .Timeout = milliseconds(300)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(netdiag::ErrTimeout)) << r.error().Message();
  EXPECT_FALSE(r.error().Is(base::ErrDeadlineExceeded)) << "the request's limit, not a context's";

  auto [ctx, cancel] = base::WithTimeout(ctx_, milliseconds(300));
  r = Do(ctx, {.URL = URL("/slow")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_TRUE(r.error().Is(netdiag::ErrTimeout));
}

TEST_F(ClientTest, StopsPromptlyWhenTheContextIsCancelled) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Cancelled once the server holds the request; the request's own limit is
  // far away, so only the cancellation can end it with ErrCanceled.
  std::thread canceller([this, cancel] {
    EXPECT_TRUE(base::testing::Eventually([&] { return plain_->Stats().Requests == 1; },
                                          "the server holds the slow request"));
    cancel();
  });
  auto r = Do(ctx, {.URL = URL("/slow"), .Timeout = std::chrono::minutes(2)});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled)) << r.error().Message();
  EXPECT_FALSE(r.error().Is(netdiag::ErrTimeout)) << r.error().Message();
  EXPECT_TRUE(base::testing::Eventually([&] { return plain_->Stats().Requests == 0; }, "the server sees the client go"));
}

TEST_F(ClientTest, FollowsRedirectsWithinTheLimit) {
  const struct {
    std::string_view name;
    std::string path;
    std::string method = "GET";
    int max_redirects;
    long status;
    std::string_view body;
    const Sentinel* err;
  } kCases[] = {
      {.name = "three hops", .path = "/redirect/3", .max_redirects = 10, .status = 200, .body = "landed", .err = nullptr},
      {.name = "limit reached", .path = "/redirect/3", .max_redirects = 2, .status = 0, .body = "", .err = &ErrTooManyRedirects},
      {.name = "no following", .path = "/redirect/3", .max_redirects = 0, .status = 302, .body = "", .err = nullptr},
      {.name = "see other turns POST into GET", .path = "/see-other", .method = "POST", .max_redirects = 10, .status = 200,
       .body = "GET ", .err = nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Do(ctx_, {.Method = c.method, .URL = URL(c.path), .Body = c.method == "POST" ? "data" : "", .MaxRedirects = c.max_redirects});
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(*c.err)) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r->Body, c.body);
    }
  }
  auto ftp = Do(ctx_, {.URL = URL("/ftp")});
  EXPECT_FALSE(ftp) << "redirects go to http and https only";
  EXPECT_FALSE(Do(ctx_, {.URL = "ftp://127.0.0.1/x"}));
  EXPECT_FALSE(Do(ctx_, {.URL = "file:///etc/passwd"}));
}

// The client's own texts read in the reader's language after the request
// they belong to.
TEST_F(ClientTest, OwnFailuresReadInEnglishAndGerman) {
  const struct {
    std::string_view name;
    Request req;
    std::string en, de;
  } kCases[] = {
      {.name = "body over the cap",
       .req = {.URL = URL("/big?n=100000"), .MaxResponseBytes = 1000},
       .en = "GET " + URL("/big?n=100000") + ": response body larger than 1000 bytes",
       .de = "GET " + URL("/big?n=100000") + ": Antwort größer als 1000 Bytes"},
      {.name = "redirect limit",
       .req = {.URL = URL("/redirect/3"), .MaxRedirects = 2},
       .en = "GET " + URL("/redirect/3") + ": stopped after 2 redirects",
       .de = "GET " + URL("/redirect/3") + ": nach 2 Weiterleitungen abgebrochen"},
      {.name = "other scheme",
       .req = {.URL = "ftp://127.0.0.1/x"},
       .en = "GET ftp://127.0.0.1/x: unsupported protocol scheme \"ftp\"",
       .de = "GET ftp://127.0.0.1/x: nicht unterstütztes Protokoll \"ftp\""},
      {.name = "header with a line break",
       .req = {.Method = "POST", .URL = URL("/"), .Header = {{"X-A", "a\r\nX-B: b"}}},
       .en = "POST " + URL("/") + ": invalid header field \"X-A\"",
       .de = "POST " + URL("/") + ": ungültiges Header-Feld \"X-A\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Do(ctx_, c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.en);
    EXPECT_EQ(i18n::ErrorIn("de", r.error()), c.de);
  }
}

TEST_F(ClientTest, ClassifiesConnectionFailures) {
  int closed_port = 0;
  {
    auto s = httpd::Server::Listen({.Addr = "127.0.0.1:0", .Handler = [](httpd::Request&, httpd::Response&) {}});
    ASSERT_TRUE(s);
    closed_port = (*s)->Port();
  }
  auto refused = Do(ctx_, {.URL = fmt::format("http://127.0.0.1:{}/", closed_port)});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(netdiag::ErrNetwork)) << refused.error().Message();
  EXPECT_TRUE(refused.error().Message().starts_with("GET http://127.0.0.1:")) << refused.error().Message();
  // The refusal is said in German too, libcurl's words behind it; English stays libcurl's.
  const std::string german = i18n::ErrorIn("de", refused.error());
  EXPECT_NE(german.find("Verbindung abgelehnt (Failed to connect"), std::string::npos) << german;
  EXPECT_EQ(i18n::ErrorIn("en", refused.error()), refused.error().Message());

  // A URL that carries a token names only its scheme and host.
  auto short_url = Do(ctx_, {.URL = fmt::format("http://user:pw@127.0.0.1:{}/hook/tok3n?sig=s3cret", closed_port),
                             .ShortURLInErrors = true});
  ASSERT_FALSE(short_url);
  EXPECT_TRUE(short_url.error().Message().starts_with(fmt::format("GET http://127.0.0.1:{}/…: ", closed_port)))
      << short_url.error().Message();
  for (std::string_view secret : {"tok3n", "s3cret", "pw@"}) {
    EXPECT_EQ(short_url.error().Message().find(secret), std::string::npos) << secret;
  }

  auto proxy = Do(ctx_, {.URL = URL("/hello"), .Proxy = {.URL = fmt::format("http://127.0.0.1:{}", closed_port)}});
  ASSERT_FALSE(proxy);
  EXPECT_TRUE(proxy.error().Is(netdiag::ErrProxyConnect)) << proxy.error().Message();
  EXPECT_NE(proxy.error().Message().find("proxyconnect"), std::string::npos);

  auto excepted = Do(ctx_, {.URL = URL("/hello"),
                            .Proxy = {.URL = fmt::format("http://127.0.0.1:{}", closed_port), .NoProxy = "127.0.0.1"}});
  ASSERT_TRUE(excepted) << excepted.error().Message();
  EXPECT_EQ(excepted->Body, "hello");
}

TEST_F(ClientTest, VerifiesTheServer) {
  std::string ca = Read(pki_->CACert), foreign = Read(pki_->ForeignCACert);
  auto leaf = httpd::Certificate::LoadFiles(pki_->ServerCertA, pki_->ServerKeyA);
  ASSERT_TRUE(leaf);
  std::string pin = Fingerprint((*leaf)->Leaf());
  const struct {
    std::string_view name;
    std::string ca;
    bool insecure = false;
    bool hook = false;
    bool hook_accepts = false;
    bool ok;
    bool hook_saw_verified = false;
  } kCases[] = {
      {.name = "own roots", .ca = ca, .ok = true},
      {.name = "system roots do not know the test CA", .ca = "", .ok = false},
      {.name = "foreign roots", .ca = foreign, .ok = false},
      {.name = "pin accepts an unverified chain", .ca = "", .hook = true, .hook_accepts = true, .ok = true},
      {.name = "pin refuses", .ca = "", .hook = true, .hook_accepts = false, .ok = false},
      {.name = "pin sees a verified chain", .ca = ca, .hook = true, .hook_accepts = true, .ok = true, .hook_saw_verified = true},
      {.name = "insecure", .ca = "", .insecure = true, .ok = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Request req{.URL = SecureURL("/hello"), .CAPEM = c.ca, .InsecureSkipVerify = c.insecure};
    std::optional<PeerChain> seen;
    if (c.hook) {
      req.VerifyPeer = [&](const PeerChain& chain) -> Result<void> {
        seen = PeerChain{.Verified = chain.Verified, .VerifyError = chain.VerifyError, .Host = chain.Host};
        if (chain.Certificates.empty() || Fingerprint(chain.Certificates.front()) != pin) return Error("not the pinned certificate");
        if (!c.hook_accepts) return Error("pinned to another server");
        return Ok();
      };
    }
    auto r = Do(ctx_, req);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    if (!r) {
      EXPECT_TRUE(r.error().Is(netdiag::ErrCertificate)) << r.error().Message();
    }
    if (c.hook) {
      ASSERT_TRUE(seen);
      EXPECT_EQ(seen->Verified, c.hook_saw_verified) << seen->VerifyError;
      EXPECT_EQ(seen->Host, "127.0.0.1");
    }
    if (c.hook && !c.hook_accepts && !r) {
      EXPECT_NE(r.error().Message().find("pinned to another server"), std::string::npos);
    }
  }
}

// Extra roots are trusted beside the machine's, not instead of them: a
// server of either passes, one of neither fails. A second test PKI's root
// stands in for a public one in the machine's store.
TEST_F(ClientTest, TrustsExtraRootsBesideTheMachinesRoots) {
  auto dir = base::TempDir::Make("httpc-machine-roots");
  ASSERT_TRUE(dir);
  auto machine_pki = httpd::TestPKI::Make(dir->Path());
  ASSERT_TRUE(machine_pki) << machine_pki.error().Message();
  // The machine's roots are read once per process, at the first request with
  // extra roots, which no other test here makes.
  ::setenv("SSL_CERT_FILE", machine_pki->CACert.c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir->Path().c_str(), 1);
  auto cert = httpd::Certificate::LoadFiles(machine_pki->ServerCertA, machine_pki->ServerKeyA);
  ASSERT_TRUE(cert) << cert.error().Message();
  auto machine_server = httpd::Server::Listen({.Addr = "127.0.0.1:0",
                                               .Handler = router_.AsHandler(),
                                               .TLS = httpd::TLSOptions{.GetCertificate = [c = *cert] { return c; }},
                                               .HeaderTimeout = kPatient,
                                               .Runtime = &runtime_});
  ASSERT_TRUE(machine_server) << machine_server.error().Message();
  const std::string machine_url = fmt::format("https://127.0.0.1:{}/hello", (*machine_server)->Port());
  const struct {
    std::string_view name;
    std::string extra;
    std::string url;
    bool ok;
    bool alone = false;  // the same text as the only roots
  } kCases[] = {
      {"a server of the extra root", Read(pki_->CACert), SecureURL("/hello"), true},
      {"a server of the machine's root", Read(pki_->CACert), machine_url, true},
      {"the same root alone leaves the machine's out", Read(pki_->CACert), machine_url, false, true},
      {"a server of neither", Read(pki_->ForeignCACert), SecureURL("/hello"), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Request req{.URL = c.url, .Timeout = kPatient};
    (c.alone ? req.CAPEM : req.ExtraRootsPEM) = c.extra;
    auto r = Do(ctx_, req);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    if (!r) {
      EXPECT_TRUE(r.error().Is(netdiag::ErrCertificate)) << r.error().Message();
    }
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

TEST_F(ClientTest, PresentsAClientCertificateFromMemory) {
  std::string ca = Read(pki_->CACert);
  auto anonymous = Do(ctx_, {.URL = SecureURL("/whoami"), .CAPEM = ca});
  ASSERT_TRUE(anonymous) << anonymous.error().Message();
  EXPECT_EQ(anonymous->Body, "anonymous");

  auto agent = Do(ctx_, {.URL = SecureURL("/whoami"), .CAPEM = ca, .ClientCertPEM = Read(pki_->ClientCert),
                         .ClientKeyPEM = base::Secret(Read(pki_->ClientKey))});
  ASSERT_TRUE(agent) << agent.error().Message();
  EXPECT_EQ(agent->Body, "agent-1");

  auto foreign = Do(ctx_, {.URL = SecureURL("/whoami"), .CAPEM = ca, .ClientCertPEM = Read(pki_->ForeignClientCert),
                           .ClientKeyPEM = base::Secret(Read(pki_->ForeignClientKey))});
  EXPECT_FALSE(foreign) << "the server refuses a certificate from another CA";
}

TEST_F(ClientTest, PooledRequestsShareConnections) {
  std::string ca = Read(pki_->CACert);
  auto peer = [&](const std::string& url, std::shared_ptr<ConnectionPool> pool, int* hook_calls = nullptr) {
    Request req{.URL = url, .CAPEM = ca, .Pool = std::move(pool)};
    if (hook_calls != nullptr) {
      req.VerifyPeer = [hook_calls](const PeerChain& chain) -> Result<void> {
        ++*hook_calls;
        return chain.Verified ? Ok() : Result<void>(Error("unverified"));
      };
    }
    auto r = Do(ctx_, req);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->Body : "";
  };
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    auto url = [&](std::string_view path) { return tls ? SecureURL(path) : URL(path); };
    EXPECT_NE(peer(url("/peer"), nullptr), peer(url("/peer"), nullptr)) << "without a pool each request connects";

    auto pool = std::make_shared<ConnectionPool>();
    int hook_calls = 0;
    std::string first = peer(url("/peer"), pool, &hook_calls);
    EXPECT_EQ(peer(url("/peer"), pool, &hook_calls), first);
    EXPECT_EQ(peer(url("/peer"), pool, &hook_calls), first);
    if (tls) {
      EXPECT_EQ(hook_calls, 1) << "a reused connection is not checked again";
    }

    // A connection the server closed is not reused.
    EXPECT_EQ(peer(url("/close"), pool), "bye");
    std::string after = peer(url("/peer"), pool);
    EXPECT_NE(after, first);
    EXPECT_FALSE(after.empty());
  }
}

TEST_F(ClientTest, AFreshSessionsPoolChecksEveryNewConnection) {
  std::string ca = Read(pki_->CACert);
  for (auto sessions : {ConnectionPool::TLSSessions::Resume, ConnectionPool::TLSSessions::Fresh}) {
    bool fresh = sessions == ConnectionPool::TLSSessions::Fresh;
    SCOPED_TRACE(fresh ? "fresh" : "resume");
    auto pool = std::make_shared<ConnectionPool>(sessions);
    int hook_calls = 0;
    auto peer = [&](std::string_view path) {
      Request req{.URL = SecureURL(path), .CAPEM = ca, .Pool = pool};
      req.VerifyPeer = [&hook_calls](const PeerChain& chain) -> Result<void> {
        ++hook_calls;
        return chain.Verified ? Ok() : Result<void>(Error("unverified"));
      };
      auto r = Do(ctx_, req);
      EXPECT_TRUE(r) << r.error().Message();
      return r ? r->Body : "";
    };
    std::string first = peer("/peer");
    EXPECT_EQ(peer("/peer"), first) << "a kept-alive connection is reused";
    EXPECT_EQ(peer("/close"), "bye");
    std::string second = peer("/peer");
    EXPECT_NE(second, first);
    if (fresh) {
      EXPECT_EQ(hook_calls, 2) << "each of the two connections had a full handshake";
    } else {
      EXPECT_GE(hook_calls, 1);
    }
  }
}

TEST_F(ClientTest, APoolServesConcurrentRequests) {
  auto pool = std::make_shared<ConnectionPool>();
  std::string ca = Read(pki_->CACert);
  constexpr int kThreads = 8, kEach = 20;
  std::mutex mu;
  std::set<std::string> peers;
  int failures = 0;
  std::string first_failure;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&] {
      for (int j = 0; j < kEach; j++) {
        auto r = Do(ctx_, {.URL = SecureURL("/peer"), .Timeout = kPatient, .CAPEM = ca, .Pool = pool});
        std::lock_guard lock(mu);
        if (r) {
          peers.insert(r->Body);
        } else if (failures++ == 0) {
          first_failure = r.error().Message();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0) << "the first: " << first_failure;
  // At most one connection per thread is ever open at once, and an idle one is reused.
  EXPECT_LE(peers.size(), static_cast<std::size_t>(kThreads));
}

TEST(ClientRequestTest, RefusesHeaderInjection) {
  auto r = Do(base::Context::Background(), {.URL = "http://127.0.0.1:1/", .Header = {{"X-A", "a\r\nX-B: b"}}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("invalid header field"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::httpc
