#include "deploy/certstore_deployer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/pkcs12.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "base/file.h"
#include "base/strings.h"
#include "deploy/test_certs_testing.h"
#include "deploy/win_system_sim.h"
#include "deploy/win_targets_internal.h"
#include "i18n/message_testing.h"
#include "ossl/ossl.h"

namespace quorvane::deploy {
namespace {

using i18n::testing::KeyOf;

// What the import script saw of its run.
struct seenRun {
  std::string shell, script;
  std::map<std::string, std::string> env;
  std::chrono::nanoseconds time_left{0};
  bool pfx_opens = false;
};

class CertStoreTest : public ::testing::Test {
 protected:
  CertStoreDeployer Deployer() {
    return CertStoreDeployer([this](const base::Context& ctx, std::string_view shell, std::string_view script,
                                    const std::vector<std::string>& env) {
      seenRun s{.shell = std::string(shell), .script = std::string(script)};
      for (const auto& e : env) {
        auto eq = e.find('=');
        s.env[e.substr(0, eq)] = e.substr(eq + 1);
      }
      if (auto d = ctx.Deadline()) s.time_left = *d - std::chrono::steady_clock::now();
      // The container is there, in legacy form, and opens with the password;
      // unless told otherwise, it lands in the store as PowerShell would put it.
      auto pfx = base::ReadFile(s.env["QUORVANE_PFX_PATH"]);
      base::FakeClock clock(base::Time{});
      testing::SimWinSystem elsewhere(clock);
      const testing::SimWinSystem& into = imports_ ? *sys_ : elsewhere;
      auto thumb = pfx ? into.importPFX(*pfx, s.env["QUORVANE_PFX_PASSWORD"], s.env["QUORVANE_STORE"], "")
                       : quorvane::Result<std::string>(Error("no container"));
      s.pfx_opens = thumb.has_value();
      seen_.push_back(s);
      if (answer_) return *answer_;
      return ShellResult{.Output = thumb.value_or("") + "\r\n  ", .Failure = std::nullopt};
    }, sys_);
  }
  quorvane::Result<Result> Deploy(const Options& o) {
    return Deployer().Deploy(ctx_, Bundle{.Domain = "example.com",
                                          .CertificatePEM = pki_.LeafPEM,
                                          .PrivateKeyPEM = base::Secret(pki_.LeafKeyPEM),
                                          .IssuerPEM = pki_.IntermediatePEM},
                             o);
  }

  // What PowerShell prints; by default the thumbprint of what it imported.
  std::optional<ShellResult> answer_;
  bool imports_ = true;
  std::vector<seenRun> seen_;
  base::FakeClock clock_{base::Time{}};
  std::shared_ptr<testing::SimWinSystem> sys_ = std::make_shared<testing::SimWinSystem>(clock_);
  const testing::TestPKI pki_ = testing::MakeTestPKI();
  const std::string leaf_thumbprint_ =
      ossl::Hex(ossl::SHA1(ossl::FirstPEMBlock(pki_.LeafPEM)->Bytes.View()), ossl::HexCase::Upper);
  const base::Context ctx_ = base::Context::Background();
};

TEST_F(CertStoreTest, ScriptIsFixedAndValuesTravelInTheEnvironment) {
  auto r = Deploy({{"store", "Web Hosting's"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message,
            "certificate for example.com imported to LocalMachine\\Web Hosting's (" + leaf_thumbprint_ + ")");
  EXPECT_TRUE(sys_->hasCert("Web Hosting's", leaf_thumbprint_));
  EXPECT_TRUE(r->Text.Empty());
  ASSERT_EQ(seen_.size(), 1u);
  const seenRun& s = seen_[0];
  EXPECT_EQ(s.shell, "powershell");
  EXPECT_EQ(s.script,
            "$ErrorActionPreference = 'Stop'\n"
            "$pw = ConvertTo-SecureString -String $env:QUORVANE_PFX_PASSWORD -AsPlainText -Force\n"
            "$cert = Import-PfxCertificate -FilePath $env:QUORVANE_PFX_PATH -CertStoreLocation "
            "('Cert:\\LocalMachine\\' + $env:QUORVANE_STORE) -Password $pw\n"
            "Write-Output $cert.Thumbprint");
  EXPECT_EQ(s.env.size(), 3u);
  EXPECT_EQ(s.env.at("QUORVANE_STORE"), "Web Hosting's");
  EXPECT_EQ(s.env.at("QUORVANE_PFX_PASSWORD").size(), 32u);
  const std::filesystem::path pfx = s.env.at("QUORVANE_PFX_PATH");
  EXPECT_EQ(pfx.filename(), "cert.pfx");
  EXPECT_TRUE(pfx.parent_path().filename().string().starts_with("quorvane-pfx-"));
  EXPECT_TRUE(s.pfx_opens);
  EXPECT_FALSE(std::filesystem::exists(pfx.parent_path())) << "the temporary folder is removed";
  EXPECT_GT(s.time_left, std::chrono::seconds(100));
  EXPECT_LE(s.time_left, std::chrono::minutes(2));
}

TEST_F(CertStoreTest, StoreDefaultsToMy) {
  for (const Options& o : {Options::object(), Options{{"store", ""}}, Options{{"store", 5}}, Options(nullptr)}) {
    SCOPED_TRACE(o.dump());
    auto r = Deploy(o);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Message, "certificate for example.com imported to LocalMachine\\My (" + leaf_thumbprint_ + ")");
    EXPECT_EQ(seen_.back().env.at("QUORVANE_STORE"), "My");
  }
}

TEST_F(CertStoreTest, FailedRunNamesCauseThenOutput) {
  answer_ = ShellResult{.Output = "Import-PfxCertificate : Cannot find path 'Cert:\\LocalMachine\\Nope'",
                        .Failure = Error("exit status 1")};
  auto r = Deploy({{"store", "Nope"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.deploy.import_pfx");
  EXPECT_EQ(r.error().Message(),
            "import pfx failed: exit status 1: Import-PfxCertificate : Cannot find path 'Cert:\\LocalMachine\\Nope'");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(seen_.at(0).env.at("QUORVANE_PFX_PATH")).parent_path()));
}

TEST_F(CertStoreTest, TimeLimitEndsTheRunAndStillRemovesTheFolder) {
  // The runner reports what runShell reports when the 2-minute limit ends it.
  answer_ = ShellResult{.Output = "", .Failure = Error(base::ErrDeadlineExceeded)};
  auto r = Deploy(Options::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.deploy.import_pfx");
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded));
  EXPECT_LE(seen_.at(0).time_left, std::chrono::minutes(2));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(seen_.at(0).env.at("QUORVANE_PFX_PATH")).parent_path()));
}

TEST_F(CertStoreTest, BadMaterialFailsBeforeAnyRun) {
  auto r = CertStoreDeployer([](auto&&...) { return ShellResult{}; }, sys_)
               .Deploy(ctx_, Bundle{.Domain = "example.com", .CertificatePEM = pki_.LeafPEM,
                                    .PrivateKeyPEM = base::Secret(std::string("garbage")), .IssuerPEM = ""},
                       Options::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.deploy.no_key_in_pem");
}

// An exit code of 0 proves nothing: wine's PowerShell, for one, ends so after
// doing nothing.
TEST_F(CertStoreTest, ImportCountsOnlyOnceTheStoreHoldsTheCertificate) {
  const struct {
    const char* name;
    bool imports;
    std::optional<std::string> output;  // empty: the thumbprint of what was imported
    const char* key;
  } cases[] = {
      {"nothing printed, nothing imported", false, "", "err.deploy.import_no_thumbprint"},
      {"something else printed", true, "WARNING: done\r\n", "err.deploy.import_no_thumbprint"},
      {"another certificate's thumbprint", true, "0123456789ABCDEF0123456789ABCDEF01234567", "err.deploy.import_other_cert"},
      {"right thumbprint, empty store", false, std::nullopt, "err.deploy.import_not_in_store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    imports_ = c.imports;
    answer_.reset();
    if (c.output) answer_ = ShellResult{.Output = *c.output, .Failure = std::nullopt};
    if (!c.imports && !c.output) answer_ = ShellResult{.Output = leaf_thumbprint_ + "\r\n", .Failure = std::nullopt};
    auto r = Deploy({{"store", "WebHosting"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(KeyOf(r.error()), c.key);
    EXPECT_NE(r.error().Message().find("Cert:\\LocalMachine\\WebHosting"), std::string::npos) << r.error().Message();
    ASSERT_TRUE(sys_->deleteCert("WebHosting", leaf_thumbprint_));
  }
}

TEST(RandomPasswordTest, FreshLowerHex) {
  auto a = randomPassword();
  auto b = randomPassword();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const std::string& p : {*a, *b}) {
    EXPECT_EQ(p.size(), 32u);
    EXPECT_EQ(p.find_first_not_of("0123456789abcdef"), std::string::npos) << p;
  }
}

}  // namespace
}  // namespace quorvane::deploy
