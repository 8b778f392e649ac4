// The names of a new certificate get the same answer whichever way they
// come in: the certificate form, the management API, or the bulk set-up
// from the names an agent reported.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acme/acme.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "discover/report.h"
#include "httpd/exchange_testing.h"
#include "httpd/values.h"
#include "i18n/catalog.h"
#include "logging/logging.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "web/testing.h"
#include "web/views/found.h"

namespace quorvane::web {
namespace {

using json = nlohmann::json;

constexpr std::string_view kToken = "names-test-token";

// What one way in answered: the names stored, or the English text of the refusal.
struct outcome {
  bool Stored = false;
  std::string CommonName;
  std::vector<std::string> SANs;
  std::string Refusal;
};

class CertificateNamesTest : public ::testing::Test {
 protected:
  CertificateNamesTest()
      : log_(std::make_shared<logging::LineBuffer>()),
        t_(testing::TestServerOptions{
            .Token = std::string(kToken),
            .CertificateStores = true,
            .Adjust = [this](ServerOptions& o) { o.logger = logging::New("debug", "json", log_); }}) {}

  void SetUp() override {
    // The template the bulk set-up copies: what the form and the API are sent.
    tmpl_ = store::Certificate{.CommonName = "template.example.com",
                               .KeyType = "ec256",
                               .ChallengeType = std::string(acme::kHTTP01),
                               .CADirURL = std::string(acme::kLetsEncryptStaging),
                               .AccountEmail = "ops@example.com"};
    ASSERT_TRUE(t_.certs().Create(ctx_, tmpl_).has_value());
    agent_ = store::Agent{.Name = "web1", .Hostname = "web1", .Status = "active"};
    ASSERT_TRUE(t_.agents().Create(ctx_, agent_).has_value());
  }

  outcome ByForm(const std::vector<std::string>& names) {
    auto s = t_.Session("olga", "operator");
    httpd::Values form;
    form.Set("csrf_token", s.CSRF);
    form.Set("common_name", names.front());
    form.Set("sans", base::Join(std::vector<std::string>(names.begin() + 1, names.end()), ", "));
    form.Set("challenge", "http-01");
    form.Set("key_type", tmpl_.KeyType);
    form.Set("ca", "staging");
    form.Set("account_email", tmpl_.AccountEmail);
    httpd::TestRequest req{.Method = "POST", .Target = "/certificates", .Body = form.Encode()};
    req.Header.Set("Host", "q.example");
    req.Header.Set("Accept-Language", "en");
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.Header.Set("Cookie", t_.CookieName() + "=" + s.Token);
    auto got = httpd::ServeForTest(t_.Handler(), std::move(req));
    if (got.Status == 400) return {.Refusal = std::string(base::TrimSpace(got.Body))};
    EXPECT_EQ(got.Status, 303) << got.Body;
    return Made();
  }

  outcome ByAPI(const std::vector<std::string>& names) {
    json body{{"common_name", names.front()},
              {"sans", std::vector<std::string>(names.begin() + 1, names.end())},
              {"challenge", "http-01"},
              {"key_type", tmpl_.KeyType},
              {"ca", "staging"},
              {"account_email", tmpl_.AccountEmail}};
    httpd::TestRequest req{.Method = "POST", .Target = "/api/v1/certificates", .Body = body.dump()};
    req.Header.Set("Authorization", "Bearer " + std::string(kToken));
    auto got = httpd::ServeForTest(t_.Handler(), std::move(req));
    if (got.Status == 400) return {.Refusal = json::parse(got.Body, nullptr, false).value("error", got.Body)};
    EXPECT_EQ(got.Status, 201) << got.Body;
    return Made();
  }

  // The names as the hosts of one site of the agent's scan, set up from the template.
  outcome ByBulkSetup(const std::vector<std::string>& names) {
    discover::Report report;
    report.ScannedAt = base::ParseRFC3339("2026-03-01T10:00:00Z").value() + std::chrono::seconds(++scans_);
    report.Apps = {discover::App{
        .Kind = "nginx",
        .Name = "site",
        .Hosts = names,
        .Suggest = discover::Suggestion{.Type = "nginx",
                                        .Config = {{"cert_path", "/etc/site.pem"}, {"key_path", "/etc/site.key"}}}}};
    EXPECT_TRUE(t_.agents().SetInventory(ctx_, agent_.ID, discover::EncodeReport(report)).has_value());
    auto s = t_.Session("olga", "operator");
    httpd::Values form;
    form.Set("csrf_token", s.CSRF);
    form.Set("scan", views::ScanStamp(report.ScannedAt));
    form.Set("app", "0");
    form.Set("template", tmpl_.ID);
    httpd::TestRequest req{.Method = "POST", .Target = "/agents/" + agent_.ID + "/apps/setup", .Body = form.Encode()};
    req.Header.Set("Host", "q.example");
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.Header.Set("Cookie", t_.CookieName() + "=" + s.Token);
    const std::size_t logged = log_->Lines().size();
    auto got = httpd::ServeForTest(t_.Handler(), std::move(req));
    EXPECT_EQ(got.Status, 303) << got.Body;
    if (got.Header.Get("Location").find("failed=") == std::string::npos) return Made();
    // The page names only the site; the reason is in the log.
    std::vector<std::string> lines = log_->Lines();
    for (std::size_t i = logged; i < lines.size(); i++) {
      json line = json::parse(lines[i], nullptr, false);
      if (line.is_object() && line.value("msg", "") == "bulk setup: add domain") {
        return {.Refusal = line.value("error", "")};
      }
    }
    ADD_FAILURE() << "no logged reason for " << got.Header.Get("Location");
    return {};
  }

  // The one certificate the last call stored, which is removed again so
  // the next call finds no certificate for its names.
  outcome Made() {
    std::vector<store::Certificate> made = t_.certs().List(ctx_).value();
    std::erase_if(made, [&](const store::Certificate& c) { return c.ID == tmpl_.ID; });
    EXPECT_EQ(made.size(), 1u);
    if (made.empty()) return {};
    for (const auto& c : made) EXPECT_TRUE(t_.certs().Delete(ctx_, c.ID).has_value());
    return {.Stored = true, .CommonName = made.front().CommonName, .SANs = made.front().SANs};
  }

  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<logging::LineBuffer> log_;
  testing::TestServer t_;
  store::Certificate tmpl_;
  store::Agent agent_;
  int scans_ = 0;
};

TEST_F(CertificateNamesTest, EveryWayInGivesTheSameAnswer) {
  std::vector<std::string> many;
  for (int i = 0; i <= 100; i++) many.push_back(fmt::format("n{}.example.com", i));
  const struct {
    std::string_view name;
    std::vector<std::string> names;
    // Stored: the names as kept; else the catalogue key of the refusal and its argument.
    std::string common_name;
    std::vector<std::string> sans;
    std::string_view key, arg;
    // Agents' wildcard host names are left out of a site's plan before any
    // certificate is made, so the bulk set-up never receives one.
    bool agents_report = true;
  } kCases[] = {
      {"hyphen at a label's start", {"-x.example.com"}, "", {}, "err.name.hyphen", "-x.example.com"},
      {"character no host name has",
       {"shop.example.com", "a!b.example.com"},
       "",
       {},
       "err.name.char",
       "a!b.example.com"},
      {"international names in their ASCII form",
       {"bücher.example.com", "www.bücher.example.com"},
       "xn--bcher-kva.example.com",
       {"www.xn--bcher-kva.example.com"},
       "",
       ""},
      {"101 names", many, "", {}, "err.invalid_form", ""},
      {"an empty name is dropped",
       {"shop.example.com", "", "www.shop.example.com"},
       "shop.example.com",
       {"www.shop.example.com"},
       "",
       ""},
      {"trailing dots",
       {"shop.example.com.", "www.shop.example.com."},
       "shop.example.com",
       {"www.shop.example.com"},
       "",
       ""},
      {"a wildcard", {"shop.example.com", "*.shop.example.com"}, "shop.example.com", {"*.shop.example.com"}, "", "",
       /*agents_report=*/false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string refusal =
        c.key.empty() ? "" : (c.arg.empty() ? i18n::T("en", c.key) : i18n::T("en", c.key, std::string(c.arg)));
    std::vector<std::pair<std::string_view, outcome>> answers = {{"form", ByForm(c.names)}, {"API", ByAPI(c.names)}};
    if (c.agents_report) answers.emplace_back("bulk set-up", ByBulkSetup(c.names));
    for (const auto& [way, got] : answers) {
      SCOPED_TRACE(way);
      EXPECT_EQ(got.Refusal, refusal);
      EXPECT_EQ(got.Stored, refusal.empty());
      EXPECT_EQ(got.CommonName, c.common_name);
      EXPECT_EQ(got.SANs, c.sans);
    }
  }
}

}  // namespace
}  // namespace quorvane::web
