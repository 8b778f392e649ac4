// GET /api/v1/certificates as a stream: the body byte for byte as the whole
// list encoded at once, over every filter and across pages; a client that
// reads nothing holds the list's reading back; a store failure after the
// first bytes cuts the body; and the same over a loopback connection to a
// client that reads slowly.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "httpd/exchange_testing.h"
#include "httpd/server.h"
#include "store/certificate_repo.h"
#include "store/project_repo.h"
#include "web/certs/api_internal.h"
#include "web/testing.h"

namespace quorvane::web {
namespace {

using testing::TestServer;

constexpr std::string_view kListToken = "list-test-token";

// The list as the handler encoded it whole before it streamed: every row
// of the one list query, filtered by project, each record after a comma.
std::string wholeListBody(TestServer& t, const std::optional<std::string>& project) {
  auto all = t.certs().List(base::Context::Background());
  QV_CHECK(all.has_value(), "the list reads back");
  std::string body = "[";
  bool first = true;
  for (const auto& c : *all) {
    if (project && c.ProjectID != *project) continue;
    if (!first) body += ',';
    first = false;
    appendCertificateDTO(body, c);
  }
  return body + "]\n";
}

// Copies every stored certificate `copies` times under new IDs. A copy's
// name is its original's with a number out of 7 after it, so names tie
// across copies and their order comes from the IDs.
void copyCertificates(TestServer& t, int copies) {
  constexpr std::string_view kColumns =
      "sans, status, key_type, challenge_type, ca_dir_url, account_email, dns_provider, http_iface, http_port, "
      "tls_iface, tls_port, renew_before_days, eab_kid, eab_hmac, not_after, last_error, retry_count, "
      "next_attempt_at, last_renewed_at, created_at, updated_at, dns_credential_id, http_webroot, http_agent_id, "
      "project_id, dns_from_project, last_error_msg, source, is_ca, issuer, local_ca_id, validity_days, purpose, "
      "revoke_superseded";
  std::string sql = "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) "
                    "INSERT INTO certificates (id, common_name, " +
                    std::string(kColumns) + ") SELECT lower(hex(randomblob(16))), common_name || '-' || (i % 7), " +
                    std::string(kColumns) + " FROM certificates, k";
  QV_CHECK(t.db().Exec(base::Context::Background(), sql, copies).has_value(), "the copies are stored");
}

struct listServer {
  listServer() : t({.Token = std::string(kListToken), .CertificateStores = true}) {
    t.db().TraceForTest([this](std::string_view sql) {
      if (!sql.starts_with("SELECT") || sql.find(" FROM certificates ") == std::string_view::npos) return;
      std::lock_guard lock(mu);
      pages++;
      cv.notify_all();
    });
  }
  ~listServer() { t.db().TraceForTest(nullptr); }

  httpd::TestRequest Request(std::string target) {
    httpd::TestRequest req{.Target = std::move(target)};
    req.Header.Set("Authorization", "Bearer " + std::string(kListToken));
    return req;
  }
  // Waits until the handler has read two pages or returned.
  void WaitUnderWay() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return pages >= 2 || returned; });
  }
  void WaitReturned() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return returned.load(); });
  }
  // Serves ex on a thread of its own to a client that reads nothing until
  // its writes are released, once the list is under way.
  std::thread ServeHeld(httpd::TestExchange& ex) {
    CountPages();
    ex.HoldStreamWrites(true);
    std::thread serve([this, &ex] {
      ex.Serve(t.Handler());
      Returned();
    });
    WaitUnderWay();
    return serve;
  }
  // Counts the pages read from now on.
  void CountPages() {
    std::lock_guard lock(mu);
    pages = 0;
  }
  void Returned() {
    std::lock_guard lock(mu);
    returned = true;
    cv.notify_all();
  }

  TestServer t;
  std::mutex mu;
  std::condition_variable cv;
  int pages = 0;
  std::atomic<bool> returned = false;
};

TEST(CertificateListStreamTest, BodyIsTheWholeListByteForByte) {
  listServer s;
  TestServer& t = s.t;
  store::Project web{.Name = "Web"};
  ASSERT_TRUE(t.projects().Create(base::Context::Background(), web).has_value());
  const auto stored = [&](store::Certificate c) {
    ASSERT_TRUE(t.certs().Create(base::Context::Background(), c).has_value());
  };
  auto check = [&](std::string_view name) {
    SCOPED_TRACE(name);
    const struct {
      std::string target;
      std::optional<std::string> project;
    } kFilters[] = {
        {"/api/v1/certificates", std::nullopt},
        {"/api/v1/certificates?project=" + web.ID, web.ID},
        {"/api/v1/certificates?project=", ""},
        {"/api/v1/certificates?project=other", "other"},
    };
    for (const auto& f : kFilters) {
      SCOPED_TRACE(f.target);
      auto res = httpd::ServeForTest(t.Handler(), s.Request(f.target));
      EXPECT_EQ(res.Status, 200);
      EXPECT_EQ(res.Header.Get("Content-Type"), "application/json");
      EXPECT_EQ(res.Body, wholeListBody(t, f.project));
    }
  };
  check("empty");
  stored({.CommonName = "b.example", .SANs = {"www.b.example"}, .Status = "active", .ProjectID = web.ID});
  stored({.CommonName = "a.example", .Status = "error", .LastError = "acme: \"no\" records"});
  // A form may have stored bytes that are no UTF-8.
  stored({.CommonName = "c\xff.example", .ProjectID = web.ID, .Source = "imported", .IsCA = true});
  check("one page");
  // 3 stored and 128 copies each: 387 rows over four pages, with ties of
  // a name on the pages' edges.
  copyCertificates(t, 128);
  check("pages");
}

TEST(CertificateListStreamTest, ReadsOnePageAfterAnotherAsTheClientTakesThem) {
  listServer s;
  store::Certificate c{.CommonName = "c.example", .SANs = {"www.c.example", "api.c.example"}};
  ASSERT_TRUE(s.t.certs().Create(base::Context::Background(), c).has_value());
  copyCertificates(s.t, 4999);

  httpd::TestExchange ex(s.Request("/api/v1/certificates"));
  // The client reads nothing: the list has read a few pages of the forty
  // and waits for room, but not on the worker, which the handler gave back.
  std::thread serve = s.ServeHeld(ex);
  s.WaitReturned();
  EXPECT_TRUE(s.returned) << "the handler holds its worker while the client reads nothing";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(s.mu);
    EXPECT_LE(s.pages, 8) << "pages read ahead of the client";
  }
  EXPECT_EQ(ex.Body(), "");
  ex.HoldStreamWrites(false);
  serve.join();
  ASSERT_TRUE(ex.Wait(std::chrono::seconds(10)));
  EXPECT_EQ(ex.Body(), wholeListBody(s.t, std::nullopt));
}

TEST(CertificateListStreamTest, StoreFailureAfterTheFirstBytesCutsTheBody) {
  listServer s;
  store::Certificate c{.CommonName = "c.example"};
  ASSERT_TRUE(s.t.certs().Create(base::Context::Background(), c).has_value());
  copyCertificates(s.t, 999);
  const std::string whole = wholeListBody(s.t, std::nullopt);

  httpd::TestExchange ex(s.Request("/api/v1/certificates"));
  std::thread serve = s.ServeHeld(ex);
  // Waits for the connection the page being read holds; the next page's
  // statement then finds no table.
  ASSERT_TRUE(s.t.db().Exec(base::Context::Background(), "ALTER TABLE certificates RENAME TO gone").has_value());
  ex.HoldStreamWrites(false);
  serve.join();
  ASSERT_TRUE(ex.Wait(std::chrono::seconds(10)));
  const std::string body = ex.Body();
  EXPECT_EQ(ex.Status(), 200);
  EXPECT_TRUE(body.starts_with("[{")) << body.substr(0, 100);
  EXPECT_LT(body.size(), whole.size());
  EXPECT_EQ(whole.substr(0, body.size()), body);
  EXPECT_FALSE(nlohmann::json::accept(body)) << "a cut list must not read as a shorter one";
  EXPECT_TRUE(ex.StreamAborted()) << "a complete answer would tell the client the list had ended";
}

// The largest send buffer the kernel grows a socket's to: what the server's
// side of the connection may hold beside the process.
std::size_t kernelSendBufferMax() {
  auto text = base::ReadFile("/proc/sys/net/ipv4/tcp_wmem");
  if (!text) return 4u << 20;
  std::size_t low = 0, initial = 0, max = 0;
  std::istringstream(*text) >> low >> initial >> max;
  return max;
}

// The body of a chunked answer.
std::string dechunk(std::string_view chunked) {
  std::string out;
  while (true) {
    auto line = chunked.find("\r\n");
    if (line == std::string_view::npos) return out;
    std::size_t size = std::stoul(std::string(chunked.substr(0, line)), nullptr, 16);
    if (size == 0) return out;
    out.append(chunked.substr(line + 2, size));
    chunked.remove_prefix(line + 2 + size + 2);
  }
}

TEST(CertificateListStreamTest, SlowClientOverTheNetworkGetsTheWholeListFromABoundedServer) {
  listServer s;
  store::Certificate c{.CommonName = "c.example",
                       .SANs = {"www.c.example", "api.c.example", "mail.c.example", "cdn.c.example"},
                       .Status = "error",
                       .LastError = "acme: urn:ietf:params:acme:error:dns: no valid A records found"};
  ASSERT_TRUE(s.t.certs().Create(base::Context::Background(), c).has_value());
  // Some 14 MB of records, well beyond what the kernel buffers for the
  // connection, so a server holding the list whole cannot pass.
  copyCertificates(s.t, 34999);
  const std::string whole = wholeListBody(s.t, std::nullopt);
  const std::size_t kernel = kernelSendBufferMax();
  ASSERT_GT(whole.size(), 3 * kernel);
  s.CountPages();

  std::atomic<std::size_t> received = 0;
  std::atomic<std::size_t> unsent_at_return = 0;
  httpd::Runtime runtime{httpd::RuntimeOptions{.IOThreads = 1, .Workers = 4}};
  auto listener = httpd::Server::Listen({.Addr = "127.0.0.1:0",
                                         .Handler =
                                             [&](httpd::Request& r, httpd::Response& w) {
                                               s.t.Handler()(r, w);
                                               unsent_at_return = whole.size() - std::min(whole.size(), received.load());
                                               s.Returned();
                                             },
                                         .Runtime = &runtime});
  ASSERT_TRUE(listener) << listener.error().Message();

  // A connection with a small receive window, so that what waits is on the
  // server's side, and the request sent on it.
  constexpr int rcvbuf = 256 * 1024;
  auto request = [&](std::string_view method) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>((*listener)->Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string text = fmt::format("{} /api/v1/certificates HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "Authorization: Bearer {}\r\nConnection: close\r\n\r\n",
                                   method, kListToken);
    EXPECT_EQ(send(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    return fd;
  };
  int fd = request("GET");

  // Nothing is read until the list is under way; then a little at a time.
  s.WaitUnderWay();
  std::string answer;
  std::vector<char> buf(64 * 1024);
  while (true) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    answer.append(buf.data(), static_cast<std::size_t>(n));
    received = answer.size();
    if (answer.ends_with("\r\n0\r\n\r\n")) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  close(fd);

  auto head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  const std::string head = answer.substr(0, head_end);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_TRUE(answer.ends_with("\r\n0\r\n\r\n"));
  EXPECT_EQ(dechunk(std::string_view(answer).substr(head_end + 4)), whole);
  EXPECT_TRUE(s.returned);
  // What the client had not received when the handler was done is what the
  // server held for it: the pieces waiting in the connection and the
  // socket's buffers, not the list.
  EXPECT_LE(unsent_at_return, kernel + 2 * static_cast<std::size_t>(rcvbuf) + (1u << 20))
      << "of " << whole.size() << " bytes";

  // A HEAD request's stream ends with its header: the handler stops at its
  // first page instead of waiting for room that never comes.
  s.CountPages();
  s.returned = false;
  fd = request("HEAD");
  s.WaitReturned();
  EXPECT_TRUE(s.returned) << "the handler of a HEAD request still waits";
  close(fd);
}

}  // namespace
}  // namespace quorvane::web
