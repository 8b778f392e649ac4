#include "deploy/mailstore_deployer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/file.h"
#include "base/strings.h"
#include "deploy/mailstore_deployer_internal.h"
#include "deploy/win_system_sim.h"
#include "deploy/win_target_testing_test.h"
#include "i18n/message_testing.h"

namespace quorvane::deploy {
namespace {

using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;
using testing::SysError;

class MailStoreTest : public testing::BindingTargetTest {
 protected:
  void SetUp() override {
    BindingTargetTest::SetUp();
    sys_->AddService({.Name = "MailStoreServer", .DisplayName = "MailStore Server"});
  }
  MailStoreDeployer Deployer() {
    return MailStoreDeployer(sys_, std::chrono::seconds(120), std::chrono::seconds(10), Logger());
  }
  // The configuration as MailStore Server writes it, with thumb as its value.
  std::string Config(std::string_view thumb) const {
    return "{\r\n  \"Port\": 8462,\r\n  \"Certifcate Thumbprint\": \"" + std::string(thumb) +
           "\",\r\n  \"Name\": \"Archive\"\r\n}\r\n";
  }
  std::filesystem::path Write(const std::string& content) {
    auto written = base::WriteFileAtomic(path_, content, base::FileMode::Public);
    EXPECT_TRUE(written);
    return path_;
  }
  std::string Read() const { return base::ReadFile(path_).value(); }
  quorvane::Result<Result> Deploy(Options o = Options::object()) {
    o["config_path"] = path_.string();
    return Deployer().Deploy(ctx_, NewBundle("archive.example.com"), o);
  }
  bool Called(std::string_view prefix) const { return Calls(prefix) > 0; }
  long Restarts() const { return Calls("restartService MailStoreServer"); }

  base::TempDir dir_ = base::TempDir::Make().value();
  std::filesystem::path path_ = dir_.Path() / "MailStoreServer.json";
};

TEST(MailStoreThumbTest, FindsTheFirstMember) {
  const struct {
    std::string_view name, content;
    std::optional<std::string> want;
  } kCases[] = {
      {.name = "MailStore's spelling", .content = R"({"Certifcate Thumbprint": "ab12"})", .want = "AB12"},
      {.name = "correct spelling, blanks", .content = "{\"Certificate Thumbprint\"  :\r\n \"Cd34\"}", .want = "CD34"},
      {.name = "first of two", .content = R"({"Certificate Thumbprint":"11","Certifcate Thumbprint":"22"})",
       .want = "11"},
      {.name = "empty value", .content = R"({"Certifcate Thumbprint": ""})", .want = ""},
      {.name = "non-hex value", .content = R"({"Certifcate Thumbprint": "AB:CD"})", .want = std::nullopt},
      {.name = "other member", .content = R"({"Thumbprint": "AB"})", .want = std::nullopt},
      {.name = "no JSON", .content = "\x01\x02 not json at all", .want = std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mailStoreThumb(c.content), c.want);
  }
}

TEST_F(MailStoreTest, RewritesEveryMemberRebindsAndRemovesThePrevious) {
  Write("{\"Certifcate Thumbprint\": \"" + base::ToLowerASCII(old_thumb_) +
        "\",\n \"Nested\": {\"Certificate Thumbprint\" : \"" + old_thumb_ + "\"}}\n");
  sys_->AddBinding({.Port = 8462, .Hash = old_thumb_});
  sys_->AddBinding({.SNI = true, .Host = "archive.example.com", .Port = 8462, .Hash = old_thumb_});
  sys_->AddBinding({.Port = 443, .Hash = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"});
  auto r = Deploy({{"friendly_name", "Archive"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, "MailStore Server uses certificate " + new_thumb_ + " for archive.example.com (was " +
                            old_thumb_ + "); HTTP.sys bindings 0.0.0.0:8462, archive.example.com:8462" +
                            "; previous certificate removed");
  EXPECT_TRUE(r->Text.Empty());
  EXPECT_EQ(Read(), "{\"Certifcate Thumbprint\": \"" + new_thumb_ + "\",\n \"Nested\": {\"Certificate Thumbprint\" : \"" +
                        new_thumb_ + "\"}}\n");
  auto h = Hashes();
  EXPECT_EQ(h["0.0.0.0:8462"], new_thumb_);
  EXPECT_EQ(h["archive.example.com:8462"], new_thumb_);
  EXPECT_EQ(h["0.0.0.0:443"], "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_FALSE(sys_->hasCert("My", old_thumb_));
  EXPECT_EQ(Restarts(), 1);
  EXPECT_GT(Calls("importPFX My Archive"), 0);
  EXPECT_EQ(Deployer().Type(), "mailstore");
  EXPECT_EQ(Deployer().Capabilities().Platforms, std::vector<std::string>{"windows"});
}

TEST_F(MailStoreTest, EmptyPreviousTouchesNoBinding) {
  Write(Config(""));
  sys_->AddBinding({.Port = 8462, .Hash = old_thumb_});
  auto r = Deploy();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, "MailStore Server uses certificate " + new_thumb_ + " for archive.example.com (was none)");
  EXPECT_EQ(Read(), Config(new_thumb_));
  EXPECT_FALSE(Called("sslBindings"));
  EXPECT_EQ(Hashes()["0.0.0.0:8462"], old_thumb_);
  EXPECT_EQ(Restarts(), 1);
  EXPECT_TRUE(sys_->hasCert("My", old_thumb_));
}

TEST_F(MailStoreTest, SameCertificateTwice) {
  Write(Config(old_thumb_));
  ASSERT_TRUE(Deploy());
  const std::string after = Read();
  auto again = Deploy();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Message, "MailStore Server already uses certificate " + new_thumb_);
  EXPECT_EQ(Read(), after);
  EXPECT_EQ(Restarts(), 1);
}

TEST_F(MailStoreTest, UpdateBindingsSwitch) {
  const struct {
    std::string_view name;
    Options value;
    bool rebound;
  } kCases[] = {
      {.name = "No with a blank", .value = "No ", .rebound = false},
      {.name = "off", .value = "OFF", .rebound = false},
      {.name = "JSON true", .value = true, .rebound = true},
      {.name = "JSON false is no text", .value = false, .rebound = true},
      {.name = "yes", .value = "yes", .rebound = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Write(Config(old_thumb_));
    sys_->AddBinding({.Port = 8462, .Hash = old_thumb_});
    auto r = Deploy({{"update_bindings", c.value}});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Hashes()["0.0.0.0:8462"], c.rebound ? new_thumb_ : old_thumb_);
    // A certificate still bound stays.
    EXPECT_EQ(sys_->hasCert("My", old_thumb_), !c.rebound);
  }
}

TEST_F(MailStoreTest, ExchangeKeepsItsBindingsAndThePrevious) {
  sys_->AddService({.Name = "MSExchangeServiceHost", .DisplayName = "Microsoft Exchange Service Host"});
  Write(Config(old_thumb_));
  sys_->AddBinding({.Port = 443, .Hash = old_thumb_});
  sys_->AddBinding({.Port = 444, .Hash = old_thumb_});
  sys_->AddBinding({.Port = 8462, .Hash = old_thumb_});
  auto r = Deploy();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, "MailStore Server uses certificate " + new_thumb_ + " for archive.example.com (was " +
                            old_thumb_ + "); HTTP.sys bindings 0.0.0.0:8462" +
                            "; previous certificate kept, another binding still uses it");
  auto h = Hashes();
  EXPECT_EQ(h["0.0.0.0:443"], old_thumb_);
  EXPECT_EQ(h["0.0.0.0:444"], old_thumb_);
  EXPECT_TRUE(sys_->hasCert("My", old_thumb_));
}

TEST_F(MailStoreTest, ServiceThatFailsToStartPutsEverythingBack) {
  Write(Config(old_thumb_));
  sys_->AddBinding({.Port = 8462, .Hash = old_thumb_});
  sys_->Fail("restartService", SysError("The service did not respond to the start or control request in a timely "
                                        "fashion."),
             "MailStoreServer", 1);
  auto r = Deploy();
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.deploy.mailstore_not_started");
  EXPECT_EQ(r.error().Message(), "MailStore Server did not start with the new certificate " + new_thumb_ +
                                     ", previous one " + old_thumb_ +
                                     " restored: The service did not respond to the start or control request in a "
                                     "timely fashion.");
  EXPECT_EQ(Read(), Config(old_thumb_));
  EXPECT_EQ(Hashes()["0.0.0.0:8462"], old_thumb_);
  EXPECT_EQ(Restarts(), 2);
  EXPECT_TRUE(sys_->hasCert("My", old_thumb_));
  EXPECT_TRUE(sys_->hasCert("My", new_thumb_)) << "the imported certificate stays";
  // The second start follows the restore.
  auto calls = sys_->Calls();
  auto last_rebind = std::find_if(calls.rbegin(), calls.rend(), [](const std::string& c) { return c.starts_with("rebind"); });
  auto last_restart = std::find(calls.rbegin(), calls.rend(), "restartService MailStoreServer");
  EXPECT_LT(last_restart - calls.rbegin(), last_rebind - calls.rbegin());
}

TEST_F(MailStoreTest, SecondStartFailingToo) {
  Write(Config(""));
  // The second start fails with its own error, the first with another.
  sys_->Fail("restartService", SysError("second"), "MailStoreServer", 1, 1);
  sys_->Fail("restartService", SysError("first"), "MailStoreServer", 1);
  auto r = Deploy();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "MailStore Server did not start with the new certificate " + new_thumb_ +
                                     ", previous one none restored: first; after restoring the previous certificate "
                                     "it did not start either: second");
  EXPECT_EQ(ArgsOf(r.error()).at(0), new_thumb_);
  EXPECT_EQ(Read(), Config(""));
}

TEST_F(MailStoreTest, FailedRestoreIsReportedAndLogged) {
  Write(Config(old_thumb_));
  sys_->AddBinding({.Port = 8462, .Hash = old_thumb_});
  sys_->Fail("restartService", SysError("Access is denied."), "MailStoreServer", 1);
  // The switch to the new certificate passes; the way back fails.
  sys_->Fail("rebind", SysError("set binding: The parameter is incorrect."), "0.0.0.0:8462", -1, 1);
  auto r = Deploy();
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.deploy.mailstore_not_started");
  EXPECT_TRUE(r.error().Message().ends_with(
      "restored: Access is denied.; binding 0.0.0.0:8462 could not be restored: set binding: The parameter is "
      "incorrect."))
      << r.error().Message();
  EXPECT_EQ(Read(), Config(old_thumb_));
  auto lines = log_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
}

TEST_F(MailStoreTest, BindingFailuresPutTheFileBack) {
  Write(Config(old_thumb_));
  sys_->AddBinding({.Port = 8462, .Hash = old_thumb_});
  sys_->AddBinding({.Port = 8463, .Hash = old_thumb_});
  sys_->Fail("rebind", SysError("set binding: The parameter is incorrect."), "0.0.0.0:8463", 1);
  auto r = Deploy();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "HTTP.sys binding 0.0.0.0:8463: set binding: The parameter is incorrect.");
  EXPECT_EQ(Read(), Config(old_thumb_));
  EXPECT_EQ(Hashes()["0.0.0.0:8462"], old_thumb_);
  EXPECT_EQ(Restarts(), 0);

  sys_->Fail("querySSL", SysError("The parameter is incorrect."), "", 1);
  auto listed = Deploy();
  ASSERT_FALSE(listed);
  EXPECT_EQ(KeyOf(listed.error()), "err.deploy.httpsys_read");
  EXPECT_EQ(Read(), Config(old_thumb_));
  EXPECT_EQ(Restarts(), 0);
}

TEST_F(MailStoreTest, BadFiles) {
  auto missing = Deploy();
  ASSERT_FALSE(missing);
  EXPECT_EQ(KeyOf(missing.error()), "err.deploy.mailstore_read_config");
  const struct {
    std::string_view name;
    std::string content;
  } kCases[] = {
      {.name = "no JSON", .content = "<xml/>"},
      {.name = "non-hex thumbprint", .content = Config("ZZ" + old_thumb_)},
      {.name = "only another member", .content = R"({"Thumbprint": "AB"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Write(c.content);
    auto r = Deploy();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), path_.string() + " has no \"Certifcate Thumbprint\"; set a certificate once in "
                                                    "MailStore Server Service Configuration");
    EXPECT_EQ(Read(), c.content);
  }
  EXPECT_FALSE(Called("importPFX"));
  EXPECT_EQ(Restarts(), 0);

  sys_->Fail("openStore", SysError(), "My", 1);
  Write(Config(old_thumb_));
  auto imported = Deploy();
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().Message(), "import certificate: open store My: Access is denied.");
  EXPECT_EQ(Read(), Config(old_thumb_));
}

}  // namespace
}  // namespace quorvane::deploy
