// The form that hides and shows an agent's application, on a loopback
// listener with real sessions and CSRF tokens for each role, driven by curl.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "curl_client.h"
#include "httpd/server.h"
#include "peers/peer.h"
#include "store/agent_repo.h"
#include "store/audit_repo.h"
#include "web/testing.h"

namespace quorvane::web {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;
using testing::TestSession;

class IgnoreAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::HaveProgram("curl")) GTEST_SKIP() << "curl is needed";
    auto l = httpd::Server::Listen({.Addr = "127.0.0.1:0", .Handler = t_.Handler(), .Runtime = &runtime_});
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    agent_ = {.Name = "web01", .Hostname = "web01"};
    ASSERT_TRUE(t_.agents().Create(ctx(), agent_));
  }
  void TearDown() override { listener_.reset(); }

  const base::Context& ctx() const { return ctx_; }
  std::string URL(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", listener_->Port(), path); }

  struct Answer {
    int Status = 0;
    std::string Location, Body;
  };
  // Posts the form as the session's browser would.
  Answer Post(const TestSession& s, std::string_view agent, std::string_view form, bool with_csrf = true) {
    std::string body(form);
    if (with_csrf) body += "&csrf_token=" + s.CSRF;
    auto r = Curl({"-i", "-b", t_.CookieName() + "=" + s.Token, "-H", "Accept-Language: en", "--data", body,
                   URL(fmt::format("/agents/{}/apps/ignore", agent))});
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    Answer a;
    auto end = r.Output.find("\r\n\r\n");
    std::string head = r.Output.substr(0, end);
    if (end != std::string::npos) a.Body = r.Output.substr(end + 4);
    if (head.size() > 12) a.Status = std::atoi(head.substr(9, 3).c_str());
    for (auto line : base::Split(head, "\r\n")) {
      if (base::EqualFoldASCII(line.substr(0, line.find(':')), "Location")) {
        a.Location = std::string(base::TrimSpace(line.substr(line.find(':') + 1)));
      }
    }
    return a;
  }

  base::Context ctx_ = base::Context::Background();
  httpd::Runtime runtime_{httpd::RuntimeOptions{.IOThreads = 1, .Workers = 4}};
  TestServer t_;
  std::unique_ptr<httpd::Server> listener_;
  store::Agent agent_;
};

TEST_F(IgnoreAppTest, TheListIsStoredWithItsAuditEntryOrNotAtAll) {
  auto op = t_.Session("otto", "operator");
  ASSERT_TRUE(t_.db()
                  .Exec(base::Context::Background(),
                        "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                  .has_value());
  auto got = Post(op, agent_.ID, "key=nginx%7Cweb%7C%2Fetc%2Fnginx%2Fnginx.conf%7C%7C&ignore=1");
  EXPECT_EQ(got.Status, 500) << got.Body;
  EXPECT_TRUE(t_.agents().IgnoredApps(ctx(), agent_.ID)->empty());
}

TEST_F(IgnoreAppTest, RolesFormAndOutcomes) {
  auto viewer = t_.Session("vic", "viewer");
  auto op = t_.Session("otto", "operator");
  auto admin = t_.Session("ann", "admin");
  const std::string key = "nginx|web|/etc/nginx/nginx.conf||";
  const std::string form = "key=" + std::string("nginx%7Cweb%7C%2Fetc%2Fnginx%2Fnginx.conf%7C%7C");

  const struct {
    std::string_view name;
    const TestSession* who;
    std::string agent, form;
    bool csrf;
    int status;
    std::string_view body;
  } kRefused[] = {
      {"viewer", &viewer, agent_.ID, form + "&ignore=1", true, 403, ""},
      {"operator without CSRF token", &op, agent_.ID, form + "&ignore=1", false, 403, ""},
      {"empty key", &op, agent_.ID, "key=&ignore=1", true, 400, "invalid form\n"},
      {"no key", &admin, agent_.ID, "ignore=1", true, 400, "invalid form\n"},
      {"unknown agent", &op, "no-such-agent", form + "&ignore=1", true, 404, ""},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    auto got = Post(*c.who, c.agent, c.form, c.csrf);
    EXPECT_EQ(got.Status, c.status) << got.Body;
    if (!c.body.empty()) {
      EXPECT_EQ(got.Body, c.body);
    }
    // What names nothing is the page in the frame.
    if (c.status == 404) {
      EXPECT_NE(got.Body.find("data-not-found"), std::string::npos) << got.Body;
    }
  }
  EXPECT_TRUE(t_.agents().IgnoredApps(ctx(), agent_.ID)->empty());
  EXPECT_TRUE(t_.audit().List(ctx(), 10)->empty());

  CurlStream events({"-b", t_.CookieName() + "=" + viewer.Token, URL("/events")});
  ASSERT_TRUE(t_.server().WaitEventClientsForTest(1, 10s)) << events.Output();

  auto hidden = Post(op, agent_.ID, form + "&ignore=1");
  EXPECT_EQ(hidden.Status, 303);
  EXPECT_EQ(hidden.Location, "/agents/" + agent_.ID);
  EXPECT_EQ(*t_.agents().IgnoredApps(ctx(), agent_.ID), std::set<std::string>{key});
  EXPECT_NE(events.ReadUntil("event: agents\n", 10s).find("event: agents\ndata: 1\n\n"), std::string::npos)
      << events.Output();

  // Any value but "1" shows the application again.
  auto shown = Post(admin, agent_.ID, form + "&ignore=yes");
  EXPECT_EQ(shown.Status, 303);
  EXPECT_TRUE(t_.agents().IgnoredApps(ctx(), agent_.ID)->empty());

  auto entries = t_.audit().List(ctx(), 10).value();
  ASSERT_EQ(entries.size(), 2u);
  // Newest first.
  EXPECT_EQ(entries[0].Action, "app_shown");
  EXPECT_EQ(entries[0].Actor, "ann");
  EXPECT_EQ(entries[1].Action, "app_ignored");
  EXPECT_EQ(entries[1].Actor, "otto");
  for (const auto& e : entries) {
    EXPECT_EQ(e.Target, agent_.ID);
    EXPECT_EQ(e.Detail, key);
  }
}

}  // namespace
}  // namespace quorvane::web
