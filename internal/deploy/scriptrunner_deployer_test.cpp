#include "deploy/scriptrunner_deployer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/clock.h"
#include "base/strings.h"
#include "deploy/test_certs_testing.h"
#include "deploy/win_system_sim.h"
#include "deploy/win_target_testing_test.h"
#include "deploy/win_targets_internal.h"
#include "i18n/message_testing.h"
#include "logging/logging.h"
#include "ossl/ossl.h"

namespace quorvane::deploy {
namespace {

using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;
using testing::SimWinSystem;
using testing::SysError;

class ScriptRunnerTest : public testing::BindingTargetTest {
 protected:
  void SetUp() override {
    BindingTargetTest::SetUp();
    sys_->AddService({.Name = "ScriptRunnerService", .DisplayName = "ScriptRunner Service"});
  }
  ScriptRunnerDeployer Deployer() {
    return ScriptRunnerDeployer(
        sys_,
        [this](const base::Context&, std::string_view port) -> quorvane::Result<std::string> {
          probes_.emplace_back(port);
          return serve_.empty() ? new_thumb_ : serve_;
        },
        std::chrono::seconds(120), std::chrono::seconds(10), Logger());
  }
  quorvane::Result<Result> Deploy(const Options& o) { return Deployer().Deploy(ctx_, NewBundle("sr.example.com"), o); }
  long Count(std::string_view prefix) const { return Calls(prefix); }
  void AddPort8443() {
    sys_->AddBinding({.Port = 8443, .Hash = old_thumb_});
    sys_->AddBinding({.SNI = true, .Host = "sr.example.com", .Port = 8443, .Hash = old_thumb_});
    sys_->AddBinding({.Port = 18443, .Hash = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC"});
  }

  std::string serve_;
  std::vector<std::string> probes_;
};

TEST_F(ScriptRunnerTest, PortSelectsAddressAndSNIBindings) {
  AddPort8443();
  auto r = Deploy({{"port", "8443"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, "ScriptRunner serves certificate " + new_thumb_ +
                            " for sr.example.com on 0.0.0.0:8443, sr.example.com:8443; previous certificate " +
                            old_thumb_ + " removed");
  auto h = Hashes();
  EXPECT_EQ(h["0.0.0.0:8443"], new_thumb_);
  EXPECT_EQ(h["sr.example.com:8443"], new_thumb_);
  EXPECT_EQ(h["0.0.0.0:18443"], "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC");
  EXPECT_EQ(Count("deleteCert"), 1) << "two bindings with one previous certificate: one removal";
  EXPECT_EQ(Count("restartService"), 0);
  EXPECT_EQ(probes_, std::vector<std::string>{"8443"});
}

TEST_F(ScriptRunnerTest, DefaultPortAndMissingBinding) {
  sys_->AddBinding({.Port = 8443, .Hash = old_thumb_});
  for (const Options& o : {Options::object(), Options{{"port", ""}}, Options{{"port", 443}}}) {
    SCOPED_TRACE(o.dump());
    auto r = Deploy(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(KeyOf(r.error()), "err.deploy.scriptrunner_no_binding");
    EXPECT_EQ(r.error().Message(),
              "no HTTP.sys binding on port 443: set up HTTPS in ScriptRunner once (Set-SrxApiPort -Port 443 -UseSSL "
              "-SSLCertificate <thumbprint>)");
  }
  EXPECT_EQ(Count("importPFX"), 0);
  EXPECT_TRUE(Deployer().Validate({{"port", 12}}));
}

TEST_F(ScriptRunnerTest, ExchangeRefusedBeforeAnyImport) {
  sys_->AddService({.Name = "MSExchangeServiceHost", .DisplayName = "Microsoft Exchange Service Host"});
  sys_->AddBinding({.Port = 443, .Hash = old_thumb_});
  auto r = Deploy(Options::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.deploy.exchange_owned");
  EXPECT_EQ(ArgsOf(r.error()), std::vector<std::string>{"0.0.0.0:443"});
  EXPECT_EQ(Count("importPFX"), 0);
}

TEST_F(ScriptRunnerTest, AlreadyUsed) {
  sys_->AddBinding({.Port = 443, .Hash = new_thumb_});
  auto r = Deploy({{"restart", "yes"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, "ScriptRunner already uses certificate " + new_thumb_ + " on port 443");
  EXPECT_TRUE(probes_.empty());
  EXPECT_EQ(Count("restartService"), 0);
  EXPECT_EQ(Count("deleteCert"), 0);
}

TEST_F(ScriptRunnerTest, LowerCaseProbeAnswerCountsAsServed) {
  sys_->AddBinding({.Port = 443, .Hash = old_thumb_});
  serve_ = base::ToLowerASCII(new_thumb_);
  auto r = Deploy(Options::object());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Hashes()["0.0.0.0:443"], new_thumb_);
}

TEST_F(ScriptRunnerTest, PreviousStillServedRestoresEveryBinding) {
  AddPort8443();
  serve_ = old_thumb_;
  auto r = Deploy({{"port", "8443"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.deploy.scriptrunner_not_served");
  EXPECT_EQ(r.error().Message(),
            "ScriptRunner does not serve the new certificate, previous binding restored: port 8443 presents " +
                old_thumb_ + ", not " + new_thumb_);
  auto h = Hashes();
  EXPECT_EQ(h["0.0.0.0:8443"], old_thumb_);
  EXPECT_EQ(h["sr.example.com:8443"], old_thumb_);
  EXPECT_TRUE(sys_->hasCert("My", old_thumb_));
  EXPECT_TRUE(sys_->hasCert("My", new_thumb_));
}

TEST_F(ScriptRunnerTest, RestartSwitch) {
  const struct {
    std::string_view name;
    Options value;
    bool restarted;
  } kCases[] = {
      {.name = "JSON true is no text", .value = true, .restarted = false},
      {.name = "Yes", .value = "Yes", .restarted = true},
      {.name = "ja", .value = " ja ", .restarted = true},
      {.name = "absent", .value = nullptr, .restarted = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    sys_->AddBinding({.Port = 443, .Hash = old_thumb_});
    Options o = Options::object();
    if (!c.value.is_null()) o["restart"] = c.value;
    auto r = Deploy(o);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Count("restartService ScriptRunnerService"), c.restarted ? 1 : 0);
  }
}

TEST_F(ScriptRunnerTest, FailedRestartRestoresAndRestartsOnceMore) {
  BindingTargetTest::SetUp();
  sys_->AddService({.Name = "ScriptRunnerService", .DisplayName = "ScriptRunner", .DiesStarting = true});
  sys_->AddBinding({.Port = 443, .Hash = old_thumb_});
  auto r = Deploy({{"restart", "on"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "ScriptRunner did not start again, previous binding restored: service ScriptRunnerService stopped while "
            "starting");
  EXPECT_EQ(Hashes()["0.0.0.0:443"], old_thumb_);
  EXPECT_EQ(Count("restartService ScriptRunnerService"), 2);
  EXPECT_TRUE(sys_->hasCert("My", old_thumb_));
}

TEST_F(ScriptRunnerTest, PreviousBoundElsewhereStaysWithoutANote) {
  sys_->AddBinding({.Port = 443, .Hash = old_thumb_});
  sys_->AddBinding({.Port = 9443, .Hash = old_thumb_});
  auto r = Deploy({{"remove_old", "yes"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, "ScriptRunner serves certificate " + new_thumb_ + " for sr.example.com on 0.0.0.0:443");
  EXPECT_TRUE(sys_->hasCert("My", old_thumb_));
}

TEST_F(ScriptRunnerTest, BindingUses) {
  sys_->AddBinding({.Port = 443, .Hash = old_thumb_});
  EXPECT_TRUE(bindingUses(*sys_, base::ToLowerASCII(old_thumb_)));
  EXPECT_FALSE(bindingUses(*sys_, new_thumb_));
  sys_->Fail("querySSL", SysError(), "", 1);
  EXPECT_TRUE(bindingUses(*sys_, new_thumb_)) << "unreadable bindings count as in use";
  sys_->AddService({.Name = "MSExchangeServiceHost"});
  EXPECT_TRUE(bindingUses(*sys_, new_thumb_)) << "on an Exchange server everything counts as in use";
}

}  // namespace
}  // namespace quorvane::deploy
