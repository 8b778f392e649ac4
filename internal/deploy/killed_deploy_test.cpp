// Deployments cut short by SIGKILL at random moments, as a crash of the
// server or a kill -9 leaves them: every target file parses, and the next
// run (the task is still due, its result never recorded) leaves every
// target with the current certificate and its key.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <random>

#include "base/file.h"
#include "deploy/deploy_internal.h"
#include "deploy/deployer.h"
#include "deploy/files_internal.h"
#include "deploy/staging.h"
#include "deploy/temp_folder_test.h"
#include "deploy/test_certs_testing.h"

namespace quorvane::deploy {
namespace {

namespace fs = std::filesystem;

// What one target holds: its certificate and key, parsed.
struct Held {
  x509Ptr cert;
  pkeyPtr key;
};

std::optional<Held> ReadPEMPair(const fs::path& cert_file, const fs::path& key_file) {
  auto cert_pem = base::ReadFile(cert_file);
  auto key_pem = base::ReadFile(key_file);
  if (!cert_pem || !key_pem) return std::nullopt;
  auto certs = parseCertificates(*cert_pem);
  auto key = parsePrivateKey(*key_pem);
  if (!certs || certs->empty() || !key) return std::nullopt;
  return Held{.cert = std::move(certs->front()), .key = std::move(*key)};
}

std::optional<Held> ReadPFX(const fs::path& file, const char* password) {
  auto der = base::ReadFile(file);
  if (!der) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der->size()));
  if (p12 == nullptr) return std::nullopt;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  bool ok = PKCS12_parse(p12, password, &key, &cert, nullptr) == 1;
  PKCS12_free(p12);
  if (!ok) return std::nullopt;
  return Held{.cert = x509Ptr(cert), .key = pkeyPtr(key)};
}

std::string SerialOf(const X509& cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(&cert), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out(hex);
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

TEST(KilledDeploymentTest, TargetsStayWholeAndTheNextRunRepairsThem) {
  auto tmp = base::TempDir::Make("deploy-killed");
  ASSERT_TRUE(tmp);
  const fs::path dir = tmp->Path();
  const testing::TestPKI pkis[] = {testing::MakeTestPKI("a.example"), testing::MakeTestPKI("b.example")};
  const struct {
    std::string type;
    Options options;
    std::function<std::optional<Held>()> read;
  } kTargets[] = {
      {.type = "file",
       .options = {{"path", (dir / "file").string()}},
       .read = [&] { return ReadPEMPair(dir / "file" / "fullchain.pem", dir / "file" / "privkey.pem"); }},
      {.type = "pfx",
       .options = {{"path", (dir / "pfx").string()}, {"filename", "site.pfx"}, {"password", "pw"}},
       .read = [&] { return ReadPFX(dir / "pfx" / "site.pfx", "pw"); }},
      {.type = "nginx",
       .options = {{"cert_path", (dir / "nginx" / "site.crt").string()},
                   {"key_path", (dir / "nginx" / "site.key").string()},
                   {"reload_command", "none"}},
       .read = [&] { return ReadPEMPair(dir / "nginx" / "site.crt", dir / "nginx" / "site.key"); }},
  };
  const Registry registry = DefaultRegistry();
  const auto deploy_all = [&](const testing::TestPKI& pki) {
    Bundle bundle{.Domain = "example.test",
                  .CertificatePEM = pki.LeafPEM,
                  .PrivateKeyPEM = base::Secret(pki.LeafKeyPEM),
                  .IssuerPEM = pki.IntermediatePEM};
    for (const auto& t : kTargets) {
      if (!registry.Deploy(base::Context::Background(), t.type, t.options, bundle)) return false;
    }
    return true;
  };
  ASSERT_TRUE(deploy_all(pkis[0]));

  std::mt19937 rng(1218);
  int mixed = 0;
  constexpr int kKills = 80;
  for (int kill = 0; kill < kKills; kill++) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (std::size_t i = 1;; i++) (void)deploy_all(pkis[i % 2]);
    }
    ::usleep(std::uniform_int_distribution<useconds_t>(50, 5000)(rng));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (const auto& t : kTargets) {
      SCOPED_TRACE(t.type);
      auto held = t.read();
      ASSERT_TRUE(held) << "a target file is torn or empty";
      // Killed between the renames of one set: the next run repairs it.
      if (X509_check_private_key(held->cert.get(), held->key.get()) != 1) mixed++;
    }
  }
  // The next start finds the task still due and deploys the current certificate.
  ASSERT_TRUE(deploy_all(pkis[1]));
  for (const auto& t : kTargets) {
    SCOPED_TRACE(t.type);
    auto held = t.read();
    ASSERT_TRUE(held);
    EXPECT_EQ(SerialOf(*held->cert), pkis[1].LeafSerialHex);
    EXPECT_EQ(X509_check_private_key(held->cert.get(), held->key.get()), 1);
  }
  std::cout << "kills: " << kKills << ", targets left between two renames: " << mixed << "\n";
}

// Killed at each point of the commit in turn: a folder the target fills alone
// is swapped whole, so it always holds one matching pair; in a folder shared
// with other files the key goes last, so a new key never sits beside an old
// certificate. The staged copies a kill leaves are owner-only, and the next
// start removes them.
TEST(KilledDeploymentTest, NoPointOfTheCommitPairsANewKeyWithAnOldCertificate) {
  auto tmp = base::TempDir::Make("deploy-commit-points");
  ASSERT_TRUE(tmp);
  const testing::TestPKI pkis[] = {testing::MakeTestPKI("old.example"), testing::MakeTestPKI("new.example")};
  const Registry registry = DefaultRegistry();
  const struct {
    std::string_view name;
    std::string type;
    std::string cert_file, key_file;
    bool shared;  // the folder holds a file of someone else's
  } kTargets[] = {
      {"file target in its own folder", "file", "cert.pem", "privkey.pem", false},
      {"file target in a shared folder", "file", "cert.pem", "privkey.pem", true},
      {"nginx target in a shared folder", "nginx", "site.crt", "site.key", true},
  };
  for (const auto& t : kTargets) {
    SCOPED_TRACE(t.name);
    const fs::path dir = tmp->Path() / t.type / (t.shared ? "shared" : "own");
    fs::create_directories(dir);
    if (t.shared) {
      ASSERT_TRUE(base::WriteFileAtomic(dir / "README", "not ours", base::FileMode::OwnerOnly));
    }
    const Options options = {{"path", dir.string()},
                             {"cert_path", (dir / t.cert_file).string()},
                             {"key_path", (dir / t.key_file).string()},
                             {"reload_command", "none"}};
    const auto deploy = [&](const testing::TestPKI& pki) {
      Bundle bundle{.Domain = "example.test",
                    .CertificatePEM = pki.LeafPEM,
                    .PrivateKeyPEM = base::Secret(pki.LeafKeyPEM),
                    .IssuerPEM = pki.IntermediatePEM};
      return registry.Deploy(base::Context::Background(), t.type, options, bundle).has_value();
    };
    bool ended = false;
    for (int point = 1; point <= 10 && !ended; point++) {
      SCOPED_TRACE("killed at point " + std::to_string(point));
      ASSERT_TRUE(deploy(pkis[0]));
      // A key its group may read, as a server's group often must.
      ASSERT_EQ(::chmod((dir / t.key_file).c_str(), 0640), 0);
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        int reached = 0;
        setCommitHook([&](std::string_view) {
          if (++reached == point) ::raise(SIGKILL);
        });
        ::_exit(deploy(pkis[1]) ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ended = WIFEXITED(status);
      if (ended) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the deployment failed";
      }
      auto held = ReadPEMPair(dir / t.cert_file, dir / t.key_file);
      ASSERT_TRUE(held) << "a file is torn or missing";
      const bool new_cert = SerialOf(*held->cert) == pkis[1].LeafSerialHex;
      const bool new_key = X509_check_private_key(held->cert.get(), held->key.get()) == 1 ? new_cert : !new_cert;
      EXPECT_FALSE(new_key && !new_cert) << "a new key beside an old certificate";
      if (t.shared) {
        EXPECT_EQ(base::ReadFile(dir / "README").value_or(""), "not ours");
      } else {
        EXPECT_EQ(new_key, new_cert) << "the folder holds a mixed set";
      }
      for (const auto& e : fs::directory_iterator(dir)) {
        if (!e.path().filename().string().starts_with(".quorvane-")) continue;
        EXPECT_EQ(fs::status(e.path()).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
            << "a staged copy others may read: " << e.path();
      }
      // What the next start does before it deploys.
      (void)RemoveStagedLeftovers(TargetFolders(options.dump()));
      EXPECT_EQ(testing::TempFilesIn(dir) + testing::TempFilesIn(dir.parent_path()), 0)
          << "staged copies outlive the start";
    }
    EXPECT_TRUE(ended) << "the commit has more points than the test kills at";
  }
}

}  // namespace
}  // namespace quorvane::deploy
