// The web layer's side of the network scan with the scan itself replaced:
// stored ranges, the two forms, one scan at a time, what a scan stores,
// logs and audits, the daily loop on a fake clock, and the stop.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/clock.h"
#include "base/wake.h"
#include "httpd/exchange_testing.h"
#include "httpd/values.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "web/netscan_internal.h"
#include "web/testing.h"

namespace quorvane::web {

using Scanner = std::function<netscan::ScanResult(const base::Context&, const std::vector<std::string>&)>;

struct NetScanInternalsForTest {
  static void SetScanner(Server& s, Scanner fn) { s.scanner_ = std::move(fn); }
  static void SetClock(Server& s, const base::Clock& c) { s.clock_ = &c; }
  static bool StartScan(Server& s, std::string_view actor) { return s.startScan(actor); }
  static bool Busy(Server& s) { return s.scanBusy(); }
  static void RunScan(Server& s, std::string_view actor) { s.runScan(base::Context::Background(), actor); }
};

namespace {

using testing::TestServer;
using testing::TestServerOptions;

const base::Time kSeen = std::chrono::sys_days{std::chrono::year{2026} / 12 / 1};

netscan::Finding Found(std::string host, int port) {
  return netscan::Finding{.Host = std::move(host),
                          .Hostname = "web.corp.test",
                          .Port = port,
                          .Thumbprint = std::string(40, 'A'),
                          .Subject = "web.corp.test",
                          .Issuer = "Corp CA",
                          .DNSNames = {"web.corp.test", "www.corp.test"},
                          .NotAfter = kSeen + std::chrono::hours(24 * 90),
                          .SelfSigned = false,
                          .Product = "nginx",
                          .Banner = "nginx/1.22.1",
                          .SeenAt = kSeen};
}

// A scan that waits until the test lets it finish (or its context ends).
class gate {
 public:
  netscan::ScanResult Run(const base::Context& ctx, netscan::ScanResult result) {
    std::unique_lock lock(mu_);
    entered_++;
    cv_.notify_all();
    while (!open_ && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(20));
    if (ctx.Done() && !open_) result.Err = ctx.Err();
    return result;
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

class NetScanWebTest : public ::testing::Test {
 protected:
  NetScanWebTest()
      : lines_(std::make_shared<logging::LineBuffer>()),
        t_(TestServerOptions{.Adjust = [this](ServerOptions& o) {
          o.logger = std::make_shared<logging::Logger>(logging::Level::Info, logging::Format::Text, lines_);
        }}) {}

  ~NetScanWebTest() override { Stop(); }

  void Stop() {
    cancel_();
    tasks_.Wait();
  }

  httpd::TestResult Post(std::string_view path, const std::vector<std::pair<std::string, std::string>>& fields,
                         std::string_view role = "operator") {
    auto s = t_.Session("otto", role);
    httpd::Values v;
    for (const auto& [k, val] : fields) v.Add(k, val);
    v.Add("csrf_token", s.CSRF);
    httpd::TestRequest req{.Method = "POST", .Target = std::string(path), .Body = v.Encode()};
    req.Header.Set("Host", "q.test");
    req.Header.Set("Cookie", t_.CookieName() + "=" + s.Token);
    req.Header.Set("X-CSRF-Token", s.CSRF);
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    return httpd::ServeForTest(t_.Handler(), std::move(req));
  }

  void SetRanges(std::string_view value) {
    ASSERT_TRUE(t_.settings().Set(base::Context::Background(), "netscan.ranges", value));
  }

  std::vector<store::AuditEntry> Audits(std::string_view action) {
    std::vector<store::AuditEntry> out;
    std::vector<store::AuditEntry> all = t_.audit().List(base::Context::Background(), 100).value();
    for (auto& e : all) {
      if (e.Action == action) out.push_back(std::move(e));
    }
    return out;
  }

  bool Logged(std::string_view text) {
    for (const auto& l : lines_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  bool WaitIdle() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (NetScanInternalsForTest::Busy(t_.server())) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::shared_ptr<logging::LineBuffer> lines_;
  base::FakeClock clock_{kSeen};
  TestServer t_;
  std::pair<base::Context, base::CancelFunc> run_ = base::WithCancel(base::Context::Background());
  base::Context& ctx_ = run_.first;
  base::CancelFunc& cancel_ = run_.second;
  // Declared last: destroyed (joined) first.
  base::TaskGroup tasks_;
};

TEST(NetScanHelpersTest, SplitLinesAndDetail) {
  EXPECT_EQ(splitLines("a\r\n\r\n  # c \n b\t\n\n10.0.0.0/30\r\n"),
            (std::vector<std::string>{"a", "# c", "b", "10.0.0.0/30"}));
  EXPECT_TRUE(splitLines("").empty());
  EXPECT_TRUE(splitLines(" \r\n\n").empty());
  EXPECT_EQ(formatScanDetail(3, 0), (std::vector<i18n::Msg>{i18n::M("msg.audit.scan", "3")}));
  EXPECT_EQ(formatScanDetail(0, -1), (std::vector<i18n::Msg>{i18n::M("msg.audit.scan", "0")}));
  EXPECT_EQ(formatScanDetail(7, 61438), (std::vector<i18n::Msg>{i18n::M("msg.audit.scan_capped", "7", "61438")}));
  EXPECT_EQ(i18n::Text(formatScanDetail(7, 61438)).String(), "7 endpoints, 61438 addresses skipped (cap reached)");
}

TEST_F(NetScanWebTest, SavingRangesNormalisesStoresAndAudits) {
  auto got = Post("/certificates/found/ranges", {{"ranges", "10.0.0.0/30\r\n\r\n# office\n  web01:443 \n\n[::1]"}});
  EXPECT_EQ(got.Status, 303);
  EXPECT_EQ(got.Header.Get("Location"), "/certificates/found?scan=saved");
  EXPECT_EQ(t_.settings().Get(base::Context::Background(), "netscan.ranges").value(),
            std::optional<std::string>("10.0.0.0/30\n# office\nweb01:443\n[::1]"));
  auto audits = Audits("network_scan_config");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Actor, "otto");
  EXPECT_EQ(audits[0].Target, "network");
  EXPECT_EQ(audits[0].Detail, "4 ranges");

  // An empty box stores an empty value, and then "Scan now" starts nothing.
  ASSERT_EQ(Post("/certificates/found/ranges", {{"ranges", ""}}).Status, 303);
  EXPECT_EQ(t_.settings().Get(base::Context::Background(), "netscan.ranges").value(), std::optional<std::string>(""));
  int scans = 0;
  NetScanInternalsForTest::SetScanner(t_.server(), [&](const base::Context&, const std::vector<std::string>&) {
    scans++;
    return netscan::ScanResult{};
  });
  t_.server().StartNetScan(ctx_, tasks_);
  auto now = Post("/certificates/found/scan", {{"ranges", "10.0.0.1"}});
  EXPECT_EQ(now.Header.Get("Location"), "/certificates/found?scan=saved");
  Stop();
  EXPECT_EQ(scans, 0);
}

TEST_F(NetScanWebTest, ScanNowStartsOneScanAtATime) {
  SetRanges("10.0.0.0/30");
  gate g;
  std::vector<std::string> seen;
  NetScanInternalsForTest::SetScanner(t_.server(), [&](const base::Context& ctx, const std::vector<std::string>& l) {
    seen = l;
    return g.Run(ctx, netscan::ScanResult{.Findings = {Found("10.0.0.1", 443)}, .Skipped = 0, .Err = std::nullopt});
  });
  t_.server().StartNetScan(ctx_, tasks_);

  // The form's own text is not what is scanned: the stored ranges are.
  auto first = Post("/certificates/found/scan", {{"ranges", "192.168.0.1"}});
  EXPECT_EQ(first.Status, 303);
  EXPECT_EQ(first.Header.Get("Location"), "/certificates/found?scan=started");
  ASSERT_TRUE(g.WaitEntered(1));
  EXPECT_TRUE(NetScanInternalsForTest::Busy(t_.server()));
  EXPECT_EQ(Post("/certificates/found/scan", {}).Header.Get("Location"), "/certificates/found?scan=busy");

  g.Open();
  ASSERT_TRUE(WaitIdle()) << "the scan ended";
  EXPECT_EQ(seen, std::vector<std::string>{"10.0.0.0/30"});
  EXPECT_EQ(t_.scans().List(base::Context::Background()).value().size(), 1u);
  auto audits = Audits("network_scan");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Actor, "otto");
  EXPECT_EQ(audits[0].Detail, "1 endpoints");
  EXPECT_EQ(Post("/certificates/found/scan", {}).Header.Get("Location"), "/certificates/found?scan=started");
  ASSERT_TRUE(WaitIdle());
}

TEST_F(NetScanWebTest, WhatAScanStoresLogsAndAudits) {
  SetRanges("# a comment counts as a line\n10.0.0.0/16");
  const struct {
    std::string_view name;
    netscan::ScanResult result;
    std::size_t stored;
    std::string audit;  // "" for none
    std::string log;
  } kCases[] = {
      {.name = "complete with findings",
       .result = {.Findings = {Found("10.0.0.9", 443), Found("10.0.0.10", 443)}, .Skipped = 0, .Err = std::nullopt},
       .stored = 2, .audit = "2 endpoints", .log = "network scan finished"},
      {.name = "unresolvable name keeps the last results",
       .result = {.Findings = {}, .Skipped = 0,
                  .Err = Error("cannot resolve \"web01\": lookup web01: no such host")},
       .stored = 2, .audit = "", .log = "cannot resolve"},
      {.name = "cut at the limit with findings stores them",
       .result = {.Findings = {Found("10.0.0.1", 8443)}, .Skipped = 0, .Err = Error("context deadline exceeded")},
       .stored = 1, .audit = "1 endpoints", .log = "network scan finished"},
      {.name = "cut at the limit without findings keeps them",
       .result = {.Findings = {}, .Skipped = 0, .Err = Error("context deadline exceeded")},
       .stored = 1, .audit = "", .log = "context deadline exceeded"},
      {.name = "capped block",
       .result = {.Findings = {Found("10.0.0.1", 443), Found("10.0.0.1", 8443)}, .Skipped = 61438, .Err = std::nullopt},
       .stored = 2, .audit = "2 endpoints, 61438 addresses skipped (cap reached)", .log = "skipped=61438"},
      {.name = "nothing found clears the results",
       .result = {.Findings = {}, .Skipped = 0, .Err = std::nullopt},
       .stored = 0, .audit = "0 endpoints", .log = "endpoints=0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t audits_before = Audits("network_scan").size();
    NetScanInternalsForTest::SetScanner(t_.server(),
                                        [&](const base::Context&, const std::vector<std::string>&) { return c.result; });
    NetScanInternalsForTest::RunScan(t_.server(), "system");
    auto rows = t_.scans().List(base::Context::Background()).value();
    EXPECT_EQ(rows.size(), c.stored);
    auto audits = Audits("network_scan");
    if (c.audit.empty()) {
      EXPECT_EQ(audits.size(), audits_before);
    } else {
      ASSERT_EQ(audits.size(), audits_before + 1);
      EXPECT_EQ(audits[0].Detail, c.audit);
      EXPECT_EQ(audits[0].Actor, "system");
      EXPECT_EQ(audits[0].Target, "network");
    }
    EXPECT_TRUE(Logged(c.log)) << c.log;
  }
  EXPECT_TRUE(Logged("ranges=2"));
}

TEST_F(NetScanWebTest, StoredFindingsKeepEveryField) {
  SetRanges("10.0.0.1");
  const netscan::Finding f = Found("10.0.0.1", 8443);
  NetScanInternalsForTest::SetScanner(t_.server(), [&](const base::Context&, const std::vector<std::string>&) {
    return netscan::ScanResult{.Findings = {f}, .Skipped = 0, .Err = std::nullopt};
  });
  NetScanInternalsForTest::RunScan(t_.server(), "otto");
  auto rows = t_.scans().List(base::Context::Background()).value();
  ASSERT_EQ(rows.size(), 1u);
  const store::ScanFinding& r = rows[0];
  EXPECT_FALSE(r.ID.empty());
  EXPECT_EQ(r.Host, f.Host);
  EXPECT_EQ(r.Hostname, f.Hostname);
  EXPECT_EQ(r.Port, f.Port);
  EXPECT_EQ(r.Thumbprint, f.Thumbprint);
  EXPECT_EQ(r.Subject, f.Subject);
  EXPECT_EQ(r.Issuer, f.Issuer);
  EXPECT_EQ(r.DNSNames, f.DNSNames);
  EXPECT_EQ(r.NotAfter, f.NotAfter);
  EXPECT_EQ(r.SelfSigned, f.SelfSigned);
  EXPECT_EQ(r.Product, f.Product);
  EXPECT_EQ(r.Banner, f.Banner);
  EXPECT_EQ(r.SeenAt, f.SeenAt);
}

TEST_F(NetScanWebTest, DailyLoopFirstRunsAfterADay) {
  base::FakeClock& clock = clock_;
  NetScanInternalsForTest::SetClock(t_.server(), clock);
  SetRanges("10.0.0.1");
  std::mutex mu;
  std::condition_variable cv;
  int scans = 0;
  NetScanInternalsForTest::SetScanner(t_.server(), [&](const base::Context&, const std::vector<std::string>&) {
    std::lock_guard lock(mu);
    scans++;
    cv.notify_all();
    return netscan::ScanResult{};
  });
  t_.server().StartNetScan(ctx_, tasks_);
  const auto waitSleeper = [&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (clock.Sleepers() == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return clock.Sleepers() > 0;
  };
  ASSERT_TRUE(waitSleeper()) << "the loop waits for its first tick";
  clock.Advance(std::chrono::hours(23));
  ASSERT_TRUE(waitSleeper());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(scans, 0) << "no scan at start nor before a day has passed";
  }
  clock.Advance(std::chrono::hours(1));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return scans == 1; })) << "the first tick scans";
  }
  ASSERT_TRUE(WaitIdle());
  auto audits = Audits("network_scan");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Actor, "system");
  // The loop sleeps on this test's clock: it ends before the clock goes.
  Stop();
}

TEST_F(NetScanWebTest, StopEndsARunningScanAndItsFindingsAreStoredFirst) {
  SetRanges("10.0.0.0/24");
  gate g;
  NetScanInternalsForTest::SetScanner(t_.server(), [&](const base::Context& ctx, const std::vector<std::string>&) {
    return g.Run(ctx, netscan::ScanResult{.Findings = {Found("10.0.0.5", 443)}, .Skipped = 0, .Err = std::nullopt});
  });
  t_.server().StartNetScan(ctx_, tasks_);
  ASSERT_TRUE(NetScanInternalsForTest::StartScan(t_.server(), "otto"));
  ASSERT_TRUE(g.WaitEntered(1));
  // The server stops: the scan's context ends and the join waits for the
  // storing, all before the database would close.
  Stop();
  EXPECT_FALSE(NetScanInternalsForTest::Busy(t_.server()));
  EXPECT_EQ(t_.scans().List(base::Context::Background()).value().size(), 1u);
  EXPECT_EQ(Audits("network_scan").size(), 1u);
  EXPECT_FALSE(NetScanInternalsForTest::StartScan(t_.server(), "otto")) << "no scan after the stop";
}

TEST_F(NetScanWebTest, WithoutStoresTheFormsAnswerNotFound) {
  TestServer bare(TestServerOptions{.Adjust = [](ServerOptions& o) {
    o.scans = nullptr;
    o.settings = nullptr;
  }});
  for (std::string_view path : {"/certificates/found/ranges", "/certificates/found/scan"}) {
    SCOPED_TRACE(path);
    auto s = bare.Session("otto", "operator");
    httpd::TestRequest req{.Method = "POST", .Target = std::string(path), .Body = "ranges=x"};
    req.Header.Set("Host", "q.test");
    req.Header.Set("Cookie", bare.CookieName() + "=" + s.Token);
    req.Header.Set("X-CSRF-Token", s.CSRF);
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    auto got = httpd::ServeForTest(bare.Handler(), std::move(req));
    EXPECT_EQ(got.Status, 404);
    EXPECT_EQ(got.Body, "404 page not found\n");
  }
}

}  // namespace
}  // namespace quorvane::web
