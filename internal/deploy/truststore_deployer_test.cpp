#include "deploy/truststore_deployer_internal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/file.h"
#include "base/strings.h"
#include "deploy/cert_maker_testing.h"
#include "deploy/win_system_sim.h"
#include "i18n/message_testing.h"
#include "ossl/ossl.h"
#include "re2/re2.h"

namespace quorvane::deploy {
namespace {

namespace fs = std::filesystem;
using i18n::testing::ArgsOf;
using i18n::testing::KeyOf;
using testing::CertSpec;
using testing::MakeCert;
using testing::MadeCert;

// A root, an intermediate it signed and a server certificate below that.
struct chain {
  MadeCert root = MakeCert({.CN = "Example Root CA 2024", .CA = true});
  MadeCert inter = MakeCert({.CN = "Example Issuing CA", .CA = true, .Issuer = &root});
  MadeCert leaf = MakeCert({.CN = "www.example.com", .Issuer = &inter});
};

Bundle BundleOf(std::string cert, std::string issuer) {
  return Bundle{.Domain = "www.example.com", .CertificatePEM = std::move(cert), .PrivateKeyPEM = {}, .IssuerPEM = std::move(issuer)};
}

std::vector<std::string> Names(const std::vector<x509Ptr>& certs) {
  std::vector<std::string> out;
  for (const auto& c : certs) out.push_back(trustCertName(*c));
  return out;
}

TEST(BundleCAsTest, Choice) {
  const chain c;
  const MadeCert self_server = MakeCert({.CN = "self.example.com"});
  const MadeCert sha1_root = MakeCert({.CN = "Old SHA-1 Root", .SHA1 = true});
  const MadeCert forged = MakeCert({.CN = "", .Issuer = &c.root, .SameIssuerName = true});
  const MadeCert broken = MakeCert({.CN = "Broken Self", .BadSignature = true});
  const MadeCert no_cn = MakeCert({.CN = "", .O = "Example Org", .CA = true});
  const struct {
    std::string_view name;
    std::string cert, issuer;
    std::vector<std::string> want;  // empty: "err.deploy.truststore_no_ca"
  } kCases[] = {
      {.name = "leaf, intermediate, root", .cert = c.leaf.PEM, .issuer = c.inter.PEM + c.root.PEM,
       .want = {"Example Issuing CA", "Example Root CA 2024"}},
      {.name = "self-signed server without CA flag", .cert = self_server.PEM, .issuer = "",
       .want = {"self.example.com"}},
      {.name = "SHA-1 self-signature", .cert = sha1_root.PEM, .issuer = "", .want = {"Old SHA-1 Root"}},
      {.name = "neither CA nor self-signed", .cert = c.leaf.PEM, .issuer = "", .want = {}},
      {.name = "same names, foreign signature", .cert = forged.PEM, .issuer = "", .want = {}},
      {.name = "same names, broken signature", .cert = broken.PEM, .issuer = "", .want = {}},
      {.name = "CA in both parts once", .cert = c.inter.PEM + c.root.PEM, .issuer = c.root.PEM,
       .want = {"Example Issuing CA", "Example Root CA 2024"}},
      {.name = "no common name", .cert = no_cn.PEM, .issuer = "", .want = {"O=Example Org"}},
      {.name = "no PEM at all", .cert = "garbage", .issuer = "more garbage", .want = {}},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    auto got = bundleCAs(BundleOf(k.cert, k.issuer));
    if (k.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(KeyOf(got.error()), "err.deploy.truststore_no_ca");
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Names(*got), k.want);
  }
}

TEST(BundleCAsTest, BadInput) {
  auto broken = bundleCAs(BundleOf("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", ""));
  ASSERT_FALSE(broken);
  EXPECT_EQ(KeyOf(broken.error()), "err.deploy.parse_cert");
  const MadeCert root = MakeCert({.CN = "Big Root", .CA = true});
  std::string many;
  for (int i = 0; i < 10000; i++) many += root.PEM;
  auto got = bundleCAs(BundleOf(many, ""));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 1u);
}

TEST(TrustFileNameTest, Names) {
  const struct {
    std::string_view name;
    std::string cn, o;
    std::string want_part;
  } kCases[] = {
      {.name = "plain", .cn = "Example Root CA 2024", .o = "", .want_part = "example-root-ca-2024"},
      {.name = "no letters", .cn = "*** ---", .o = "", .want_part = "ca"},
      {.name = "climbing", .cn = "../../etc/passwd", .o = "", .want_part = "etc-passwd"},
      {.name = "NUL and slash", .cn = std::string("a\0/b", 4), .o = "", .want_part = "a-b"},
      {.name = "long", .cn = std::string(300, 'x'), .o = "", .want_part = std::string(40, 'x')},
      {.name = "cut at a separator", .cn = std::string(39, 'y') + " tail", .o = "", .want_part = std::string(39, 'y')},
      {.name = "umlauts", .cn = "Müller CA", .o = "", .want_part = "m-ller-ca"},
      {.name = "subject without CN", .cn = "", .o = "Example Org", .want_part = "o-example-org"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const MadeCert cert = MakeCert({.CN = c.cn, .O = c.o, .CA = true});
    auto parsed = ossl::ParseCertDER(cert.DER);
    ASSERT_TRUE(parsed);
    const std::string got = trustFileName(**parsed, ".crt");
    const std::string hex = base::ToLowerASCII(cert.Thumbprint.substr(0, 8));
    EXPECT_EQ(got, "quorvane-" + c.want_part + "-" + hex + ".crt");
    EXPECT_TRUE(RE2::FullMatch(got, "quorvane-[a-z0-9-]+-[0-9a-f]{8}\\.crt")) << got;
  }
}

TEST(WinTrustTest, RootsToRootOthersToCA) {
  const chain c;
  base::FakeClock clock(base::Time{});
  auto sys = std::make_shared<testing::SimWinSystem>(clock);
  trustStoreDeployer d(std::make_shared<winTrust>(sys));
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    auto r = d.Deploy(base::Context::Background(), BundleOf(c.leaf.PEM, c.inter.PEM + c.root.PEM), Options::object());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Message, "Example Issuing CA, Example Root CA 2024 added to the trust store "
                          "(Cert:\\LocalMachine\\Root, Cert:\\LocalMachine\\CA)");
    EXPECT_EQ(r->Text.Msgs().at(0).Key, "msg.deploy.truststore");
    ASSERT_EQ(sys->Certs("Root").size(), 1u);
    EXPECT_EQ(sys->Certs("Root")[0].Thumbprint, c.root.Thumbprint);
    ASSERT_EQ(sys->Certs("CA").size(), 1u);
    EXPECT_EQ(sys->Certs("CA")[0].Thumbprint, c.inter.Thumbprint);
  }
  auto only_ca = d.Deploy(base::Context::Background(), BundleOf(c.inter.PEM, ""), Options::object());
  ASSERT_TRUE(only_ca);
  EXPECT_EQ(only_ca->Message, "Example Issuing CA added to the trust store (Cert:\\LocalMachine\\CA)");

  sys->Fail("addToStore", testing::SysError(), "Root", 1);
  auto failed = d.Deploy(base::Context::Background(), BundleOf(c.root.PEM, ""), Options::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "add to store Root: Access is denied.");
  sys->Fail("openStore", testing::SysError(), "CA", 1);
  auto closed = winTrust(sys).add("CA", c.inter.DER);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "open store CA: Access is denied.");
  EXPECT_EQ(KeyOf(winTrust(sys).add("CA", "not DER").error()), "err.deploy.parse_cert");
}

// A store that accepts every certificate and keeps none.
class forgetfulStores final : public trustStores {
 public:
  quorvane::Result<void> addCert(std::string_view, std::string_view) const override { return Ok(); }
  bool hasCert(std::string_view, std::string_view) const override { return false; }
};

TEST(WinTrustTest, AnAddThatLeftNothingInTheStoreFails) {
  const chain c;
  trustStoreDeployer d(std::make_shared<winTrust>(std::make_shared<forgetfulStores>()));
  auto r = d.Deploy(base::Context::Background(), BundleOf(c.inter.PEM, c.root.PEM), Options::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.deploy.import_not_in_store");
  EXPECT_EQ(r.error().Message(), "import into Cert:\\LocalMachine\\CA: the store does not hold certificate " +
                                     c.inter.Thumbprint + " afterwards");
}

class FileTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Make("filetrust");
    ASSERT_TRUE(t);
    tmp_.emplace(std::move(*t));
  }
  fs::path Root() const { return tmp_->Path(); }
  void MakeFolder(std::string_view path) { fs::create_directories(Root().string() + std::string(path)); }
  trustStoreDeployer Deployer() {
    return trustStoreDeployer(std::make_shared<fileTrust>(Root(), [this](const base::Context&, const std::vector<std::string>& args) {
      runs_.push_back(base::Join(args, " "));
      return answer_;
    }));
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(Root())) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), Root()).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::optional<base::TempDir> tmp_;
  std::vector<std::string> runs_;
  ShellResult answer_{.Output = "Updating certificates in /etc/ssl/certs...\n", .Failure = std::nullopt};
  const chain c_;
};

TEST_F(FileTrustTest, FolderRules) {
  const struct {
    std::string_view name;
    std::vector<std::string_view> folders;
    std::string want_dir, ending, command;
  } kCases[] = {
      {.name = "Debian wins over Red Hat",
       .folders = {"/usr/local/share/ca-certificates", "/etc/pki/ca-trust/source/anchors"},
       .want_dir = "/usr/local/share/ca-certificates", .ending = ".crt", .command = "update-ca-certificates"},
      {.name = "Red Hat", .folders = {"/etc/pki/ca-trust/source/anchors", "/etc/pki/trust/anchors"},
       .want_dir = "/etc/pki/ca-trust/source/anchors", .ending = ".pem", .command = "update-ca-trust extract"},
      {.name = "SUSE", .folders = {"/etc/pki/trust/anchors"}, .want_dir = "/etc/pki/trust/anchors", .ending = ".pem",
       .command = "update-ca-certificates"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(Root() / "usr");
    fs::remove_all(Root() / "etc");
    runs_.clear();
    for (auto f : k.folders) MakeFolder(f);
    auto r = Deployer().Deploy(base::Context::Background(), BundleOf(c_.leaf.PEM, c_.inter.PEM + c_.root.PEM),
                               Options::object());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Message, "Example Issuing CA, Example Root CA 2024 added to the trust store (" + k.want_dir + ")");
    EXPECT_EQ(runs_, std::vector<std::string>{k.command});
    const std::string rel = k.want_dir.substr(1);
    EXPECT_EQ(Files(), (std::vector<std::string>{
                             rel + "/quorvane-example-issuing-ca-" + base::ToLowerASCII(c_.inter.Thumbprint.substr(0, 8)) + k.ending,
                             rel + "/quorvane-example-root-ca-2024-" + base::ToLowerASCII(c_.root.Thumbprint.substr(0, 8)) + k.ending,
                         }));
  }
}

TEST_F(FileTrustTest, WritesPublicPEMOnceAndOverwrites) {
  MakeFolder("/usr/local/share/ca-certificates");
  const fs::path file = Root() / "usr/local/share/ca-certificates" /
                        ("quorvane-example-root-ca-2024-" + base::ToLowerASCII(c_.root.Thumbprint.substr(0, 8)) + ".crt");
  ASSERT_TRUE(base::WriteFileAtomic(file, "stale", base::FileMode::OwnerOnly));
  for (int round = 0; round < 2; round++) {
    auto r = Deployer().Deploy(base::Context::Background(), BundleOf(c_.root.PEM, ""), Options::object());
    ASSERT_TRUE(r) << r.error().Message();
  }
  EXPECT_EQ(Files().size(), 1u);
  auto content = base::ReadFile(file);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, c_.root.PEM);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(FileTrustTest, HostileNamesStayInTheFolder) {
  MakeFolder("/usr/local/share/ca-certificates");
  const MadeCert hostile = MakeCert({.CN = "../../../../tmp/evil\n" + std::string(300, 'a'), .CA = true});
  auto r = Deployer().Deploy(base::Context::Background(), BundleOf(hostile.PEM, ""), Options::object());
  ASSERT_TRUE(r) << r.error().Message();
  auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], "usr/local/share/ca-certificates/quorvane-tmp-evil-" + std::string(31, 'a') + "-" +
                          base::ToLowerASCII(hostile.Thumbprint.substr(0, 8)) + ".crt");
}

TEST_F(FileTrustTest, Failures) {
  auto none = Deployer().Deploy(base::Context::Background(), BundleOf(c_.root.PEM, ""), Options::object());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "no trust store found (/usr/local/share/ca-certificates, /etc/pki/ca-trust/source/anchors or "
            "/etc/pki/trust/anchors)");
  EXPECT_TRUE(runs_.empty());

  MakeFolder("/etc/pki/ca-trust/source/anchors");
  answer_ = ShellResult{.Output = "  p11-kit: could not write\n", .Failure = Error("exit status 1")};
  auto update = Deployer().Deploy(base::Context::Background(), BundleOf(c_.root.PEM, ""), Options::object());
  ASSERT_FALSE(update);
  EXPECT_EQ(KeyOf(update.error()), "err.deploy.truststore_update");
  EXPECT_EQ(update.error().Message(), "update-ca-trust extract failed: p11-kit: could not write exit status 1");

  fs::remove_all(Root() / "etc");
  // A file where the folder should be is no folder.
  fs::create_directories(Root() / "etc/pki/trust");
  ASSERT_TRUE(base::WriteFileAtomic(Root() / "etc/pki/trust/anchors", "x", base::FileMode::Public));
  auto not_dir = Deployer().Deploy(base::Context::Background(), BundleOf(c_.root.PEM, ""), Options::object());
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(KeyOf(not_dir.error()), "err.deploy.truststore_none");
}

TEST_F(FileTrustTest, UnwritableFileIsAWriteError) {
  MakeFolder("/usr/local/share/ca-certificates");
  // A folder under the certificate's file name cannot be replaced by a file.
  const std::string name = "quorvane-example-root-ca-2024-" + base::ToLowerASCII(c_.root.Thumbprint.substr(0, 8)) + ".crt";
  fs::create_directories(Root() / "usr/local/share/ca-certificates" / name / "x");
  auto r = Deployer().Deploy(base::Context::Background(), BundleOf(c_.root.PEM, ""), Options::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(KeyOf(r.error()), "err.deploy.write");
  EXPECT_EQ(ArgsOf(r.error()).at(0), (Root() / "usr/local/share/ca-certificates" / name).string());
  EXPECT_TRUE(runs_.empty());
}

}  // namespace
}  // namespace quorvane::deploy
