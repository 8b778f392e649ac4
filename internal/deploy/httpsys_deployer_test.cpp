#include "deploy/httpsys_deployer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/clock.h"
#include "base/strings.h"
#include "deploy/test_certs_testing.h"
#include "deploy/win_system_sim.h"
#include "deploy/win_target_testing_test.h"
#include "i18n/message.h"
#include "i18n/message_testing.h"
#include "logging/logging.h"
#include "ossl/ossl.h"

namespace quorvane::deploy {
namespace {

using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;
using testing::simBinding;
using testing::SimWinSystem;
using testing::SysError;

constexpr std::string_view kOldThumb = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view kOtherThumb = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

std::vector<std::uint8_t> V6Any() { return std::vector<std::uint8_t>(16, 0); }

class HTTPSysTest : public testing::BindingTargetTest {
 protected:
  // The served check answers with serve (the new thumbprint when empty).
  HTTPSysDeployer Deployer() {
    return HTTPSysDeployer(
        sys_,
        [this](const base::Context&, std::string_view port, std::string_view host) -> quorvane::Result<std::string> {
          probes_.push_back(std::string(port) + "/" + std::string(host));
          if (serve_error_) return *serve_error_;
          return serve_.empty() ? new_thumb_ : serve_;
        },
        std::chrono::seconds(120), std::chrono::seconds(10), Logger());
  }
  quorvane::Result<Result> Deploy(const Options& o) { return Deployer().Deploy(ctx_, NewBundle("example.com"), o); }
  bool Called(std::string_view prefix) const { return Calls(prefix) > 0; }
  void AddStandardBindings() {
    sys_->AddBinding({.Port = 443, .Hash = old_thumb_});
    sys_->AddBinding({.Family = bindingFamily::IPv6, .Addr = V6Any(), .Port = 443, .Hash = old_thumb_});
    sys_->AddBinding({.Port = 1443, .Hash = old_thumb_});
    sys_->AddBinding({.SNI = true, .Host = "app.example.com", .Port = 443, .Hash = old_thumb_});
  }

  std::string serve_;
  std::optional<Error> serve_error_;
  std::vector<std::string> probes_;
};

TEST_F(HTTPSysTest, ValidateNeedsPortText) {
  HTTPSysDeployer d = Deployer();
  for (const Options& o : {Options::object(), Options{{"port", ""}}, Options{{"port", 443}}}) {
    SCOPED_TRACE(o.dump());
    auto v = d.Validate(o);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), "httpsys: the HTTPS port is required");
  }
  EXPECT_TRUE(d.Validate({{"port", "443"}}));
  EXPECT_EQ(d.Capabilities().Platforms, std::vector<std::string>{"windows"});
}

TEST_F(HTTPSysTest, PortSelectsAddressBindingsOnly) {
  AddStandardBindings();
  auto r = Deploy({{"port", "443"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, "HTTP.sys serves certificate " + new_thumb_ + " for example.com on 0.0.0.0:443, [::]:443");
  auto h = Hashes();
  EXPECT_EQ(h["0.0.0.0:443"], new_thumb_);
  EXPECT_EQ(h["[::]:443"], new_thumb_);
  EXPECT_EQ(h["0.0.0.0:1443"], old_thumb_);
  EXPECT_EQ(h["app.example.com:443"], old_thumb_);
  EXPECT_EQ(probes_, std::vector<std::string>{"443/"});
  EXPECT_TRUE(sys_->hasCert("My", old_thumb_)) << "still bound on 1443 and by SNI";
}

TEST_F(HTTPSysTest, HostSelectsItsSNIBindingInAnyCase) {
  AddStandardBindings();
  auto r = Deploy({{"port", "443"}, {"host", "App.Example.COM"}, {"friendly_name", "shown"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, "HTTP.sys serves certificate " + new_thumb_ + " for example.com on app.example.com:443");
  auto h = Hashes();
  EXPECT_EQ(h["app.example.com:443"], new_thumb_);
  EXPECT_EQ(h["0.0.0.0:443"], old_thumb_);
  EXPECT_EQ(probes_, std::vector<std::string>{"443/app.example.com"});
  EXPECT_TRUE(Called("importPFX My shown"));
}

TEST_F(HTTPSysTest, NoBinding) {
  AddStandardBindings();
  const struct {
    std::string_view name;
    Options o;
    std::string message;
  } kCases[] = {
      {.name = "port", .o = {{"port", "8443"}},
       .message = "no HTTP.sys binding for port 8443: the application has to set up HTTPS there once (netsh http "
                  "show sslcert lists the bindings)"},
      {.name = "host", .o = {{"port", "443"}, {"host", "other.example.com"}},
       .message = "no HTTP.sys binding for other.example.com:443: the application has to set up HTTPS there once "
                  "(netsh http show sslcert lists the bindings)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Deploy(c.o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
  }
  EXPECT_FALSE(Called("importPFX"));
}

TEST_F(HTTPSysTest, ExchangeBindingsRefusedBeforeImport) {
  sys_->AddService({.Name = "MSExchangeServiceHost", .DisplayName = "Microsoft Exchange Service Host"});
  sys_->AddBinding({.Port = 443, .Hash = old_thumb_});
  sys_->AddBinding({.SNI = true, .Host = "mail.example.com", .Port = 444, .Hash = old_thumb_});
  sys_->AddBinding({.Port = 8443, .Hash = old_thumb_});
  for (const auto& [o, key] : {std::pair{Options{{"port", "443"}}, "0.0.0.0:443"},
                               std::pair{Options{{"port", "444"}, {"host", "mail.example.com"}}, "mail.example.com:444"}}) {
    SCOPED_TRACE(key);
    auto r = Deploy(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(KeyOf(r.error()), "err.deploy.exchange_owned");
    EXPECT_EQ(ArgsOf(r.error()), std::vector<std::string>{key});
  }
  EXPECT_FALSE(Called("importPFX"));
  auto r = Deploy({{"port", "8443"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, "HTTP.sys serves certificate " + new_thumb_ + " for example.com on 0.0.0.0:8443")
      << "on an Exchange server no previous certificate is removed";
  EXPECT_TRUE(sys_->hasCert("My", old_thumb_));
}

TEST_F(HTTPSysTest, AlreadyUsedChangesNothing) {
  sys_->AddBinding({.Port = 443, .Hash = base::ToLowerASCII(new_thumb_)});
  auto r = Deploy({{"port", "443"}, {"service", "App"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, "HTTP.sys already uses certificate " + new_thumb_ + " on port 443");
  EXPECT_TRUE(probes_.empty());
  EXPECT_FALSE(Called("restartService"));
  EXPECT_FALSE(Called("deleteCert"));
}

TEST_F(HTTPSysTest, FailingSecondRebindRestoresTheFirst) {
  AddStandardBindings();
  sys_->Fail("rebind", SysError("set binding: The parameter is incorrect."), "[::]:443", 1);
  auto r = Deploy({{"port", "443"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "HTTP.sys binding [::]:443: set binding: The parameter is incorrect.");
  EXPECT_EQ(Hashes()["0.0.0.0:443"], old_thumb_);
  EXPECT_TRUE(probes_.empty());
  EXPECT_TRUE(sys_->hasCert("My", new_thumb_)) << "the imported certificate stays";
}

TEST_F(HTTPSysTest, NotServedRestoresAllWithoutRestart) {
  AddStandardBindings();
  serve_ = std::string(kOtherThumb);
  auto r = Deploy({{"port", "443"}, {"service", "App"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.deploy.httpsys_not_served");
  EXPECT_EQ(r.error().Message(), "the new certificate is not served, previous binding restored: port 443 presents " +
                                     std::string(kOtherThumb) + ", not " + new_thumb_);
  auto h = Hashes();
  EXPECT_EQ(h["0.0.0.0:443"], old_thumb_);
  EXPECT_EQ(h["[::]:443"], old_thumb_);
  EXPECT_FALSE(Called("restartService"));
  EXPECT_TRUE(log_->Lines().empty());

  serve_error_ = Error("tls handshake: EOF");
  auto failed = Deploy({{"port", "443"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "the new certificate is not served, previous binding restored: tls handshake: EOF");
}

TEST_F(HTTPSysTest, FailedRestoreIsReportedAndLogged) {
  AddStandardBindings();
  serve_ = std::string(kOtherThumb);
  // The switch of [::]:443 succeeds, its way back fails.
  sys_->Fail("rebind", SysError("set binding: The parameter is incorrect."), "[::]:443", -1, 1);
  auto r = Deploy({{"port", "443"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.deploy.httpsys_not_served");
  EXPECT_EQ(r.error().Message(), "the new certificate is not served, previous binding restored: port 443 presents " +
                                     std::string(kOtherThumb) + ", not " + new_thumb_ +
                                     "; binding [::]:443 could not be restored: set binding: The parameter is "
                                     "incorrect.");
  EXPECT_EQ(Hashes()["0.0.0.0:443"], old_thumb_);
  auto lines = log_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("[::]:443"), std::string::npos) << lines[0];
}

TEST_F(HTTPSysTest, ServiceFailureRestoresAndRestartsAgain) {
  AddStandardBindings();
  sys_->AddService({.Name = "App", .DisplayName = "App", .DiesAfter = std::chrono::seconds(1)});
  auto r = Deploy({{"port", "443"}, {"service", "App"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "service App did not start again, previous binding restored: service App stopped right after its start "
            "(see the application event log)");
  EXPECT_EQ(Hashes()["0.0.0.0:443"], old_thumb_);
  auto calls = sys_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "restartService App"), 2);
  // The second restart comes after the bindings are back.
  auto last_rebind = std::find_if(calls.rbegin(), calls.rend(), [](const std::string& c) { return c.starts_with("rebind"); });
  auto last_restart = std::find(calls.rbegin(), calls.rend(), "restartService App");
  EXPECT_LT(last_restart - calls.rbegin(), last_rebind - calls.rbegin());
}

TEST_F(HTTPSysTest, ServiceRestartAndRemoval) {
  sys_->AddBinding({.Port = 443, .Hash = old_thumb_});
  sys_->AddService({.Name = "App", .DisplayName = "App"});
  auto r = Deploy({{"port", "443"}, {"service", "App"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, "HTTP.sys serves certificate " + new_thumb_ + " for example.com on 0.0.0.0:443; App restarted" +
                            "; previous certificate " + old_thumb_ + " removed");
  EXPECT_FALSE(sys_->hasCert("My", old_thumb_));
}

TEST_F(HTTPSysTest, RemoveOldWords) {
  const struct {
    std::string_view name;
    Options value;  // null: absent
    bool removed;
  } kCases[] = {
      {.name = "absent", .value = nullptr, .removed = true},
      {.name = "no with blanks and case", .value = " No ", .removed = false},
      {.name = "nein", .value = "nein", .removed = false},
      {.name = "0", .value = "0", .removed = false},
      {.name = "off", .value = "OFF", .removed = false},
      {.name = "false", .value = "false", .removed = false},
      {.name = "yes", .value = "yes", .removed = true},
      {.name = "no switch word", .value = "maybe", .removed = true},
      {.name = "JSON false is no text", .value = false, .removed = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    sys_->AddBinding({.Port = 443, .Hash = old_thumb_});
    Options o = {{"port", "443"}};
    if (!c.value.is_null()) o["remove_old"] = c.value;
    auto r = Deploy(o);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(!sys_->hasCert("My", old_thumb_), c.removed);
    EXPECT_EQ(r->Message.find("previous certificate") != std::string::npos, c.removed);
  }
}

TEST_F(HTTPSysTest, FailedRemovalIsANote) {
  sys_->AddBinding({.Port = 443, .Hash = old_thumb_});
  sys_->Fail("deleteCert", SysError("delete " + old_thumb_ + ": Access is denied."), "My");
  auto r = Deploy({{"port", "443"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Message.ends_with("; previous certificate " + old_thumb_ + " not removed: delete " + old_thumb_ +
                                   ": Access is denied."))
      << r->Message;
}

TEST_F(HTTPSysTest, ReadAndImportFailures) {
  sys_->AddBinding({.Port = 443, .Hash = old_thumb_});
  sys_->Fail("querySSL", SysError("The parameter is incorrect."), "", 1);
  auto r = Deploy({{"port", "443"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read HTTP.sys bindings: query SSL bindings: The parameter is incorrect.");
  sys_->Fail("openStore", SysError(), "My", 1);
  auto imported = Deploy({{"port", "443"}});
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().Message(), "import certificate: open store My: Access is denied.");
  EXPECT_FALSE(Called("rebind"));
}

}  // namespace
}  // namespace quorvane::deploy
