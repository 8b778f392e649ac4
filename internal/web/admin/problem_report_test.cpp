// Problem reports against a server over a real database and a report
// receiver on loopback that answers as the maker's endpoint may: what left
// the machine, the answers the operator gets back, the dialogs and the file.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "base/mutex.h"
#include "base/timefmt.h"
#include "html/testing.h"
#include "httpd/exchange_testing.h"
#include "httpd/server.h"
#include "httpd/values.h"
#include "i18n/message.h"
#include "store/agent_repo.h"
#include "store/certificate.h"
#include "store/certificate_repo.h"
#include "store/deployment_task_repo.h"
#include "store/settings_repo.h"
#include "version/version.h"
#include "web/admin/session_request_testing.h"
#include "web/testing.h"

namespace quorvane::web {
namespace {

using testing::TestServer;
using testing::TestServerOptions;
using testing::TestSession;

// How the receiver answers a report.
enum class receiverMode { ID, BadID, Throttled, Invalid, Silent, Huge, Redirect, Trickle };

// A report endpoint on loopback: records each body and answers as told.
class reportReceiver {
 public:
  explicit reportReceiver(std::string redirect_to = "") : redirectTo_(std::move(redirect_to)) {
    auto server = httpd::Server::Listen(
        {.Addr = "127.0.0.1:0",
         .Handler = [this](httpd::Request& r, httpd::Response& w) { serve(r, w); },
         .Runtime = &runtime_});
    QV_CHECK(server.has_value(), "a loopback port is free");
    server_ = std::move(*server);
  }
  ~reportReceiver() {
    server_.reset();
    for (auto& t : trickles_) t.join();
  }

  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/customer/api/v1/problem-report";
  }
  void Answer(receiverMode mode) {
    base::MutexLock l(mu_);
    mode_ = mode;
  }
  std::vector<std::string> Bodies() {
    base::MutexLock l(mu_);
    return bodies_;
  }

 private:
  void serve(httpd::Request& r, httpd::Response& w) {
    auto body = r.ReadAllBody();
    receiverMode mode;
    {
      base::MutexLock l(mu_);
      bodies_.push_back(body ? *body : "");
      mode = mode_;
    }
    w.Header().Set("Content-Type", "application/json");
    switch (mode) {
      case receiverMode::ID:
        w.Write(R"({"id":"R-42"})");
        return;
      case receiverMode::BadID:
        w.Write(R"({"id":"R-1234567890123"})");
        return;
      case receiverMode::Throttled:
        w.Header().Set("Retry-After", "120");
        w.WriteHeader(429);
        w.Write(R"({"error":{"code":"throttled"}})");
        return;
      case receiverMode::Invalid:
        w.WriteHeader(400);
        w.Write(R"({"error":{"code":"invalid_report"}})");
        return;
      case receiverMode::Silent:
        // Until the sender gives up and goes away.
        while (!r.Context().Done()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
      case receiverMode::Huge:
        w.Write(R"({"id":"R-7","pad":")" + std::string(10 << 20, 'x') + "\"}");
        return;
      case receiverMode::Redirect:
        w.Header().Set("Location", redirectTo_);
        w.WriteHeader(307);
        return;
      case receiverMode::Trickle: {
        auto stream = w.StartStream();
        std::lock_guard lock(trickleMu_);
        trickles_.emplace_back([stream] {
          for (char c : std::string(R"({"id":"R-9"})")) {
            if (stream->Context().Done() || !stream->Write(std::string(1, c))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
          }
          stream->Close();
        });
        return;
      }
    }
  }

  std::string redirectTo_;
  base::Mutex mu_;
  receiverMode mode_ QV_GUARDED_BY(mu_) = receiverMode::ID;
  std::vector<std::string> bodies_ QV_GUARDED_BY(mu_);
  std::mutex trickleMu_;
  std::vector<std::thread> trickles_;
  httpd::Runtime runtime_{httpd::RuntimeOptions{.IOThreads = 1, .Workers = 4}};
  std::unique_ptr<httpd::Server> server_;
};

struct reportAnswer {
  int Status = 0;
  std::string Location, ContentType, Disposition, CacheControl, Body;
};

constexpr auto kDeadline = std::chrono::seconds(2);

class ProblemReportTest : public ::testing::Test {
 protected:
  explicit ProblemReportTest(std::string endpoint = "use receiver")
      : t_(TestServerOptions{.CertificateStores = true, .Adjust = [this, endpoint](ServerOptions& o) {
          o.problemEndpoint = endpoint == "use receiver" ? receiver_.URL() : endpoint;
          o.problemDeadline = kDeadline;
        }}) {}

  reportAnswer serve(const TestSession& s, std::string method, std::string target,
               std::vector<std::pair<std::string, std::string>> fields = {}, std::string lang = "en") {
    auto got = testing::ServeAs(t_.Handler(), t_.CookieName(), s,
                                {.Method = std::move(method), .Target = std::move(target), .Fields = std::move(fields),
                                 .Lang = std::move(lang)});
    return {.Status = got.Status,
            .Location = std::string(got.Header.Get("Location")),
            .ContentType = std::string(got.Header.Get("Content-Type")),
            .Disposition = std::string(got.Header.Get("Content-Disposition")),
            .CacheControl = std::string(got.Header.Get("Cache-Control")),
            .Body = got.Body};
  }

  std::string addCert(std::string cn, std::vector<std::string> sans) {
    store::Certificate c{.CommonName = std::move(cn), .SANs = std::move(sans), .Status = "valid",
                         .ChallengeType = "http-01"};
    EXPECT_TRUE(t_.certs().Create(ctx_, c));
    return c.ID;
  }
  // A task whose last run failed with error (and the catalogue key in its message).
  std::string addFailedTask(const std::string& cert, std::string type, std::string config, std::string error,
                            std::string agent = "") {
    store::DeploymentTask task{.CertificateID = cert, .Type = std::move(type), .Config = std::move(config),
                               .AgentID = agent, .OnServer = agent.empty()};
    EXPECT_TRUE(t_.tasks().Create(ctx_, task));
    fail(task.ID, error);
    return task.ID;
  }
  void fail(const std::string& task, const std::string& error) {
    auto msg = i18n::Text({i18n::M("deploy.err.write_failed", error)}).Encode();
    EXPECT_TRUE(t_.tasks().RecordDeployResult(ctx_, task, base::Time(std::chrono::seconds(1800000000)), error, msg));
  }
  std::string reportPath(const std::string& cert, const std::string& task) {
    return "/certificates/" + cert + "/tasks/" + task + "/problem-report";
  }
  std::optional<std::string> marker(const std::string& task) {
    return t_.settings().Get(ctx_, store::ProblemReportSetting(task)).value();
  }
  nlohmann::json lastReport() {
    auto bodies = receiver_.Bodies();
    EXPECT_FALSE(bodies.empty());
    return bodies.empty() ? nlohmann::json() : nlohmann::json::parse(bodies.back(), nullptr, false);
  }

  base::Context ctx_ = base::Context::Background();
  reportReceiver receiver_;
  TestServer t_;
  TestSession operator_ = t_.Session("otto", "operator");
};

TEST_F(ProblemReportTest, SendsTheServerTasksReportAndMarksItReported) {
  std::string cert = addCert("shop.corp.test", {"www.corp.test"});
  std::string task = addFailedTask(cert, "file", R"({"path":"/srv/x/cert.pem"})",
                                   "open /srv/x/cert.pem on shop.corp.test: not a directory");
  auto got = serve(operator_, "POST", reportPath(cert, task),
                   {{"replace", "1"}, {"comment", "  after the disk move  "}, {"action", "send"}});
  EXPECT_EQ(got.Status, 303);
  EXPECT_EQ(got.Location, "/certificates/" + cert + "?reported=R-42");

  nlohmann::json sent = lastReport();
  EXPECT_EQ(sent["target"], "file");
  EXPECT_EQ(sent["executor"], "server");
  EXPECT_EQ(sent["platform"], std::string(version::OS()) + "-" + std::string(version::Arch()))
      << "a server task runs in this very program";
  EXPECT_EQ(sent["error_key"], "deploy.err.write_failed");
  EXPECT_EQ(sent["comment"], "after the disk move");
  EXPECT_EQ(sent["names_replaced"], true);
  EXPECT_EQ(sent["error"].get<std::string>().find("shop.corp.test"), std::string::npos) << sent.dump();
  std::string install = sent["install_id"];
  EXPECT_TRUE(std::regex_match(install, std::regex("[0-9a-f]{32}"))) << install;
  EXPECT_EQ(t_.settings().Get(ctx_, "install_id").value(), install);

  auto stored = nlohmann::json::parse(marker(task).value_or("{}"));
  EXPECT_EQ(stored["id"], "R-42");
  EXPECT_EQ(stored["error"], "open /srv/x/cert.pem on shop.corp.test: not a directory");
  auto audit = t_.audit().List(ctx_, 5).value();
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit[0].Action, "problem_report");
  EXPECT_EQ(audit[0].Target, cert);
  EXPECT_EQ(audit[0].Detail, "R-42 file");

  // The detail page: the thank-you from the query, the dialog marked reported.
  for (auto [lang, thanks] : {std::pair{"en", "Reported as R-42. Thank you."}, std::pair{"de", "Gemeldet als R-42. Vielen Dank."}}) {
    SCOPED_TRACE(lang);
    auto page = serve(operator_, "GET", got.Location, {}, lang);
    ASSERT_EQ(page.Status, 200);
    EXPECT_NE(page.Body.find(thanks), std::string::npos);
    pugi::xml_document doc;
    ASSERT_TRUE(html::ParsePageForTest(page.Body, doc));
    EXPECT_EQ(html::XPathCount(doc, "//dialog[@id=$id]", {{"id", "problem-" + task}}), 0u);
    auto mark = html::XPathAttribute(doc, "//*[@data-problem-reported]", "title");
    ASSERT_TRUE(mark.has_value());
    EXPECT_NE(mark->find("R-42"), std::string::npos) << *mark;
  }

  // The same installation ID again; a new error is no longer marked.
  ASSERT_TRUE(serve(operator_, "POST", reportPath(cert, task), {{"action", "send"}}).Status == 303);
  EXPECT_EQ(lastReport()["install_id"], install);
  EXPECT_EQ(lastReport()["names_replaced"], false);
  fail(task, "permission denied");
  auto page = serve(operator_, "GET", "/certificates/" + cert);
  pugi::xml_document doc;
  ASSERT_TRUE(html::ParsePageForTest(page.Body, doc));
  EXPECT_EQ(html::XPathCount(doc, "//dialog[@id=$id]", {{"id", "problem-" + task}}), 1u);
  EXPECT_EQ(html::XPathCount(doc, "//*[@data-problem-reported]"), 0u);
}

TEST_F(ProblemReportTest, FailedSendsRedirectWithTheirCodeWithinTheDeadline) {
  std::string cert = addCert("shop.corp.test", {});
  std::string task = addFailedTask(cert, "file", "{}", "boom");
  const struct {
    std::string_view name;
    receiverMode mode;
    std::string_view code;
  } kCases[] = {
      {"200 without a valid ID", receiverMode::BadID, "other"},
      {"429", receiverMode::Throttled, "throttled"},
      {"400", receiverMode::Invalid, "other"},
      {"silence past the deadline", receiverMode::Silent, "network"},
      {"10 MB reportAnswer", receiverMode::Huge, "other"},
      {"redirect to another host", receiverMode::Redirect, "other"},
      {"reportAnswer trickled byte by byte", receiverMode::Trickle, "network"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    receiver_.Answer(c.mode);
    auto start = std::chrono::steady_clock::now();
    auto got = serve(operator_, "POST", reportPath(cert, task), {{"action", "send"}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, kDeadline + std::chrono::seconds(3));
    EXPECT_EQ(got.Status, 303);
    EXPECT_EQ(got.Location, "/certificates/" + cert + "?problem_error=" + std::string(c.code) + "&problem_task=" + task);
    EXPECT_EQ(marker(task), std::nullopt) << "no marker for a failed send";
  }
  EXPECT_EQ(receiver_.Bodies().size(), std::size(kCases));
  auto audit = t_.audit().List(ctx_, 20).value();
  EXPECT_TRUE(std::none_of(audit.begin(), audit.end(), [](const auto& e) { return e.Action == "problem_report"; }));

  // The flash and the reopened dialog after a failure, in both languages.
  const struct {
    std::string_view lang, text;
  } kFlash[] = {{"en", "This installation sent many reports just now."}, {"de", "Diese Installation"}};
  for (const auto& f : kFlash) {
    SCOPED_TRACE(f.lang);
    auto page = serve(operator_, "GET", "/certificates/" + cert + "?problem_error=throttled&problem_task=" + task, {},
                      std::string(f.lang));
    EXPECT_NE(page.Body.find(f.text), std::string::npos);
    pugi::xml_document doc;
    ASSERT_TRUE(html::ParsePageForTest(page.Body, doc));
    EXPECT_EQ(html::XPathCount(doc, "//dialog[@id=$id and @data-reopen]", {{"id", "problem-" + task}}), 1u);
  }
}

TEST_F(ProblemReportTest, RedirectIsNotFollowed) {
  reportReceiver other;
  reportReceiver redirecting(other.URL());
  TestServer t{TestServerOptions{.CertificateStores = true, .Adjust = [&](ServerOptions& o) {
                                   o.problemEndpoint = redirecting.URL();
                                 }}};
  store::Certificate c{.CommonName = "a.corp.test", .Status = "valid", .ChallengeType = "http-01"};
  ASSERT_TRUE(t.certs().Create(ctx_, c));
  store::DeploymentTask task{.CertificateID = c.ID, .Type = "file", .OnServer = true};
  ASSERT_TRUE(t.tasks().Create(ctx_, task));
  ASSERT_TRUE(t.tasks().RecordDeployResult(ctx_, task.ID, base::Time(std::chrono::seconds(1800000000)), "boom", ""));
  redirecting.Answer(receiverMode::Redirect);
  auto got = testing::ServeAs(t.Handler(), t.CookieName(), t.Session("otto", "operator"),
                              {.Method = "POST", .Target = reportPath(c.ID, task.ID), .Fields = {{"action", "send"}}});
  EXPECT_EQ(got.Header.Get("Location"), "/certificates/" + c.ID + "?problem_error=other&problem_task=" + task.ID);
  EXPECT_EQ(redirecting.Bodies().size(), 1u);
  EXPECT_TRUE(other.Bodies().empty()) << "the report never reaches the host a redirect names";
}

TEST_F(ProblemReportTest, ReportHoldsNoConfigurationSecret) {
  std::string cert = addCert("shop.corp.test", {});
  const struct {
    std::string_view name;
    std::string key, value;
    bool hidden;  // the value never leaves; else it stays visible
  } kCases[] = {
      {"password in capitals", "DB_Password", "pw-alpha-1", true},
      {"token mixed case", "ApiToKen", "tok-bravo-2", true},
      {"api key", "api_key", "key-charlie-3", true},
      {"apikey", "ApiKey", "key-delta-4", true},
      {"auth header", "auth_header", "Bearer echo-5", true},
      {"credential", "credential_id", "cred-foxtrot-6", true},
      {"secret", "client_secret", "sec-golf-7", true},
      {"passphrase", "key_passphrase", "pass-hotel-8", true},
      {"private key", "private_key", "-----BEGIN KEY-----india", true},
      {"script", "script", "deploy-juliet.sh", true},
      {"three characters stay", "password2", "abc", false},
      {"ordinary option", "mode", "overwrite-kilo", false},
  };
  nlohmann::json config = nlohmann::json::object();
  std::string error = "deploy failed:";
  for (const auto& c : kCases) {
    config[c.key] = c.value;
    error += " " + c.value;
  }
  // A user name and password in front of a host, under keys that say nothing.
  config["target"] = "https://mallory:hunter2pw@files.corp.test:8443/upload/t0ken-mike?sig=november";
  config["remote"] = "deployer:lima-pass@10.0.0.5:22";
  config["host"] = "db.corp.test:5432";
  config["port"] = 5432;
  error += " as mallory with hunter2pw, deployer:lima-pass, db.corp.test:5432, path /upload/t0ken-mike?sig=november";
  // A URL no option names: its password, path and query go all the same.
  error += ", POST http://ops:oscar-pw@hooks.corp.test/papa-tok?q=quebec-sig: refused";
  std::string task = addFailedTask(cert, "file", config.dump(), error);

  for (std::string_view replace : {"0", "1"}) {
    SCOPED_TRACE(replace);
    ASSERT_EQ(serve(operator_, "POST", reportPath(cert, task),
                    {{"replace", std::string(replace)}, {"comment", "tried pw-alpha-1 and lima-pass"}, {"action", "send"}})
                  .Status,
              303);
    std::string body = receiver_.Bodies().back();
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(body.find(c.value) == std::string::npos, c.hidden) << body;
    }
    for (std::string_view credential : {"mallory", "hunter2pw", "deployer", "lima-pass", "t0ken-mike", "november",
                                        "oscar-pw", "papa-tok", "quebec-sig"}) {
      EXPECT_EQ(body.find(credential), std::string::npos) << credential << " in " << body;
    }
    // Names are replaced only when asked.
    EXPECT_EQ(body.find("db.corp.test") == std::string::npos, replace == "1") << body;
    EXPECT_NE(body.find(":5432"), std::string::npos) << "the port alone is no name";
  }
}

TEST_F(ProblemReportTest, AgentTaskReportsTheAgentsPlatformWhileItExists) {
  std::string cert = addCert("shop.corp.test", {});
  store::Agent agent{.Name = "web-7", .Hostname = "web7"};
  ASSERT_TRUE(t_.agents().Create(ctx_, agent));
  ASSERT_TRUE(t_.agents().Heartbeat(ctx_, agent.ID,
                                    {.Hostname = "web7", .Version = "v1.4.0.2", .Platform = "windows-amd64",
                                     .Addresses = {"10.1.2.3"}, .RemoteAddr = "10.9.8.7:50123"}));
  std::string task = addFailedTask(cert, "iis", "{}", "bind failed on web7 (10.1.2.3) from 10.9.8.7", agent.ID);
  ASSERT_EQ(serve(operator_, "POST", reportPath(cert, task), {{"replace", "1"}, {"action", "send"}}).Status, 303);
  nlohmann::json sent = lastReport();
  EXPECT_EQ(sent["executor"], "agent");
  EXPECT_EQ(sent["platform"], "windows-amd64");
  EXPECT_EQ(sent["agent_version"], "v1.4.0.2");
  for (std::string_view name : {"web7", "10.1.2.3", "10.9.8.7"}) {
    EXPECT_EQ(sent["error"].get<std::string>().find(name), std::string::npos) << sent["error"];
  }

  ASSERT_TRUE(t_.agents().Delete(ctx_, agent.ID));
  // The task may go with its agent; when it stays, it reports no agent facts.
  if (auto kept = t_.tasks().Get(ctx_, task).value()) {
    ASSERT_EQ(serve(operator_, "POST", reportPath(cert, task), {{"action", "send"}}).Status, 303);
    EXPECT_EQ(lastReport()["platform"], "");
    EXPECT_EQ(lastReport()["agent_version"], "");
  }
}

TEST_F(ProblemReportTest, DownloadIsNamedAfterTheLocalDateAndSendsNothing) {
  const char* old_tz = getenv("TZ");
  std::string saved = old_tz != nullptr ? old_tz : "";
  // Fourteen hours ahead of UTC: half an hour after local midnight, UTC still has the previous day.
  setenv("TZ", "QVT-14", 1);
  tzset();
  base::FakeClock clock{base::ParseRFC3339("2026-03-01T10:30:00Z").value()};
  t_.server().SetClockForTest(clock);
  std::string cert = addCert("shop.corp.test", {});
  std::string task = addFailedTask(cert, "nginx", "{}", "reload failed");
  auto got = serve(operator_, "POST", reportPath(cert, task), {{"action", "download"}, {"comment", "see log"}});
  if (old_tz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(got.Status, 200);
  EXPECT_EQ(got.ContentType, "application/json");
  EXPECT_EQ(got.Disposition, "attachment; filename=\"quorvane-problem-2026-03-02.json\"");
  EXPECT_EQ(got.CacheControl, "no-store");
  auto file = nlohmann::json::parse(got.Body, nullptr, false);
  ASSERT_TRUE(file.is_object()) << got.Body;
  EXPECT_EQ(file["comment"], "see log");
  EXPECT_NE(got.Body.find("\n  \"product\""), std::string::npos) << "indented by two blanks";
  EXPECT_TRUE(receiver_.Bodies().empty());
  EXPECT_EQ(marker(task), std::nullopt);
  auto audit = t_.audit().List(ctx_, 5).value();
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit[0].Action, "problem_report_file");
  EXPECT_EQ(audit[0].Detail, "nginx");
}

TEST_F(ProblemReportTest, RefusalsAndTasksThatSucceededSince) {
  std::string cert = addCert("shop.corp.test", {});
  std::string other = addCert("other.corp.test", {});
  std::string task = addFailedTask(cert, "file", "{}", "boom");
  store::DeploymentTask fine{.CertificateID = cert, .Type = "file", .OnServer = true};
  ASSERT_TRUE(t_.tasks().Create(ctx_, fine));

  const struct {
    std::string_view name;
    std::string path;
    int status;
    std::string_view en, de;
  } kCases[] = {
      {"unknown task", reportPath(cert, "nosuch"), 404, "Deployment not found.", "Bereitstellung nicht gefunden."},
      {"task of another certificate", reportPath(other, task), 404, "Deployment not found.",
       "Bereitstellung nicht gefunden."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (auto [lang, text] : {std::pair{"en", c.en}, std::pair{"de", c.de}}) {
      auto got = serve(operator_, "POST", c.path, {{"action", "send"}}, lang);
      EXPECT_EQ(got.Status, c.status);
      EXPECT_NE(got.Body.find(text), std::string::npos) << got.Body;
    }
  }
  auto succeeded = serve(operator_, "POST", reportPath(cert, fine.ID), {{"action", "send"}});
  EXPECT_EQ(succeeded.Status, 303);
  EXPECT_EQ(succeeded.Location, "/certificates/" + cert);

  TestSession viewer = t_.Session("vera", "viewer");
  EXPECT_EQ(serve(viewer, "POST", reportPath(cert, task), {{"action", "send"}}).Status, 403);
  auto page = serve(viewer, "GET", "/certificates/" + cert);
  ASSERT_EQ(page.Status, 200);
  EXPECT_EQ(page.Body.find("problem-" + task), std::string::npos) << "viewers get no dialog";
  EXPECT_TRUE(receiver_.Bodies().empty());

  // A marker whose ID has 13 digits is no marker.
  ASSERT_TRUE(t_.settings().Set(ctx_, store::ProblemReportSetting(task),
                                R"({"id":"R-1234567890123","at":"2026-03-01T10:00:00Z","error":"boom"})"));
  auto marked = serve(operator_, "GET", "/certificates/" + cert + "?reported=R-1234567890123");
  EXPECT_EQ(marked.Body.find("data-problem-reported"), std::string::npos);
  EXPECT_EQ(marked.Body.find("Reported as"), std::string::npos);
}

TEST_F(ProblemReportTest, BadInputIsAnsweredAndBounded) {
  std::string cert = addCert("shop.corp.test", {});
  std::string big = R"({"pad":")" + std::string(1 << 20, 'p') + R"(","password":"pw-mike-9"})";
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const struct {
    std::string_view name;
    std::string config, comment;
  } kCases[] = {
      {"configuration that is no JSON", "{not json", "plain"},
      {"configuration of 1 MB", big, "pw-mike-9 tried"},
      {"configuration nested 100,000 deep", deep, ""},
      {"comment of 1 MB", "{}", std::string(1'000'000, 'c')},
      {"comment with invalid UTF-8", "{}", "bad \xff\xfe bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string task = addFailedTask(cert, "file", c.config, "boom");
    auto got = serve(operator_, "POST", reportPath(cert, task), {{"comment", c.comment}, {"action", "send"}});
    ASSERT_EQ(got.Status, 303) << got.Body;
    nlohmann::json sent = lastReport();
    ASSERT_TRUE(sent.is_object());
    EXPECT_LE(sent["comment"].get<std::string>().size(), 4000u) << "cut to 1000 characters";
    EXPECT_EQ(receiver_.Bodies().back().find("pw-mike-9"), std::string::npos);
  }
}

TEST_F(ProblemReportTest, TwoFirstReportsAtOnceKeepOneInstallationID) {
  std::string cert = addCert("shop.corp.test", {});
  std::string a = addFailedTask(cert, "file", "{}", "boom a");
  std::string b = addFailedTask(cert, "file", "{}", "boom b");
  std::thread first([&] { EXPECT_EQ(serve(operator_, "POST", reportPath(cert, a), {{"action", "send"}}).Status, 303); });
  std::thread second([&] { EXPECT_EQ(serve(operator_, "POST", reportPath(cert, b), {{"action", "send"}}).Status, 303); });
  first.join();
  second.join();
  auto bodies = receiver_.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(bodies[0])["install_id"], nlohmann::json::parse(bodies[1])["install_id"]);
}

class ProblemReportWithoutEndpointTest : public ProblemReportTest {
 protected:
  ProblemReportWithoutEndpointTest() : ProblemReportTest("") {}
};

TEST_F(ProblemReportWithoutEndpointTest, SendIsNotReachableWithoutAnyConnection) {
  std::string cert = addCert("shop.corp.test", {});
  std::string task = addFailedTask(cert, "file", "{}", "boom");
  auto got = serve(operator_, "POST", reportPath(cert, task), {{"action", "send"}});
  EXPECT_EQ(got.Location, "/certificates/" + cert + "?problem_error=network&problem_task=" + task);
  EXPECT_TRUE(receiver_.Bodies().empty());
}

TEST(ProblemReportStoresTest, WithoutTaskStoreTheRouteIsUnavailable) {
  TestServer t;
  auto got = testing::ServeAs(t.Handler(), t.CookieName(), t.Session("otto", "operator"),
                              {.Method = "POST", .Target = "/certificates/c1/tasks/t1/problem-report"});
  EXPECT_EQ(got.Status, 503);
  EXPECT_NE(got.Body.find("deployment tasks unavailable"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::web
