// Deployment figures: 1,000 file and 1,000 PFX deployments (each encoding)
// through the registry beside `openssl pkcs12 -export` doing the PFX work,
// and 100 nginx tasks for distinct SNI names on one private nginx, with the
// reloads deferred into one batch and with one reload per task.
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "deploy/deploy_internal.h"
#include "deploy/deployer.h"
#include "peers/nginx.h"
#include "peers/peer.h"
#include "peers/tls_probe.h"
#include "../small.h"
#include "../temp_dir.h"

namespace quorvane::deploy {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const int kFileDeployments = ::quorvane::bench::Size(1000, 10);
const int kPFXDeployments = ::quorvane::bench::Size(1000, 10);
const int kOpenSSLRuns = ::quorvane::bench::Size(100, 2);
const int kNames = ::quorvane::bench::Size(100, 3);

[[noreturn]] void Fail(const std::string& what) {
  fmt::print(stderr, "deploy bench: {}\n", what);
  std::exit(1);
}

template <class T>
T Must(quorvane::Result<T> r, const char* step) {
  if (!r) Fail(std::string(step) + ": " + r.error().Message());
  return std::move(r).value();
}
void Must(quorvane::Result<void> r, const char* step) {
  if (!r) Fail(std::string(step) + ": " + r.error().Message());
}

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string PEMOf(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

std::string KeyPEMOf(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

struct Leaf {
  std::string CertPEM, KeyPEM, Serial;
};

// One CA signing P-256 leaves for the bench's names.
class BenchCA {
 public:
  BenchCA() : key_(EVP_EC_gen("P-256")), cert_(X509_new()) {
    Fill(cert_, "Bench CA", key_, nullptr);
    X509_sign(cert_, key_, EVP_sha256());
  }
  ~BenchCA() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  std::string PEM() const { return PEMOf(cert_); }
  Leaf Issue(const std::string& name) const {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    X509* c = X509_new();
    std::string serial = Fill(c, name, k, cert_);
    X509_sign(c, key_, EVP_sha256());
    Leaf out{PEMOf(c), KeyPEMOf(k), serial};
    X509_free(c);
    EVP_PKEY_free(k);
    return out;
  }

 private:
  static std::string Fill(X509* c, const std::string& cn, EVP_PKEY* k, X509* issuer) {
    X509_set_version(c, 2);
    unsigned char raw[8];
    RAND_bytes(raw, sizeof raw);
    raw[0] = static_cast<unsigned char>((raw[0] & 0x7f) | 0x10);
    BIGNUM* bn = BN_bin2bn(raw, sizeof raw, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
    char* hex = BN_bn2hex(bn);
    std::string serial = hex;
    OPENSSL_free(hex);
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 7L * 24 * 3600);
    X509_NAME* n = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : n);
    X509_set_pubkey(c, k);
    return serial;
  }
  EVP_PKEY* key_;
  X509* cert_;
};

Bundle BundleOf(const std::string& domain, const Leaf& leaf, const std::string& issuer) {
  return Bundle{.Domain = domain,
                .CertificatePEM = leaf.CertPEM,
                .PrivateKeyPEM = base::Secret(leaf.KeyPEM),
                .IssuerPEM = issuer};
}

void RunTool(const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.Args = args;
  auto r = base::RunCommand(base::Context::Background(), cmd);
  if (!r || r->ExitCode != 0) Fail(args[0] + " failed: " + (r ? r->Output : r.error().Message()));
}

void FileAndPFX(const fs::path& dir, const BenchCA& ca) {
  const Registry registry = DefaultRegistry();
  const base::Context ctx = base::Context::Background();
  const Leaf leaf = ca.Issue("bench.example");
  const Bundle bundle = BundleOf("bench.example", leaf, ca.PEM());

  auto start = Clock::now();
  for (int i = 0; i < kFileDeployments; i++) {
    Options o = {{"path", (dir / "file" / std::to_string(i)).string()}};
    Must(registry.Deploy(ctx, "file", o, bundle), "file deployment");
  }
  double file_s = Since(start);
  fmt::print("figure deploy_file_1000: {:.3f} s\n", file_s);

  Must(base::WriteFileAtomic(dir / "leaf.crt", leaf.CertPEM, base::FileMode::Public), "write leaf");
  Must(base::WriteFileAtomic(dir / "leaf.key", leaf.KeyPEM, base::FileMode::OwnerOnly), "write key");
  Must(base::WriteFileAtomic(dir / "ca.crt", ca.PEM(), base::FileMode::Public), "write ca");
  for (bool legacy : {false, true}) {
    const char* name = legacy ? "legacy" : "modern";
    start = Clock::now();
    for (int i = 0; i < kPFXDeployments; i++) {
      Options o = {{"path", (dir / "pfx" / name).string()},
                   {"filename", std::to_string(i) + ".pfx"},
                   {"password", "bench-pw"},
                   {"legacy", legacy}};
      Must(registry.Deploy(ctx, "pfx", o, bundle), "pfx deployment");
    }
    double ours = Since(start) / kPFXDeployments;
    start = Clock::now();
    for (int i = 0; i < kOpenSSLRuns; i++) {
      std::vector<std::string> args = {"openssl", "pkcs12", "-export", "-in", (dir / "leaf.crt").string(),
                                       "-inkey", (dir / "leaf.key").string(), "-certfile", (dir / "ca.crt").string(),
                                       "-passout", "pass:bench-pw", "-out", (dir / "openssl.pfx").string()};
      if (legacy) args.push_back("-legacy");
      RunTool(args);
    }
    double theirs = Since(start) / kOpenSSLRuns;
    fmt::print("figure deploy_pfx_{}_1000: {:.3f} s\n", name, ours * kPFXDeployments);
    fmt::print("figure deploy_pfx_{}_per_file: {:.3f} ms\n", name, ours * 1000);
    fmt::print("figure openssl_pkcs12_export_{}_per_file: {:.3f} ms\n", name, theirs * 1000);
    fmt::print("ratio deploy_pfx_{}_openssl_over_ours: {:.1f}\n", name, theirs / ours);
  }
}

std::size_t CountHUP(const fs::path& log) {
  auto text = base::ReadFile(log);
  if (!text) return 0;
  std::size_t n = 0;
  for (auto p = text->find("(SIGHUP) received"); p != std::string::npos; p = text->find("(SIGHUP) received", p + 1)) n++;
  return n;
}

std::string NameOf(int i) { return fmt::format("site{:03d}.bench.example", i); }

struct NginxRun {
  double deployed;  // the product's part: every task and its reload done
  double served;    // until nginx serves every new certificate
  std::size_t reloads;
};

// Waits until every name serves its new certificate, the probes spread over
// threads so that the wait is nginx's and not the probes' one after another.
void WaitUntilAllServed(int port, const std::vector<Leaf>& leaves) {
  constexpr int kProbers = 16;
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> probers;
  for (int t = 0; t < kProbers; t++) {
    probers.emplace_back([&] {
      for (int i = next++; i < kNames; i = next++) {
        if (!peers::WaitForServedSerial(port, NameOf(i), leaves[static_cast<std::size_t>(i)].Serial,
                                        std::chrono::seconds(60))) {
          failed = true;
        }
      }
    });
  }
  for (auto& p : probers) p.join();
  if (failed) Fail("new certificate served: a name still serves its old certificate");
}

// Deploys a new certificate to every name and waits until each serves it.
NginxRun DeployRound(const Registry& registry, const peers::Nginx& nginx, int port, const fs::path& certs,
                     const std::string& reload, const BenchCA& ca, bool batched) {
  std::vector<Leaf> leaves;
  for (int i = 0; i < kNames; i++) leaves.push_back(ca.Issue(NameOf(i)));
  const fs::path log = nginx.Dir() / "logs" / "error.log";
  const std::size_t before = CountHUP(log);
  const base::Context ctx = base::Context::Background();
  ReloadBatch batch;
  auto start = Clock::now();
  for (int i = 0; i < kNames; i++) {
    Options o = {{"cert_path", (certs / (NameOf(i) + ".crt")).string()},
                 {"key_path", (certs / (NameOf(i) + ".key")).string()},
                 {"reload_command", reload}};
    base::Context task_ctx = batched ? withBatchTask(ctx, batch, "task-" + std::to_string(i)) : ctx;
    Must(registry.Deploy(task_ctx, "nginx", o, BundleOf(NameOf(i), leaves[static_cast<std::size_t>(i)], ca.PEM())),
         "nginx deployment");
  }
  // What the agent does once its tasks have ended: each deferred reload once.
  for (const auto& r : batchOrder(batch)) {
    Options o = Options::object();
    if (!r.shell.empty()) o["shell"] = r.shell;
    Must(runReload(ctx, r.name, o, r.command, ""), "batched reload");
  }
  const double deployed = Since(start);
  WaitUntilAllServed(port, leaves);
  return {deployed, Since(start), CountHUP(log) - before};
}

void NginxBatch(const fs::path& dir, const BenchCA& ca) {
  const fs::path certs = dir / "nginx-certs";
  fs::create_directories(certs);
  std::string servers;
  const int port = peers::FreePort();
  for (int i = 0; i < kNames; i++) {
    Leaf l = ca.Issue(NameOf(i));
    const fs::path crt = certs / (NameOf(i) + ".crt"), key = certs / (NameOf(i) + ".key");
    Must(base::WriteFileAtomic(crt, l.CertPEM, base::FileMode::Public), "write cert");
    Must(base::WriteFileAtomic(key, l.KeyPEM, base::FileMode::OwnerOnly), "write key");
    servers += fmt::format("server {{ listen 127.0.0.1:{} ssl; server_name {}; ssl_certificate {}; "
                           "ssl_certificate_key {}; location / {{ return 200 \"ok\\n\"; }} }}\n    ",
                           port, NameOf(i), crt.string(), key.string());
  }
  const fs::path crt0 = certs / (NameOf(0) + ".crt"), key0 = certs / (NameOf(0) + ".key");
  auto nginx = Must(peers::Nginx::Start({.CertFile = crt0, .KeyFile = key0, .AccessLog = false,
                                         .ExtraHTTPConfig = servers}),
                    "start nginx");
  if (!peers::WaitTCP(port)) Fail("nginx does not listen on the SNI port");
  // The peer's folder names the product, and commands that do must run with
  // their task; the link gives the reload a neutral path.
  const fs::path link = dir / "nginx";
  fs::create_directory_symlink(nginx->Dir(), link);
  const std::string reload = "nginx -p '" + link.string() + "' -c '" + (link / "nginx.conf").string() + "' -s reload";
  if (!batchable(reload)) Fail("the reload command is not batchable: " + reload);
  const Registry registry = DefaultRegistry();

  NginxRun naive = DeployRound(registry, *nginx, port, certs, reload, ca, false);
  NginxRun batched = DeployRound(registry, *nginx, port, certs, reload, ca, true);
  fmt::print("figure nginx_100_tasks_one_reload_each: {:.3f} s\n", naive.deployed);
  fmt::print("figure nginx_100_tasks_one_reload_each_served: {:.3f} s\n", naive.served);
  fmt::print("figure nginx_100_tasks_one_reload_each_reloads: {} reloads\n", naive.reloads);
  fmt::print("figure nginx_100_tasks_batched: {:.3f} s\n", batched.deployed);
  fmt::print("figure nginx_100_tasks_batched_served: {:.3f} s\n", batched.served);
  fmt::print("figure nginx_100_tasks_batched_reloads: {} reloads\n", batched.reloads);
  fmt::print("ratio nginx_100_tasks_naive_over_batched: {:.1f}\n", naive.deployed / batched.deployed);
  fmt::print("ratio nginx_100_tasks_naive_over_batched_served: {:.1f}\n", naive.served / batched.served);
}

}  // namespace
}  // namespace quorvane::deploy

int main() {
  using namespace quorvane;
  auto tmp = ::quorvane::bench::TempDir("deploy-bench");
  deploy::BenchCA ca;
  deploy::FileAndPFX(tmp.Path(), ca);
  if (peers::HaveProgram("nginx")) {
    deploy::NginxBatch(tmp.Path(), ca);
  } else {
    fmt::print(stderr, "deploy bench: nginx is not installed, no nginx figures\n");
  }
  return 0;
}
