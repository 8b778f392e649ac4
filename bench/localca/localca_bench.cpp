// Local CA figures: leaf issuance per second for ec256 and rsa2048 beside
// `openssl req -x509 -new` issuing the same profile from the same CA, and
// signing a revocation list of 100,000 revoked certificates (built alone,
// and through the issuer from the stored register).
#include <fmt/format.h>
#include <openssl/x509.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "crypto/cipher.h"
#include "localca/certs.h"
#include "localca/crl_testing.h"
#include "localca/issuer.h"
#include "localca/keys.h"
#include "localca/x509_build.h"
#include "store/db.h"
#include "store/local_ca_repo.h"
#include "../small.h"
#include "../temp_dir.h"

namespace quorvane::localca {
namespace {

const int kRevoked = bench::Size(100'000, 1'000);
const auto kMinRun = bench::Size(std::chrono::seconds(3), std::chrono::seconds(0));
const int kMinOps = bench::Size(10, 2);
const char* const kCRLURL = "http://pki.bench/crl/inter.crl";
const char* const kIssuerURL = "http://pki.bench/ca/inter.crt";

const base::Clock& Clock() { return base::RealClock::Get(); }

double Seconds(base::Time from, base::Time to) { return std::chrono::duration<double>(to - from).count(); }

[[noreturn]] void Fail(const Error& err) {
  fmt::print(stderr, "localca bench: {}\n", err.Message());
  std::exit(1);
}

template <class T>
T Must(Result<T> r) {
  if (!r) Fail(r.error());
  return std::move(r).value();
}

struct Chain {
  Issued Root;
  Issued Inter;
  ossl::PKeyPtr InterKey;
};

Chain MakeChain() {
  Issued root = Must(NewRoot(Clock(), {.Name = "Bench Root", .Organization = "Bench", .Years = 10}));
  ossl::PKeyPtr root_key = Must(ParseKey(root.KeyPEM.View()));
  Issued inter = Must(NewIntermediate(Clock(), *root.Cert, *root_key,
                                      {.Name = "Bench Issuing", .Purpose = "tls", .Years = 5, .KeyType = "ec256"}));
  ossl::PKeyPtr inter_key = Must(ParseKey(inter.KeyPEM.View()));
  return {std::move(root), std::move(inter), std::move(inter_key)};
}

// This thread's CPU seconds: on a loaded machine the wall clock measures the
// other processes as much as ours.
double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Rate {
  double PerSecond = 0;     // wall clock
  double PerCPUSecond = 0;  // this thread's CPU time
};

// Runs op for at least kMinRun and kMinOps times.
template <class Op>
Rate Measure(const Op& op) {
  base::Time start = Clock().Now();
  double cpu = ThreadCPUSeconds();
  int n = 0;
  while (n < kMinOps || Clock().Now() - start < kMinRun) {
    op();
    n++;
  }
  return {.PerSecond = n / Seconds(start, Clock().Now()), .PerCPUSecond = n / (ThreadCPUSeconds() - cpu)};
}

// Leaves per second from our issuer, over at least kMinRun.
Rate OursPerSecond(const Chain& chain, const std::string& key_type) {
  LeafRequest req{.CAPurpose = "tls", .Names = {"www.bench.test", "bench.test"}, .Purpose = "tls", .Days = 90,
                  .KeyType = key_type, .CRLURL = kCRLURL, .IssuerURL = kIssuerURL};
  return Measure([&] { Must(IssueLeaf(Clock(), *chain.Inter.Cert, *chain.InterKey, *chain.Root.Cert, req)); });
}

// A new P-256 key and its PKCS #8 form, through GenerateKey and EncodeKeyDER,
// and through OpenSSL's generic calls (a context and an encoder looked up for
// every key), as the issuer made them before.
void KeyFigures() {
  Rate ours = Measure([] { Must(EncodeKeyDER(*Must(GenerateKey("ec256")), KeyFormat::PKCS8)); });
  Rate generic = Measure([] {
    ossl::PKeyPtr key(EVP_EC_gen("P-256"));
    ossl::OSSLPtr<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(key.get()));
    unsigned char* out = nullptr;
    int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &out);
    if (n <= 0) Fail(Error("encode key"));
    OPENSSL_clear_free(out, static_cast<std::size_t>(n));
  });
  fmt::print("figure key_ec256_generate_encode: {:.0f} per_cpu_s\n", ours.PerCPUSecond);
  fmt::print("figure key_ec256_generate_encode_generic: {:.0f} per_cpu_s\n", generic.PerCPUSecond);
  fmt::print("ratio key_ec256_generate_encode_vs_generic: {:.2f}\n", ours.PerCPUSecond / generic.PerCPUSecond);
}

// The one-core ceiling for ec256 leaves from `openssl speed ecdsap256` (CPU
// time): a leaf costs a key generation (about a signature), a signature and
// two verifies, so 1 / (2 / signs + 2 / verifies).
double OpenSSLSpeedCeiling() {
  base::Command cmd;
  cmd.Args = {"openssl", "speed", "-seconds", bench::Small() ? "1" : "2", "-mr", "ecdsap256"};
  auto res = Must(base::RunCommand(base::Context::Background(), cmd));
  // Machine-readable line: "+F4:<n>:<bits>:<signs per second>:<verifies per second>".
  for (std::string_view line : base::Split(res.Output, "\n")) {
    if (!line.starts_with("+F4:")) continue;
    auto fields = base::Split(line, ":");
    if (fields.size() < 5) break;
    double sign = std::stod(std::string(fields[3])), verify = std::stod(std::string(fields[4]));
    return 1 / (2 / sign + 2 / verify);
  }
  Fail(Error("openssl speed gave no ecdsap256 line: " + res.Output));
}

// Leaves per second from `openssl req -x509 -new` with the same profile,
// signed by the same intermediate.
double OpenSSLPerSecond(const base::TempDir& dir, const std::string& key_type) {
  bool rsa = key_type.starts_with("rsa");
  std::string cnf = (dir.Path() / ("leaf-" + key_type + ".cnf")).string();
  Must(base::WriteFileAtomic(
      cnf,
      fmt::format("[req]\ndistinguished_name = dn\nx509_extensions = leaf\nprompt = no\n[dn]\n[leaf]\n"
                  "keyUsage = critical, digitalSignature{}\nextendedKeyUsage = serverAuth, clientAuth\n"
                  "subjectKeyIdentifier = none\nauthorityKeyIdentifier = keyid:always\n"
                  "authorityInfoAccess = caIssuers;URI:{}\nsubjectAltName = DNS:www.bench.test, DNS:bench.test\n"
                  "crlDistributionPoints = URI:{}\n",
                  rsa ? ", keyEncipherment" : "", kIssuerURL, kCRLURL),
      base::FileMode::OwnerOnly));
  base::Command cmd;
  cmd.Args = {"openssl", "req", "-x509", "-new", "-config", cnf, "-CA", (dir.Path() / "inter.pem").string(), "-CAkey",
              (dir.Path() / "inter.key").string(), "-subj", "/O=Bench/CN=www.bench.test", "-days", "90", "-nodes",
              "-keyout", (dir.Path() / "leaf.key").string(), "-out", (dir.Path() / "leaf.pem").string()};
  if (rsa) {
    cmd.Args.insert(cmd.Args.end(), {"-newkey", "rsa:2048"});
  } else {
    cmd.Args.insert(cmd.Args.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
  }
  base::Time start = Clock().Now();
  int n = 0;
  while (n < kMinOps || Clock().Now() - start < kMinRun) {
    auto res = Must(base::RunCommand(base::Context::Background(), cmd));
    if (res.ExitCode != 0) Fail(Error("openssl req failed: " + res.Output));
    n++;
  }
  return n / Seconds(start, Clock().Now());
}

std::vector<Revoked> RevokedEntries() {
  std::vector<Revoked> entries;
  entries.reserve(kRevoked);
  base::Time at = Clock().Now() - std::chrono::hours(24 * 30);
  for (int i = 0; i < kRevoked; i++) {
    entries.push_back(Revoked{.Serial = Must(RandomSerial(16)), .At = at + std::chrono::seconds(i), .Reason = i % 6});
  }
  return entries;
}

// Leaves issued by ours and by openssl req, from the chain's intermediate
// as written into dir.
void LeafFigures(const Chain& chain, const base::TempDir& dir) {
  for (std::string key_type : {"ec256", "rsa2048"}) {
    Rate ours = OursPerSecond(chain, key_type);
    double theirs = OpenSSLPerSecond(dir, key_type);
    fmt::print("figure leaf_issue_{}: {:.1f} per_s\n", key_type, ours.PerSecond);
    fmt::print("figure leaf_issue_{}_cpu: {:.1f} per_cpu_s\n", key_type, ours.PerCPUSecond);
    fmt::print("figure openssl_req_leaf_{}: {:.1f} per_s\n", key_type, theirs);
    fmt::print("ratio leaf_issue_{}_vs_openssl_req: {:.2f}\n", key_type, ours.PerSecond / theirs);
    if (key_type == "ec256") {
      double ceiling = OpenSSLSpeedCeiling();
      fmt::print("figure openssl_speed_leaf_ceiling_ec256: {:.0f} per_cpu_s\n", ceiling);
      fmt::print("ratio leaf_issue_ec256_cpu_vs_ceiling: {:.3f}\n", ours.PerCPUSecond / ceiling);
      fmt::print("ratio leaf_issue_ec256_cpu_vs_goal_2000: {:.3f}\n", ours.PerCPUSecond / 2000);
    }
  }
}

// With lists_only, only the revocation list figures (for profiling them).
void Run(bool lists_only) {
  auto dir = ::quorvane::bench::TempDir("localca-bench");
  Chain chain = MakeChain();
  Must(base::WriteFileAtomic(dir.Path() / "inter.pem", chain.Inter.CertPEM, base::FileMode::OwnerOnly));
  Must(base::WriteFileAtomic(dir.Path() / "inter.key", chain.Inter.KeyPEM.View(), base::FileMode::OwnerOnly));
  if (!lists_only) {
    LeafFigures(chain, dir);
    KeyFigures();
  }

  std::vector<Revoked> entries = RevokedEntries();
  base::Time now = Clock().Now();
  base::Time start = Clock().Now();
  std::string der = Must(BuildCRL(*chain.Inter.Cert, *chain.InterKey, entries, 1, now, now + std::chrono::hours(168)));
  double build_ms = Seconds(start, Clock().Now()) * 1000;
  start = Clock().Now();
  std::string der_openssl =
      Must(BuildCRLThroughOpenSSL(*chain.Inter.Cert, *chain.InterKey, entries, 1, now, now + std::chrono::hours(168)));
  double build_openssl_ms = Seconds(start, Clock().Now()) * 1000;
  fmt::print("figure crl_build_100k: {:.0f} ms\n", build_ms);
  fmt::print("figure crl_build_100k_through_openssl_objects: {:.0f} ms\n", build_openssl_ms);
  fmt::print("ratio crl_build_100k_vs_openssl_objects: {:.3f}\n", build_ms / build_openssl_ms);
  fmt::print("figure crl_size_100k: {:.0f} KiB\n", der.size() / 1024.0);

  // The same through the issuer: register read, list built, list stored.
  auto ctx = base::Context::Background();
  auto db = Must(store::DB::Open("sqlite", (dir.Path() / "quorvane.db").string()));
  Must(db.Migrate(ctx));
  store::LocalCARepo repo(db);
  auto cipher = Must(crypto::NewCipher(base::Secret(std::string(crypto::kKeySize, 'b'))));
  store::LocalCA ca{.Name = "Bench Issuing", .Purpose = "tls", .KeyType = "ec256",
                    .CertificatePEM = chain.Inter.CertPEM, .KeyEnc = Must(cipher.Encrypt(chain.Inter.KeyPEM.View())),
                    .NotAfter = ossl::NotAfter(*chain.Inter.Cert), .Imported = true};
  Must(repo.Create(ctx, ca));
  std::string revoked_at = base::FormatRFC3339(now - std::chrono::hours(1));
  std::string not_after = base::FormatRFC3339(now + std::chrono::hours(24 * 90));
  Must(db.Exec(ctx,
               "INSERT INTO local_ca_issued (ca_id, serial, certificate_id, common_name, not_after, issued_at, "
               "revoked_at, reason) "
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
               "SELECT ?, ltrim(lower(hex(randomblob(16))), '0'), 'row' || i, 'leaf' || i, ?, ?, ?, i % 6 FROM n",
               kRevoked, ca.ID, not_after, revoked_at, revoked_at));
  // Into the database file, as a server's register is between writes.
  Must(db.Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)"));
  Issuer issuer(&repo, &cipher, Clock());
  // The register read alone, as SignCRL reads it.
  start = Clock().Now();
  std::size_t read = Must(repo.RevokedEntries(ctx, ca.ID, now)).size();
  fmt::print("figure crl_register_read_100k: {:.0f} ms\n", Seconds(start, Clock().Now()) * 1000);
  if (read != static_cast<std::size_t>(kRevoked)) {
    Fail(Error("the register read gave " + std::to_string(read) + " entries"));
  }
  // SignCRL, then the same work with the list built through OpenSSL's
  // objects from the full register rows, as SignCRL did before.
  start = Clock().Now();
  Must(issuer.SignCRL(ctx, ca.ID));
  double stored_ms = Seconds(start, Clock().Now()) * 1000;
  start = Clock().Now();
  {
    auto revoked = Must(repo.Revoked(ctx, ca.ID, now));
    std::vector<Revoked> listed;
    for (const auto& r : revoked) {
      listed.push_back(
          Revoked{.Serial = ParseSerialHex(r.Serial), .At = r.RevokedAt, .Reason = static_cast<int>(r.Reason)});
    }
    store::CRL next{.Number = Must(repo.CRL(ctx, ca.ID)).Number + 1,
                    .ThisUpdate = now,
                    .NextUpdate = now + std::chrono::hours(168)};
    next.DER = Must(BuildCRLThroughOpenSSL(*chain.Inter.Cert, *chain.InterKey, listed, next.Number, next.ThisUpdate,
                                           next.NextUpdate));
    Must(repo.SaveCRL(ctx, ca.ID, next));
  }
  double stored_openssl_ms = Seconds(start, Clock().Now()) * 1000;
  fmt::print("figure crl_sign_stored_100k: {:.0f} ms\n", stored_ms);
  fmt::print("figure crl_sign_stored_100k_through_openssl_objects: {:.0f} ms\n", stored_openssl_ms);
  fmt::print("ratio crl_sign_stored_100k_vs_openssl_objects: {:.3f}\n", stored_ms / stored_openssl_ms);
  fmt::print("ratio crl_sign_stored_100k_vs_goal_1s: {:.3f}\n", stored_ms / 1000);
  fmt::print("figure crl_stored_size_100k: {:.0f} KiB\n", Must(repo.CRL(ctx, ca.ID)).DER.size() / 1024.0);
}

}  // namespace
}  // namespace quorvane::localca

int main(int argc, char** argv) {
  quorvane::localca::Run(argc > 1 && std::string_view(argv[1]) == "crl");
  return 0;
}
