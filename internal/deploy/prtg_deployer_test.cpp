#include "deploy/prtg_deployer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <filesystem>

#include "base/file.h"
#include "base/strings.h"
#include "deploy/cert_maker_testing.h"
#include "deploy/prtg_deployer_internal.h"
#include "deploy/win_system_sim.h"
#include "deploy/win_target_testing_test.h"
#include "i18n/message_testing.h"
#include "ossl/ossl.h"

namespace quorvane::deploy {
namespace {

using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;
using testing::SysError;

// key as PKCS#8 PEM.
std::string PKCS8(EVP_PKEY* key) {
  ossl::BIOPtr bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool OnlyCRLF(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return false;
    if (s[i] == '\r' && (i + 1 >= s.size() || s[i + 1] != '\n')) return false;
  }
  return true;
}

TEST(PRTGTextTest, CRLF) {
  const struct {
    std::string_view name, in, want;
  } kCases[] = {
      {.name = "LF", .in = "a\nb\n", .want = "a\r\nb\r\n"},
      {.name = "CRLF", .in = "a\r\nb\r\n", .want = "a\r\nb\r\n"},
      {.name = "mixed", .in = "a\r\nb\nc", .want = "a\r\nb\r\nc"},
      {.name = "blank lines", .in = "\n\r\n\n", .want = "\r\n\r\n\r\n"},
      {.name = "no line end", .in = "abc", .want = "abc"},
      {.name = "empty", .in = "", .want = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crlf(c.in), c.want);
  }
}

TEST(PRTGTextTest, FirstPEM) {
  const testing::TestPKI pki = testing::MakeTestPKI();
  auto both = firstPEM("junk before\n" + pki.LeafPEM + pki.IntermediatePEM);
  EXPECT_EQ(both.PEM, pki.LeafPEM);
  EXPECT_EQ(both.Rest, pki.IntermediatePEM);
  std::string crlf_leaf = crlf(pki.LeafPEM);
  auto windows = firstPEM(crlf_leaf + "tail");
  EXPECT_EQ(windows.PEM, pki.LeafPEM);
  EXPECT_EQ(windows.Rest, "tail");
  EXPECT_TRUE(firstPEM(pki.LeafKeyPEM).PEM.empty());
  EXPECT_TRUE(firstPEM("").PEM.empty());
}

TEST(PRTGTextTest, KeyAlgorithm) {
  const testing::TestPKI pki = testing::MakeTestPKI();
  ossl::PKeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ossl::BIOPtr rsa_bio(BIO_new_mem_buf(pki.RSAKeyPKCS1PEM.data(), static_cast<int>(pki.RSAKeyPKCS1PEM.size())));
  ossl::PKeyPtr rsa(PEM_read_bio_PrivateKey(rsa_bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(ed && rsa);
  const struct {
    std::string_view name;
    std::string pem, want;
  } kCases[] = {
      {.name = "EC PKCS#8", .pem = pki.LeafKeyPEM, .want = "ECDSA"},
      {.name = "EC SEC 1", .pem = pki.LeafKeySEC1PEM, .want = "ECDSA"},
      {.name = "RSA PKCS#1", .pem = pki.RSAKeyPKCS1PEM, .want = "RSA"},
      {.name = "RSA PKCS#8", .pem = PKCS8(rsa.get()), .want = "RSA"},
      {.name = "Ed25519", .pem = PKCS8(ed.get()), .want = "Ed25519"},
      {.name = "no block", .pem = "nothing", .want = ""},
      {.name = "not a key", .pem = pki.LeafPEM, .want = ""},
      {.name = "damaged", .pem = "-----BEGIN PRIVATE KEY-----\n!!!\n-----END PRIVATE KEY-----\n", .want = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keyAlgorithm(c.pem), c.want);
  }
}

TEST(PRTGTextTest, WithRoot) {
  const testing::TestPKI pki = testing::MakeTestPKI();
  const testing::TestPKI stranger = testing::MakeTestPKI();
  const std::string chain_crlf = crlf(pki.IntermediatePEM) + "\r\n";
  const struct {
    std::string_view name;
    std::string leaf, chain;
    std::optional<std::string> roots;
    std::string want;
  } kCases[] = {
      {.name = "root appended", .leaf = pki.LeafPEM, .chain = pki.IntermediatePEM, .roots = pki.RootPEM,
       .want = pki.IntermediatePEM + pki.RootPEM},
      {.name = "trailing line ends trimmed first", .leaf = pki.LeafPEM, .chain = chain_crlf,
       .roots = pki.RootPEM,
       .want = chain_crlf.substr(0, chain_crlf.size() - 4) + "\n" + pki.RootPEM},
      {.name = "chain with its root kept", .leaf = pki.LeafPEM, .chain = pki.IntermediatePEM + pki.RootPEM,
       .roots = pki.RootPEM, .want = pki.IntermediatePEM + pki.RootPEM},
      {.name = "unknown root left out", .leaf = pki.LeafPEM, .chain = pki.IntermediatePEM, .roots = stranger.RootPEM,
       .want = pki.IntermediatePEM},
      {.name = "system roots do not know the test CA", .leaf = pki.LeafPEM, .chain = pki.IntermediatePEM,
       .roots = std::nullopt, .want = pki.IntermediatePEM},
      {.name = "leaf unreadable", .leaf = "no pem", .chain = pki.IntermediatePEM, .roots = pki.RootPEM,
       .want = pki.IntermediatePEM},
      {.name = "unparsable chain blocks skipped", .leaf = pki.LeafPEM,
       .chain = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + pki.IntermediatePEM,
       .roots = pki.RootPEM,
       .want = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + pki.IntermediatePEM + pki.RootPEM},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withRoot(c.leaf, c.chain, c.roots), c.want);
  }
}

TEST(PRTGTextTest, Content) {
  const testing::TestPKI pki = testing::MakeTestPKI();
  const Bundle joined{.Domain = "prtg.example.com", .CertificatePEM = crlf(pki.LeafPEM) + pki.IntermediatePEM,
                      .PrivateKeyPEM = base::Secret(pki.LeafKeyPEM), .IssuerPEM = ""};
  auto files = prtgContent(joined, pki.RootPEM);
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(files->at("prtg.crt"), crlf(pki.LeafPEM));
  EXPECT_EQ(files->at("prtg.key"), crlf(pki.LeafKeyPEM));
  EXPECT_EQ(files->at("root.pem"), crlf(pki.IntermediatePEM + pki.RootPEM));
  for (const auto& [name, content] : *files) EXPECT_TRUE(OnlyCRLF(content)) << name;

  const struct {
    std::string_view name;
    Bundle b;
    std::string key;
  } kCases[] = {
      {.name = "no certificate", .b = {.CertificatePEM = pki.LeafKeyPEM, .PrivateKeyPEM = base::Secret(pki.LeafKeyPEM)},
       .key = "err.deploy.cert_missing"},
      {.name = "no key", .b = {.CertificatePEM = pki.LeafPEM + pki.IntermediatePEM, .PrivateKeyPEM = base::Secret(std::string())},
       .key = "err.deploy.key_missing"},
      {.name = "no chain", .b = {.CertificatePEM = pki.LeafPEM + "\r\n \n", .PrivateKeyPEM = base::Secret(pki.LeafKeyPEM)},
       .key = "err.deploy.prtg_chain"},
      {.name = "blank issuer", .b = {.CertificatePEM = pki.LeafPEM + pki.IntermediatePEM,
                                     .PrivateKeyPEM = base::Secret(pki.LeafKeyPEM), .IssuerPEM = "\n"},
       .key = "err.deploy.prtg_chain"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = prtgContent(c.b, pki.RootPEM);
    ASSERT_FALSE(r);
    EXPECT_EQ(KeyOf(r.error()), c.key);
  }
}

class PRTGTest : public testing::BindingTargetTest {
 protected:
  void SetUp() override {
    BindingTargetTest::SetUp();
    sys_->AddService({.Name = "PRTGCoreService", .DisplayName = "PRTG Core Server Service"});
    sys_->AddService({.Name = "PRTGAppServer", .DisplayName = "PRTG Application Server"});
    sys_->AddService({.Name = "PRTGProbeService", .DisplayName = "PRTG Probe Service"});
  }
  PRTGDeployer Deployer() {
    return PRTGDeployer(sys_, std::chrono::seconds(180), std::chrono::seconds(15), pki_.RootPEM, Logger());
  }
  Bundle LeafBundle(const testing::TestPKI& pki, const std::string& key) const {
    return Bundle{.Domain = "prtg.example.com", .CertificatePEM = pki.LeafPEM,
                  .PrivateKeyPEM = base::Secret(key), .IssuerPEM = pki.IntermediatePEM};
  }
  quorvane::Result<Result> Deploy(Options o = Options::object(), std::optional<Bundle> b = std::nullopt) {
    o["cert_dir"] = dir_.Path().string();
    return Deployer().Deploy(ctx_, b ? std::move(*b) : LeafBundle(pki_, pki_.LeafKeyPEM), o);
  }
  void Put(std::string_view name, std::string_view content) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Path() / name, content, base::FileMode::Public));
  }
  std::optional<std::string> Get(std::string_view name) const {
    auto r = base::ReadFile(dir_.Path() / name);
    if (!r) return std::nullopt;
    return *r;
  }
  // PRTG's own files of a fresh installation.
  void Factory() {
    Put("prtg.crt", "factory crt\n");
    Put("prtg.key", "factory key\n");
    Put("root.pem", "factory root\n");
  }
  std::vector<std::string> Restarts() const {
    std::vector<std::string> out;
    for (const auto& c : sys_->Calls()) {
      if (c.starts_with("restartService ")) out.push_back(c.substr(15));
    }
    return out;
  }

  base::TempDir dir_ = base::TempDir::Make().value();
};

TEST_F(PRTGTest, FirstDeploymentWritesFilesAndBackups) {
  Factory();
  auto r = Deploy();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, "PRTG uses the certificate for prtg.example.com (" + dir_.Path().string() +
                            "), restarted: PRTGCoreService, PRTGAppServer; PRTG's previous files kept as "
                            "*.before-quorvane; note: the key is ECDSA; should PRTG not accept it, give this domain "
                            "an RSA key");
  EXPECT_EQ(Get("prtg.crt"), crlf(pki_.LeafPEM));
  EXPECT_EQ(Get("prtg.key"), crlf(pki_.LeafKeyPEM));
  EXPECT_EQ(Get("root.pem"), crlf(pki_.IntermediatePEM + pki_.RootPEM));
  EXPECT_EQ(Get("prtg.crt.before-quorvane"), "factory crt\n");
  EXPECT_EQ(Get("prtg.key.before-quorvane"), "factory key\n");
  EXPECT_EQ(Get("root.pem.before-quorvane"), "factory root\n");
  EXPECT_EQ(Restarts(), (std::vector<std::string>{"PRTGCoreService", "PRTGAppServer"}));
  EXPECT_EQ(Deployer().Type(), "prtg");
  EXPECT_EQ(Deployer().Capabilities().Platforms, std::vector<std::string>{"windows"});

  // The next certificate: backups untouched and not mentioned; an RSA key
  // gives no note.
  const testing::TestPKI next = testing::MakeTestPKI();
  auto again = Deploy(Options::object(), LeafBundle(next, next.RSAKeyPKCS1PEM));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Message, "PRTG uses the certificate for prtg.example.com (" + dir_.Path().string() +
                                "), restarted: PRTGCoreService, PRTGAppServer");
  EXPECT_EQ(Get("prtg.crt.before-quorvane"), "factory crt\n");
  EXPECT_EQ(Get("prtg.crt"), crlf(next.LeafPEM));
}

TEST_F(PRTGTest, NoBackupWithoutFiles) {
  auto r = Deploy({{"service", "PRTGProbeService"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message.find("before-quorvane"), std::string::npos) << r->Message;
  EXPECT_FALSE(Get("prtg.crt.before-quorvane"));
  EXPECT_EQ(Restarts(), std::vector<std::string>{"PRTGProbeService"});
}

TEST_F(PRTGTest, ServicesToRestart) {
  sys_->AddService({.Name = "prtgcoreservice", .DisplayName = "prtg core (lower case)"});
  const struct {
    std::string_view name;
    std::string service;
    std::vector<std::string> want;
  } kCases[] = {
      {.name = "default core", .service = "", .want = {"PRTGCoreService", "PRTGAppServer"}},
      {.name = "probe only", .service = "PRTGProbeService", .want = {"PRTGProbeService"}},
      {.name = "core in lower case adds nothing", .service = "prtgcoreservice", .want = {"prtgcoreservice"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.Path() / "prtg.crt");
    const auto before = Restarts().size();
    auto r = Deploy({{"service", c.service}});
    ASSERT_TRUE(r) << r.error().Message();
    auto all = Restarts();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.want);
  }
}

TEST_F(PRTGTest, SameCertificateTwiceEvenWithAnEditedKey) {
  ASSERT_TRUE(Deploy());
  Put("prtg.key", "edited by hand\r\n");
  const auto restarts = Restarts().size();
  auto r = Deploy();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Message, "PRTG already uses this certificate");
  EXPECT_EQ(Restarts().size(), restarts);
  EXPECT_EQ(Get("prtg.key"), "edited by hand\r\n");
}

TEST_F(PRTGTest, FailingApplicationServerRestoresEverything) {
  Factory();
  Put("prtg.crt.before-quorvane", "older backup\n");
  std::filesystem::remove(dir_.Path() / "root.pem");
  sys_->Fail("restartService", SysError("Access is denied."), "PRTGAppServer", 1);
  auto r = Deploy();
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.deploy.prtg_not_started");
  EXPECT_EQ(r.error().Message(),
            "PRTGAppServer did not start with the new certificate, previous files restored: Access is denied.");
  EXPECT_EQ(Get("prtg.crt"), "factory crt\n");
  EXPECT_EQ(Get("prtg.key"), "factory key\n");
  EXPECT_FALSE(Get("root.pem")) << "a file that was not there is removed";
  EXPECT_EQ(Get("prtg.crt.before-quorvane"), "older backup\n");
  EXPECT_EQ(Get("prtg.key.before-quorvane"), "factory key\n") << "backups written in this run stay";
  EXPECT_EQ(Restarts(), (std::vector<std::string>{"PRTGCoreService", "PRTGAppServer", "PRTGCoreService",
                                                  "PRTGAppServer"}));
}

TEST_F(PRTGTest, SecondRoundFailuresWrapTheError) {
  Factory();
  sys_->Fail("restartService", SysError("core again"), "PRTGCoreService", 1, 1);
  sys_->Fail("restartService", SysError("core first"), "PRTGCoreService", 1);
  sys_->Fail("restartService", SysError("app again"), "PRTGAppServer", 1);
  auto r = Deploy();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "PRTGCoreService did not start with the new certificate, previous files restored: "
                                 "core first; with the previous files PRTGCoreService did not start either: core "
                                 "again; with the previous files PRTGAppServer did not start either: app again");
  EXPECT_EQ(ArgsOf(r.error()), std::vector<std::string>{"PRTGCoreService"});
  EXPECT_EQ(Get("prtg.crt"), "factory crt\n");
}

TEST_F(PRTGTest, FailedRestoreIsReportedAndLogged) {
  // A folder in the place of root.pem, which no file can replace.
  std::filesystem::create_directories(dir_.Path() / "root.pem" / "inside");
  Error err = restore(Error("PRTGCoreService did not start"), *Logger(), dir_.Path(),
                      {{"prtg.crt", "a"}, {"prtg.key", "b"}, {"root.pem", "c"}});
  EXPECT_TRUE(err.Message().starts_with("PRTGCoreService did not start; root.pem could not be restored: "))
      << err.Message();
  EXPECT_EQ(Get("prtg.crt"), "a");
  EXPECT_EQ(Get("prtg.key"), "b");
  auto lines = log_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
}

TEST_F(PRTGTest, BadFoldersAndServices) {
  const std::filesystem::path file = dir_.Path() / "a-file";
  ASSERT_TRUE(base::WriteFileAtomic(file, "x", base::FileMode::Public));
  for (const std::filesystem::path& folder : {dir_.Path() / "missing", file}) {
    SCOPED_TRACE(folder.string());
    auto r = Deployer().Deploy(ctx_, LeafBundle(pki_, pki_.LeafKeyPEM), {{"cert_dir", folder.string()}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "PRTG certificate folder " + folder.string() +
                                       " not found: set cert_dir to the \"cert\" folder of the PRTG installation");
  }
  auto service = Deploy({{"service", "PRTGNothing"}});
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error().Message(),
            "service PRTGNothing not found: is PRTG Network Monitor installed on this system?");

  std::filesystem::create_directory(dir_.Path() / "root.pem");
  auto unreadable = Deploy();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(KeyOf(unreadable.error()), "err.deploy.read");
  EXPECT_EQ(ArgsOf(unreadable.error()).at(0), "root.pem");
  EXPECT_FALSE(Get("prtg.crt")) << "nothing written";
  EXPECT_TRUE(Restarts().empty());

  auto chainless = Deploy(Options::object(), Bundle{.Domain = "prtg.example.com", .CertificatePEM = pki_.LeafPEM,
                                                    .PrivateKeyPEM = base::Secret(pki_.LeafKeyPEM)});
  ASSERT_FALSE(chainless);
  EXPECT_EQ(chainless.error().Message(), "the issuing CA certificates are missing; PRTG needs them in root.pem");
}

}  // namespace
}  // namespace quorvane::deploy
