// The trust-store target against the system's real trust update: as root,
// inside a mount namespace of its own whose trust folders are copies, so the
// machine's trust store is never touched.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "base/process.h"
#include "deploy/deployer.h"
#include "deploy/test_certs_testing.h"
#include "ossl/ossl.h"
#include "peers/peer.h"

namespace quorvane::deploy {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLocalFolder = "/usr/local/share/ca-certificates";
constexpr const char* kCertsFolder = "/etc/ssl/certs";
// Set to the test's folder in the namespace run.
constexpr const char* kNamespaceVar = "QUORVANE_TRUSTSTORE_NS";

// Every entry below dir with its kind, link target or content digest.
std::string Checksum(const fs::path& dir) {
  std::vector<std::string> lines;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string line = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      line += " -> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      auto content = base::ReadFile(e.path());
      line += " " + (content ? ossl::Hex(ossl::SHA256(*content), ossl::HexCase::Lower) : "<unreadable>");
    }
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

quorvane::Result<std::string> RunCmd(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
  base::Command cmd;
  cmd.Args = args;
  auto whole = base::CurrentEnvironment();
  whole.insert(env.begin(), env.end());
  cmd.Env = whole;
  QV_ASSIGN_OR_RETURN(auto res, base::RunCommand(base::Context::Background(), cmd));
  if (res.ExitCode != 0) return Error("exit " + std::to_string(res.ExitCode) + ": " + res.Output);
  return res.Output;
}

TEST(TrustStoreLinuxTest, RealTrustUpdateInAMountNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  for (const char* p : {"unshare", "mount", "update-ca-certificates", "openssl"}) {
    if (!peers::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
  }
  if (!fs::is_directory(kLocalFolder) || !fs::is_directory(kCertsFolder)) GTEST_SKIP() << "no Debian trust store";
  const std::string before = Checksum(kLocalFolder) + Checksum(kCertsFolder);

  auto t = base::TempDir::Make("truststore-ns");
  ASSERT_TRUE(t);
  const fs::path dir = t->Path();
  ASSERT_TRUE(RunCmd({"cp", "-a", kLocalFolder, (dir / "local").string()}));
  ASSERT_TRUE(RunCmd({"cp", "-a", kCertsFolder, (dir / "certs").string()}));
  const testing::TestPKI pki = testing::MakeTestPKI("trust.example.com");
  ASSERT_TRUE(base::WriteFileAtomic(dir / "root.pem", pki.RootPEM, base::FileMode::Public));
  ASSERT_TRUE(base::WriteFileAtomic(dir / "intermediate.pem", pki.IntermediatePEM, base::FileMode::Public));
  ASSERT_TRUE(base::WriteFileAtomic(dir / "leaf.pem", pki.LeafPEM, base::FileMode::Public));

  // The copies stand over the real folders only inside the namespace; if a
  // mount fails the test binary never runs there.
  const std::string script = std::string("mount --make-rprivate / && ") + "mount --bind '" + (dir / "local").string() +
                             "' " + kLocalFolder + " && mount --bind '" + (dir / "certs").string() + "' " +
                             kCertsFolder + " && exec '" + fs::read_symlink("/proc/self/exe").string() +
                             "' --gtest_filter=TrustStoreLinuxTest.InsideTheNamespace";
  auto inner = RunCmd({"unshare", "-m", "--propagation", "private", "sh", "-c", script}, {{kNamespaceVar, dir.string()}});
  ASSERT_TRUE(inner) << inner.error().Message();
  EXPECT_NE(inner->find("[  PASSED  ] 1 test"), std::string::npos) << *inner;

  bool copied = false;
  for (const auto& e : fs::directory_iterator(dir / "local")) {
    copied = copied || e.path().filename().string().starts_with("quorvane-");
  }
  EXPECT_TRUE(copied) << "the deployment wrote into the copy";
  EXPECT_EQ(Checksum(kLocalFolder) + Checksum(kCertsFolder), before) << "the machine's trust store is unchanged";
}

TEST(TrustStoreLinuxTest, InsideTheNamespace) {
  const char* dir_var = std::getenv(kNamespaceVar);
  if (dir_var == nullptr) GTEST_SKIP() << "runs only inside the namespace of RealTrustUpdateInAMountNamespace";
  const fs::path dir = dir_var;
  auto read = [&](const char* name) { return base::ReadFile(dir / name).value_or(""); };
  const std::vector<std::string> verify = {"openssl", "verify", "-CApath", kCertsFolder, (dir / "leaf.pem").string()};
  ASSERT_FALSE(RunCmd(verify)) << "the leaf is not trusted before";

  const Registry registry = DefaultRegistry();
  const Bundle bundle{.Domain = "trust.example.com",
                      .CertificatePEM = read("leaf.pem"),
                      .PrivateKeyPEM = {},
                      .IssuerPEM = read("intermediate.pem") + read("root.pem")};
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    auto r = registry.Deploy(base::Context::Background(), "truststore", Options::object(), bundle);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->Message.ends_with("added to the trust store (/usr/local/share/ca-certificates)")) << r->Message;
  }
  auto ok = RunCmd(verify);
  EXPECT_TRUE(ok) << ok.error().Message();
}

}  // namespace
}  // namespace quorvane::deploy
