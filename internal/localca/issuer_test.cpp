#include "localca/issuer.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "crypto/cipher.h"
#include "i18n/message.h"
#include "localca/crl_testing.h"
#include "localca/keys.h"
#include "peers/peer.h"
#include "store/db.h"

namespace quorvane::localca {
namespace {

// A serial as openssl prints it: upper-case hexadecimal bytes.
std::string PrintedSerial(const X509& cert) {
  std::string hex = base::ToUpperASCII(SerialHex(*X509_get0_serialNumber(&cert)));
  return hex.size() % 2 ? "0" + hex : hex;
}

// The serials a DER revocation list holds, in its order.
std::vector<std::string> ListedSerials(const std::string& der) {
  std::vector<std::string> out;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
  STACK_OF(X509_REVOKED)* revoked = crl != nullptr ? X509_CRL_get_REVOKED(crl) : nullptr;
  for (int k = 0; k < sk_X509_REVOKED_num(revoked); k++) {
    out.push_back(SerialHex(*X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, k))));
  }
  X509_CRL_free(crl);
  return out;
}

std::string KeyOf(const Error& err) {
  const auto* loc = i18n::AsLocalized(err);
  return loc ? loc->Key : "(not localised) " + err.Message();
}

class IssuerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!peers::HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(db_.Migrate(ctx_).has_value());
  }

  store::LocalCA Store(const Issued& issued, store::LocalCA ca) {
    ca.CertificatePEM = issued.CertPEM;
    ca.KeyType = KeyTypeOf(*X509_get0_pubkey(issued.Cert.get()));
    ca.KeyEnc = cipher_.Encrypt(issued.KeyPEM.View()).value();
    ca.NotAfter = ossl::NotAfter(*issued.Cert);
    auto created = repo_.Create(ctx_, ca);
    EXPECT_TRUE(created.has_value()) << created.error().Message();
    return ca;
  }

  store::LocalCA Root(std::vector<std::string> domains = {}, int years = 10) {
    auto root = NewRoot(clock_, {.Name = "Test Root", .Years = years, .Domains = std::move(domains)}).value();
    return Store(root, {.Name = "Test Root", .Purpose = "any"});
  }

  store::LocalCA Intermediate(const store::LocalCA& parent, std::string name = "Test Issuing", int years = 5) {
    auto loaded = issuer_.LoadCA(ctx_, parent.ID).value();
    CAURLs urls = issuer_.URLs(loaded.CA, *loaded.Cert);
    auto inter = NewIntermediate(clock_, *loaded.Cert, *loaded.Key,
                                 {.Name = name, .Purpose = "tls", .Years = years, .CRLURL = urls.CRLURL,
                                  .IssuerURL = urls.IssuerURL})
                     .value();
    return Store(inter, {.Name = name, .ParentID = parent.ID, .Purpose = "tls",
                         .ChainPEM = parent.CertificatePEM + parent.ChainPEM});
  }

  store::Certificate Record(const store::LocalCA& ca, std::string name = "www.example.test", int days = 90) {
    return store::Certificate{.CommonName = name, .SANs = {"example.test"}, .KeyType = "ec256", .Source = "internal",
                              .LocalCAID = ca.ID, .ValidityDays = days, .Purpose = "tls-server"};
  }

  std::string Write(const std::string& name, std::string_view content) {
    auto path = dir_.Path() / name;
    EXPECT_TRUE(base::WriteFileAtomic(path, content, base::FileMode::OwnerOnly).has_value());
    return path.string();
  }

  store::CRL List(const store::LocalCA& ca) { return repo_.CRL(ctx_, ca.ID).value(); }

  // n records of ca, each issued twice: the first issue is superseded by
  // the second, the current one.
  struct IssuedTwice {
    std::vector<store::Certificate> Certs;
    std::vector<CertFacts> Current;
    std::vector<std::string> Superseded;
  };
  IssuedTwice IssueTwice(const store::LocalCA& ca, int n) {
    IssuedTwice out;
    for (int i = 0; i < n; i++) {
      out.Certs.push_back(Record(ca, "www.example.test", 30));
      out.Superseded.push_back(ReadCertFacts(issuer_.Issue(ctx_, out.Certs.back()).value().CertPEM).value().Serial);
      out.Current.push_back(ReadCertFacts(issuer_.Issue(ctx_, out.Certs.back()).value().CertPEM).value());
    }
    return out;
  }

  // The revocation of issued's i-th superseded issue in a transaction of its
  // own, under ca as last parsed.
  Result<SupersededMark> MarkSuperseded(const store::LocalCA& ca, const IssuedTwice& issued, int i) {
    const auto n = static_cast<std::size_t>(i);
    QV_ASSIGN_OR_RETURN(store::Tx tx, db_.Begin(ctx_));
    std::optional<LoadedCA> signer = issuer_.ParsedSigner(ca.ID);
    if (!signer) return Error("the CA is not parsed");
    QV_ASSIGN_OR_RETURN(SupersededMark mark,
                        issuer_.RevokeSupersededIn(tx, *signer, issued.Certs[n].ID, issued.Current[n]));
    QV_RETURN_IF_ERROR(tx.Commit());
    return mark;
  }

  // The revocations of issued's first count superseded issues in one
  // transaction under ctx, one mark each, under ca as last parsed.
  Result<std::vector<SupersededMark>> MarkSupersededTogether(const base::Context& ctx, const store::LocalCA& ca,
                                                             const IssuedTwice& issued, int count) {
    QV_ASSIGN_OR_RETURN(store::Tx tx, db_.Begin(ctx));
    std::optional<LoadedCA> signer = issuer_.ParsedSigner(ca.ID);
    if (!signer) return Error("the CA is not parsed");
    std::vector<SupersededMark> marks;
    for (int i = 0; i < count; i++) {
      const auto n = static_cast<std::size_t>(i);
      QV_ASSIGN_OR_RETURN(SupersededMark m,
                          issuer_.RevokeSupersededIn(tx, *signer, issued.Certs[n].ID, issued.Current[n]));
      marks.push_back(std::move(m));
    }
    QV_RETURN_IF_ERROR(tx.Commit());
    return marks;
  }

  // Each mark completes with its one revocation on the list already stored,
  // without a signing round of its own.
  void ExpectListedWithoutARound(const std::vector<SupersededMark>& marks) {
    int rounds = 0;
    issuer_.BeforeRoundForTest([&] { rounds++; });
    for (const SupersededMark& m : marks) {
      RevokeResult got = issuer_.CompleteRevocation(ctx_, m);
      EXPECT_FALSE(got.Err.has_value()) << got.Err->Message();
      EXPECT_EQ(got.Count, 1);
    }
    issuer_.BeforeRoundForTest(nullptr);
    EXPECT_EQ(rounds, 0);
  }

  // The stored list as PEM, for openssl.
  std::string ListFile(const store::LocalCA& ca, const std::string& name) {
    std::string der = Write(name + ".der", List(ca).DER);
    std::string pem = (dir_.Path() / (name + ".pem")).string();
    EXPECT_TRUE(peers::RunTool({"openssl", "crl", "-inform", "DER", "-in", der, "-out", pem}));
    return pem;
  }

  std::string ListText(const store::LocalCA& ca) {
    return peers::RunTool({"openssl", "crl", "-noout", "-text", "-in", ListFile(ca, "print")}).value_or("");
  }

  Result<std::string> Verify(const store::LocalCA& root, const store::LocalCA& inter, const std::string& leaf_pem,
                             std::vector<std::string> crl_files) {
    std::vector<std::string> args = {"openssl", "verify", "-attime", std::to_string(base::ToUnix(clock_.Now())),
                                     "-crl_check", "-CAfile", Write("root.pem", root.CertificatePEM), "-untrusted",
                                     Write("inter.pem", inter.CertificatePEM)};
    for (const auto& f : crl_files) {
      args.push_back("-CRLfile");
      args.push_back(f);
    }
    args.push_back(Write("leaf.pem", leaf_pem));
    return peers::RunTool(args);
  }

  base::FakeClock clock_{base::ParseRFC3339("2026-03-01T00:00:00Z").value()};
  base::Context ctx_ = base::Context::Background();
  base::TempDir dir_ = base::TempDir::Make("issuer-test").value();
  store::DB db_ = store::DB::Open("sqlite", (dir_.Path() / "quorvane.db").string()).value();
  store::LocalCARepo repo_{db_, clock_};
  crypto::Cipher cipher_ = crypto::NewCipher(base::Secret(std::string(32, 'k'))).value();
  Issuer issuer_{&repo_, &cipher_, clock_};
};

TEST_F(IssuerTest, IssueFromAnIntermediateRecordsTheSerialAndReturnsTheChain) {
  store::LocalCA root = Root();
  store::LocalCA inter = Intermediate(root);
  store::Certificate cert = Record(inter);
  auto issued = issuer_.Issue(ctx_, cert);
  ASSERT_TRUE(issued.has_value()) << issued.error().Message();

  ASSERT_EQ(cert.ID.size(), 32u);
  EXPECT_EQ(issued->ChainPEM, inter.CertificatePEM + root.CertificatePEM);
  auto leaf = ParseCert(issued->CertPEM).value();
  EXPECT_EQ(issued->NotAfter, ossl::NotAfter(*leaf));
  EXPECT_EQ(ossl::NotAfter(*leaf), base::AddDate(clock_.Now(), 0, 0, 90));
  auto key_pem = cipher_.Decrypt(issued->KeyEnc).value();
  EXPECT_TRUE(ossl::SamePublicKey(*ParseKey(key_pem.View()).value(), *X509_get0_pubkey(leaf.get())));

  auto register_entries = repo_.IssuedFor(ctx_, cert.ID).value();
  ASSERT_EQ(register_entries.size(), 1u);
  EXPECT_EQ(register_entries[0].CAID, inter.ID);
  EXPECT_EQ(register_entries[0].Serial, SerialHex(*X509_get0_serialNumber(leaf.get())));
  EXPECT_EQ(register_entries[0].CommonName, "www.example.test");
  EXPECT_EQ(register_entries[0].IssuedAt, clock_.Now() - std::chrono::minutes(5));

  // A known record ID is kept.
  std::string id = cert.ID;
  ASSERT_TRUE(issuer_.Issue(ctx_, cert).has_value());
  EXPECT_EQ(cert.ID, id);
  EXPECT_EQ(repo_.IssuedFor(ctx_, id).value().size(), 2u);
}

TEST_F(IssuerTest, KeepIsStoredWithTheRegisterEntryOrNeither) {
  store::LocalCA inter = Intermediate(Root());
  const struct {
    std::string_view name;
    bool fails;
  } kCases[] = {{.name = "kept", .fails = false}, {.name = "refused", .fails = true}};
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    store::Certificate cert = Record(inter, std::string(k.name) + ".example.test");
    std::string seen_pem;
    auto issued = issuer_.Issue(ctx_, cert, [&](store::Tx& tx, const IssueResult& leaf) -> Result<void> {
      seen_pem = leaf.CertPEM;
      QV_RETURN_IF_ERROR(tx.Exec("INSERT INTO app_settings (key, value) VALUES (?, ?)", cert.ID, leaf.CertPEM));
      if (k.fails) return Error("material refused");
      return Ok();
    });
    auto entries = repo_.IssuedFor(ctx_, cert.ID).value();
    auto conn = db_.Acquire(ctx_).value();
    auto kept = conn.Prepare("SELECT value FROM app_settings WHERE key = ?").value();
    kept.Bind(cert.ID);
    bool stored = kept.Step().value();
    if (k.fails) {
      ASSERT_FALSE(issued.has_value());
      EXPECT_EQ(issued.error().Message(), "material refused");
      EXPECT_TRUE(entries.empty());
      EXPECT_FALSE(stored);
      continue;
    }
    ASSERT_TRUE(issued.has_value()) << issued.error().Message();
    EXPECT_EQ(seen_pem, issued->CertPEM);
    EXPECT_EQ(entries.size(), 1u);
    ASSERT_TRUE(stored);
    EXPECT_EQ(kept.Text(0), issued->CertPEM);
  }
}

TEST_F(IssuerTest, ALeafIsSignedByTheCAAsStoredNow) {
  store::LocalCA root = Root();
  store::LocalCA inter = Intermediate(root);
  store::LocalCA other = Intermediate(root, "Other Issuing");
  store::Certificate cert = Record(inter);
  ASSERT_TRUE(issuer_.Issue(ctx_, cert).has_value());
  // The row takes another certificate and key under the same ID.
  ASSERT_TRUE(db_.Exec(ctx_, "UPDATE local_cas SET certificate_pem = ?, key_enc = ? WHERE id = ?",
                       other.CertificatePEM, store::Blob{other.KeyEnc}, inter.ID)
                  .has_value());
  auto issued = issuer_.Issue(ctx_, cert);
  ASSERT_TRUE(issued.has_value()) << issued.error().Message();
  auto leaf = ParseCert(issued->CertPEM).value();
  auto now_ca = ParseCert(other.CertificatePEM).value();
  EXPECT_EQ(X509_verify(leaf.get(), X509_get0_pubkey(now_ca.get())), 1);
  EXPECT_TRUE(issued->ChainPEM.starts_with(other.CertificatePEM));

  // Its key moves elsewhere: the CA as parsed before must not sign.
  ASSERT_TRUE(repo_.SetKey(ctx_, inter.ID, "", false).has_value());
  std::size_t entries = repo_.IssuedFor(ctx_, cert.ID).value().size();
  auto refused = issuer_.Issue(ctx_, cert);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(KeyOf(refused.error()), "err.localca.no_key");
  EXPECT_EQ(repo_.IssuedFor(ctx_, cert.ID).value().size(), entries);
}

TEST_F(IssuerTest, ALeafIsHeldToThePurposeTheCAHasNow) {
  store::LocalCA inter = Intermediate(Root());
  store::Certificate cert = Record(inter);
  ASSERT_TRUE(issuer_.Issue(ctx_, cert).has_value());
  // Only the purpose changes: certificate, chain and key stay as parsed.
  ASSERT_TRUE(db_.Exec(ctx_, "UPDATE local_cas SET purpose = 'email' WHERE id = ?", inter.ID).has_value());
  std::size_t entries = repo_.IssuedFor(ctx_, cert.ID).value().size();
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    auto refused = issuer_.Issue(ctx_, cert);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(KeyOf(refused.error()), "err.localca.leaf_purpose");
  }
  EXPECT_EQ(repo_.IssuedFor(ctx_, cert.ID).value().size(), entries);
}

TEST_F(IssuerTest, RootsCreatedHereDoNotIssueButImportedRootsWithKeyDo) {
  store::LocalCA root = Root();
  store::Certificate from_root = Record(root);
  auto refused = issuer_.Issue(ctx_, from_root);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(KeyOf(refused.error()), "err.localca.root_issues");

  auto imported_root = NewRoot(clock_, {.Name = "Imported Root", .Years = 3}).value();
  store::LocalCA imported = Store(imported_root, {.Name = "Imported Root", .Purpose = "any", .Imported = true});
  store::Certificate cert = Record(imported);
  auto issued = issuer_.Issue(ctx_, cert);
  ASSERT_TRUE(issued.has_value()) << issued.error().Message();
  EXPECT_EQ(issued->ChainPEM, imported.CertificatePEM);
}

TEST_F(IssuerTest, IssueErrorsPassThrough) {
  store::LocalCA root = Root({"example.test"});
  store::LocalCA inter = Intermediate(root);
  store::LocalCA offline = Store(NewRoot(clock_, {.Name = "Offline", .Years = 1}).value(),
                                 {.Name = "Offline", .Purpose = "any", .Imported = true});
  ASSERT_TRUE(repo_.SetKey(ctx_, offline.ID, "", true).has_value());

  const struct {
    std::string name;
    store::Certificate cert;
    std::string key;
  } kCases[] = {
      {.name = "unknown CA", .cert = {.CommonName = "x.example.test", .LocalCAID = "nope", .ValidityDays = 1,
                                      .Purpose = "tls"},
       .key = "err.localca.not_found"},
      {.name = "CA without key", .cert = {.CommonName = "x.example.test", .LocalCAID = offline.ID, .ValidityDays = 1,
                                          .Purpose = "tls"},
       .key = "err.localca.no_key"},
      {.name = "name outside the root's constraint",
       .cert = {.CommonName = "x.example.org", .LocalCAID = inter.ID, .ValidityDays = 1, .Purpose = "tls"},
       .key = "err.localca.chain"},
      {.name = "purpose the CA does not issue",
       .cert = {.CommonName = "x.example.test", .LocalCAID = inter.ID, .ValidityDays = 1, .Purpose = "email"},
       .key = "err.localca.leaf_purpose"},
      {.name = "huge lifetime", .cert = {.CommonName = "x.example.test", .LocalCAID = inter.ID,
                                         .ValidityDays = std::int64_t{1} << 40, .Purpose = "tls"},
       .key = "err.localca.leaf_days"},
  };
  for (auto c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = issuer_.Issue(ctx_, c.cert);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(KeyOf(got.error()), c.key);
    EXPECT_TRUE(c.cert.ID.empty() || repo_.IssuedFor(ctx_, c.cert.ID).value().empty());
  }

  Issuer off(nullptr, nullptr, clock_);
  EXPECT_EQ(KeyOf(off.LoadCA(ctx_, inter.ID).error()), "err.localca.off");
  store::Certificate for_off = Record(inter);
  EXPECT_EQ(KeyOf(off.Issue(ctx_, for_off).error()), "err.localca.off");
  auto other_cipher = crypto::NewCipher(base::Secret(std::string(32, 'o'))).value();
  Issuer wrong_key(&repo_, &other_cipher, clock_);
  EXPECT_EQ(KeyOf(wrong_key.LoadCA(ctx_, inter.ID).error()), "err.localca.key_unreadable_cause");
}

TEST_F(IssuerTest, URLsFollowTheBaseURL) {
  store::LocalCA root = Root();
  store::LocalCA inter = Intermediate(root);
  auto loaded = issuer_.LoadCA(ctx_, inter.ID).value();
  EXPECT_TRUE(issuer_.URLs(loaded.CA, *loaded.Cert).IssuerURL.empty());

  const struct {
    std::string name, base, crl, issuer;
  } kCases[] = {
      {.name = "off", .base = "", .crl = "", .issuer = ""},
      {.name = "slashes only", .base = "///", .crl = "", .issuer = ""},
      {.name = "plain", .base = "http://pki.test:8080", .crl = "http://pki.test:8080/crl/" + inter.ID + ".crl",
       .issuer = "http://pki.test:8080/ca/" + inter.ID + ".crt"},
      {.name = "trailing slashes", .base = "http://pki.test//", .crl = "http://pki.test/crl/" + inter.ID + ".crl",
       .issuer = "http://pki.test/ca/" + inter.ID + ".crt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    issuer_.BaseURL = [&] { return c.base; };
    CAURLs urls = issuer_.URLs(loaded.CA, *loaded.Cert);
    EXPECT_EQ(urls.CRLURL, c.crl);
    EXPECT_EQ(urls.IssuerURL, c.issuer);
  }

  // Issued leaves carry the URLs only while the base URL is set.
  issuer_.BaseURL = [] { return std::string("http://pki.test/"); };
  store::Certificate with = Record(inter);
  std::string leaf_with = issuer_.Issue(ctx_, with).value().CertPEM;
  std::string text = peers::RunTool({"openssl", "x509", "-noout", "-text", "-in", Write("w.pem", leaf_with)}).value();
  EXPECT_NE(text.find("URI:http://pki.test/crl/" + inter.ID + ".crl"), std::string::npos) << text;
  EXPECT_NE(text.find("CA Issuers - URI:http://pki.test/ca/" + inter.ID + ".crt"), std::string::npos);
  issuer_.BaseURL = [] { return std::string(); };
  store::Certificate without = Record(inter);
  std::string leaf_without = issuer_.Issue(ctx_, without).value().CertPEM;
  text = peers::RunTool({"openssl", "x509", "-noout", "-text", "-in", Write("wo.pem", leaf_without)}).value();
  EXPECT_EQ(text.find("CRL Distribution"), std::string::npos);
  EXPECT_EQ(text.find("Authority Information Access"), std::string::npos);
}

TEST_F(IssuerTest, CAThatCannotSignListsGetsNoCRLURLAndCannotRevoke) {
  std::string key = (dir_.Path() / "ca.key").string();
  std::string pem = peers::RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                    "-nodes", "-keyout", key, "-subj", "/CN=No CRL CA", "-days", "365", "-addext",
                                    "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"})
                        .value();
  std::string pkcs8 = peers::RunTool({"openssl", "pkey", "-in", key}).value();
  // openssl dates the certificate now; the fake clock follows it.
  clock_.Set(ossl::NotBefore(*ParseCert(pem).value()) + std::chrono::hours(1));
  store::LocalCA ca{.Name = "No CRL CA", .Purpose = "any", .KeyType = "ec256", .CertificatePEM = pem,
                    .KeyEnc = cipher_.Encrypt(pkcs8).value(), .Imported = true};
  ASSERT_TRUE(repo_.Create(ctx_, ca).has_value());
  issuer_.BaseURL = [] { return std::string("http://pki.test"); };
  auto loaded = issuer_.LoadCA(ctx_, ca.ID).value();
  CAURLs urls = issuer_.URLs(loaded.CA, *loaded.Cert);
  EXPECT_TRUE(urls.CRLURL.empty());
  EXPECT_EQ(urls.IssuerURL, "http://pki.test/ca/" + ca.ID + ".crt");

  store::Certificate cert = Record(ca);
  cert.Purpose = "tls";
  auto issued = issuer_.Issue(ctx_, cert);
  ASSERT_TRUE(issued.has_value()) << issued.error().Message();
  RevokeResult revoked = issuer_.Revoke(ctx_, ca.ID, cert.ID, nullptr, 1);
  ASSERT_TRUE(revoked.Err.has_value());
  EXPECT_EQ(KeyOf(*revoked.Err), "err.localca.crl_unable");
  EXPECT_EQ(revoked.Count, 0);
  EXPECT_EQ(KeyOf(issuer_.SignCRL(ctx_, ca.ID).error()), "err.localca.crl_unable");
}

TEST_F(IssuerTest, ListNumbersRunOneTwoWithTheirLifetimes) {
  store::LocalCA root = Root();
  store::LocalCA inter = Intermediate(root);
  EXPECT_EQ(List(inter).Number, 0);
  const struct {
    std::string name;
    const store::LocalCA* ca;
    int days;
  } kCases[] = {{.name = "root", .ca = &root, .days = 180}, {.name = "intermediate", .ca = &inter, .days = 7}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (std::int64_t n = 1; n <= 3; n++) {
      ASSERT_TRUE(issuer_.SignCRL(ctx_, c.ca->ID).has_value());
      store::CRL list = List(*c.ca);
      EXPECT_EQ(list.Number, n);
      EXPECT_EQ(list.ThisUpdate, clock_.Now() - std::chrono::minutes(5));
      EXPECT_EQ(list.NextUpdate, base::AddDate(clock_.Now(), 0, 0, c.days));
      std::string text = ListText(*c.ca);
      EXPECT_NE(text.find("X509v3 CRL Number: \n                " + std::to_string(n) + "\n"), std::string::npos)
          << text;
      clock_.Advance(std::chrono::seconds(61));
    }
    std::string text = ListText(*c.ca);
    EXPECT_NE(text.find("Version 2 (0x1)"), std::string::npos) << text;
    EXPECT_NE(text.find("X509v3 Authority Key Identifier"), std::string::npos);
    EXPECT_NE(text.find("No Revoked Certificates."), std::string::npos);
  }
  EXPECT_EQ(RefreshAfter(root), std::chrono::hours(720));
  EXPECT_EQ(RefreshAfter(inter), std::chrono::hours(24));
  EXPECT_EQ(RefreshAfter(store::LocalCA{.Imported = true}), std::chrono::hours(24));
}

TEST_F(IssuerTest, ConcurrentSigningNeverReusesANumber) {
  store::LocalCA root = Root();
  store::LocalCA a = Intermediate(root, "A");
  store::LocalCA b = Intermediate(root, "B");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; j++) EXPECT_TRUE(issuer_.SignCRL(ctx_, (i % 2 ? a : b).ID).has_value());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(List(a).Number, 20);
  EXPECT_EQ(List(b).Number, 20);
}

TEST_F(IssuerTest, ConcurrentRevocationsReturnOnlyOnceAListHoldsTheirEntries) {
  store::LocalCA root = Root();
  store::LocalCA inter = Intermediate(root);
  constexpr int kCallers = 12;
  std::vector<store::Certificate> certs;
  std::vector<std::string> serials;
  for (int i = 0; i < kCallers; i++) {
    certs.push_back(Record(inter));
    auto issued = issuer_.Issue(ctx_, certs.back());
    ASSERT_TRUE(issued.has_value());
    serials.push_back(SerialHex(*X509_get0_serialNumber(ParseCert(issued->CertPEM).value().get())));
  }
  std::vector<std::string> missing(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; i++) {
    threads.emplace_back([&, i] {
      RevokeResult got = issuer_.Revoke(ctx_, inter.ID, certs[static_cast<std::size_t>(i)].ID, nullptr, 1);
      if (got.Err || got.Count != 1) {
        missing[static_cast<std::size_t>(i)] = "revoke failed";
        return;
      }
      // Read in memory: the openssl helpers share their files.
      auto listed = ListedSerials(List(inter).DER);
      const std::string& serial = serials[static_cast<std::size_t>(i)];
      if (std::find(listed.begin(), listed.end(), serial) == listed.end()) missing[static_cast<std::size_t>(i)] = serial;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(missing, std::vector<std::string>(kCallers));
  EXPECT_LE(List(inter).Number, kCallers);
}

TEST_F(IssuerTest, ConcurrentRevocationsAllFailWhenTheirSharedSigningFails) {
  store::LocalCA root = Root();
  store::LocalCA inter = Intermediate(root, "Short", 1);
  constexpr int kCallers = 12;
  std::vector<store::Certificate> certs;
  for (int i = 0; i < kCallers; i++) {
    certs.push_back(Record(inter, "www.example.test", 30));
    ASSERT_TRUE(issuer_.Issue(ctx_, certs.back()).has_value());
  }
  // The intermediate has expired: every signing of its list fails.
  clock_.Advance(std::chrono::hours(24 * 367));
  std::vector<std::string> keys(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; i++) {
    threads.emplace_back([&, i] {
      RevokeResult got = issuer_.Revoke(ctx_, inter.ID, certs[static_cast<std::size_t>(i)].ID, nullptr, 1);
      keys[static_cast<std::size_t>(i)] = got.Err ? KeyOf(*got.Err) : "no error";
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(keys, std::vector<std::string>(kCallers, "err.localca.ca_expired"));
  EXPECT_EQ(List(inter).Number, 0);
}

// Revocations written in callers' own transactions share signings: each
// caller, once its transaction is committed, waits for a list that holds
// its entry, and a signing that fails fails every caller waiting for it.
TEST_F(IssuerTest, RevocationsInCallersTransactionsShareSigningsAndItsOutcome) {
  store::LocalCA root = Root();
  store::LocalCA inter = Intermediate(root);
  constexpr int kCallers = 12;
  auto [certs, current, superseded] = IssueTwice(inter, kCallers);
  // Revokes each caller's earlier issue in a transaction of its own and
  // gives what each saw: its serial on the list stored when it returned, or
  // the error.
  auto revoke_all = [&] {
    std::vector<std::string> seen(kCallers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; i++) {
      threads.emplace_back([&, i] {
        const auto n = static_cast<std::size_t>(i);
        std::optional<SupersededMark> mark;
        auto written = [&]() -> Result<void> {
          QV_ASSIGN_OR_RETURN(store::Tx tx, db_.Begin(ctx_));
          std::optional<LoadedCA> signer = issuer_.ParsedSigner(inter.ID);
          if (!signer) return Error("the CA is not parsed");
          QV_ASSIGN_OR_RETURN(mark, issuer_.RevokeSupersededIn(tx, *signer, certs[n].ID, current[n]));
          return tx.Commit();
        }();
        if (!written) {
          seen[n] = "write: " + written.error().Message();
          return;
        }
        RevokeResult got = issuer_.CompleteRevocation(ctx_, *mark);
        if (got.Err) {
          seen[n] = KeyOf(*got.Err);
          return;
        }
        auto listed = ListedSerials(List(inter).DER);
        bool holds = std::find(listed.begin(), listed.end(), superseded[n]) != listed.end();
        seen[n] = got.Count == 1 && holds ? "listed" : "missing";
      });
    }
    for (auto& t : threads) t.join();
    return seen;
  };
  // Only a CA parsed here before is revoked under, as no read of it fits
  // into the caller's transaction.
  {
    Issuer fresh{&repo_, &cipher_, clock_};
    EXPECT_FALSE(fresh.ParsedSigner(inter.ID).has_value());
  }

  EXPECT_EQ(revoke_all(), std::vector<std::string>(kCallers, "listed"));
  EXPECT_LE(List(inter).Number, kCallers);
  EXPECT_EQ(repo_.Revoked(ctx_, inter.ID, clock_.Now()).value().size(), static_cast<std::size_t>(kCallers));

  // Again while no list can be stored: every signing fails, and so does
  // every caller, though each revocation stays stored.
  for (int i = 0; i < kCallers; i++) {
    const auto n = static_cast<std::size_t>(i);
    superseded[n] = current[n].Serial;
    current[n] = ReadCertFacts(issuer_.Issue(ctx_, certs[n]).value().CertPEM).value();
  }
  const std::int64_t number = List(inter).Number;
  ASSERT_TRUE(db_.Exec(ctx_, "CREATE TRIGGER refuse_lists BEFORE UPDATE OF crl_number ON local_cas "
                             "BEGIN SELECT RAISE(ABORT, 'no lists today'); END")
                  .has_value());
  EXPECT_EQ(revoke_all(), std::vector<std::string>(kCallers, "(not localised) save revocation list: no lists today"));
  EXPECT_EQ(List(inter).Number, number);
  EXPECT_EQ(repo_.Revoked(ctx_, inter.ID, clock_.Now()).value().size(), static_cast<std::size_t>(2 * kCallers));
}

// The signing that covers several revocations does not run under any one
// caller's context: that caller's end while it signs fails none of them.
TEST_F(IssuerTest, ASigningOutlivesTheCallerWhoseWorkStartedIt) {
  const struct {
    std::string_view name;
    bool by_hand;  // a revocation by hand and its round, else marks in one transaction
  } kCases[] = {{.name = "marks whose transaction's caller ends while the group signs", .by_hand = false},
                {.name = "a revocation by hand whose caller ends while its round signs", .by_hand = true}};
  store::LocalCA root = Root();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    store::LocalCA inter = Intermediate(root, std::string(c.name));
    constexpr int kCallers = 4;
    IssuedTwice issued = IssueTwice(inter, kCallers);
    std::vector<std::string>& superseded = issued.Superseded;
    const std::int64_t number = List(inter).Number;
    auto [leader_ctx, cancel] = base::WithCancel(ctx_);
    db_.TraceForTest([&, stop = cancel](std::string_view sql) {
      if (sql.starts_with("SELECT serial, revoked_at")) stop();
    });
    if (c.by_hand) {
      // Both issues of the first row.
      RevokeResult got = issuer_.Revoke(leader_ctx, inter.ID, issued.Certs[0].ID, nullptr, 1);
      db_.TraceForTest(nullptr);
      EXPECT_TRUE(leader_ctx.Done());
      EXPECT_FALSE(got.Err.has_value()) << got.Err->Message();
      EXPECT_EQ(got.Count, 2);
      superseded = {superseded[0], issued.Current[0].Serial};
    } else {
      auto marks = MarkSupersededTogether(leader_ctx, inter, issued, kCallers);
      db_.TraceForTest(nullptr);
      ASSERT_TRUE(marks.has_value()) << marks.error().Message();
      EXPECT_TRUE(leader_ctx.Done());
      for (const SupersededMark& m : *marks) {
        RevokeResult got = issuer_.CompleteRevocation(leader_ctx, m);
        EXPECT_FALSE(got.Err.has_value()) << got.Err->Message();
        EXPECT_EQ(got.Count, 1);
      }
    }
    // One list for all of them.
    EXPECT_EQ(List(inter).Number, number + 1);
    auto listed = ListedSerials(List(inter).DER);
    std::sort(listed.begin(), listed.end());
    std::sort(superseded.begin(), superseded.end());
    EXPECT_EQ(listed, superseded);
  }
}

// A revocation in a caller's transaction has its list signed as that
// transaction's group commits, one list for every revocation in the group:
// once the commit returns the list holds them, and completing them signs
// nothing more. A revocation undone with its savepoint leaves no signing.
TEST_F(IssuerTest, ARevocationsListIsSignedAsItsGroupCommits) {
  store::LocalCA root = Root();
  store::LocalCA inter = Intermediate(root);
  constexpr int kCallers = 3;
  IssuedTwice issued = IssueTwice(inter, kCallers + 1);
  const std::int64_t number = List(inter).Number;
  auto marks = MarkSupersededTogether(ctx_, inter, issued, kCallers);
  ASSERT_TRUE(marks.has_value()) << marks.error().Message();
  EXPECT_EQ(List(inter).Number, number + 1);
  auto listed = ListedSerials(List(inter).DER);
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> want(issued.Superseded.begin(), issued.Superseded.begin() + kCallers);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);

  ExpectListedWithoutARound(*marks);
  EXPECT_EQ(List(inter).Number, number + 1);

  // Undone with its savepoint: neither the revocation nor a list.
  auto undone = [&]() -> Result<void> {
    QV_ASSIGN_OR_RETURN(store::Tx tx, db_.Begin(ctx_));
    std::optional<LoadedCA> signer = issuer_.ParsedSigner(inter.ID);
    if (!signer) return Error("the CA is not parsed");
    auto refused = tx.Savepoint([&]() -> Result<void> {
      QV_RETURN_IF_ERROR(issuer_.RevokeSupersededIn(tx, *signer, issued.Certs[kCallers].ID, issued.Current[kCallers]));
      return Error("refused by the caller");
    });
    if (refused) return Error("the savepoint did not fail");
    return tx.Commit();
  }();
  ASSERT_TRUE(undone.has_value()) << undone.error().Message();
  EXPECT_EQ(List(inter).Number, number + 1);
  EXPECT_EQ(repo_.Revoked(ctx_, inter.ID, clock_.Now()).value().size(), static_cast<std::size_t>(kCallers));
}

TEST_F(IssuerTest, AListLeftForAGroupsStepsSignsWhatTheyRevokedOrNothing) {
  store::LocalCA root = Root();
  store::LocalCA inter = Intermediate(root);
  IssuedTwice issued = IssueTwice(inter, 2);
  const std::int64_t number = List(inter).Number;
  std::optional<LoadedCA> signer = issuer_.ParsedSigner(inter.ID);
  ASSERT_TRUE(signer.has_value());
  auto group = [&](const std::function<void(store::Tx&)>& leave) -> Result<void> {
    QV_ASSIGN_OR_RETURN(store::Tx tx, db_.Begin(ctx_));
    issuer_.LeaveList(tx, *signer);
    leave(tx);
    return tx.Commit();
  };

  // No step revoked anything: no list.
  ASSERT_TRUE(group([](store::Tx&) {}).has_value());
  EXPECT_EQ(List(inter).Number, number);

  // Two steps revoke, left after the list: the one list follows them.
  std::vector<SupersededMark> marks(2);
  auto committed = group([&](store::Tx& tx) {
    for (std::size_t k = 0; k < marks.size(); k++) {
      tx.BeforeGroupCommit("mark " + std::to_string(k),
                           store::GroupStep{.Run = [&, k](store::Tx& in) -> Result<void> {
                             QV_ASSIGN_OR_RETURN(marks[k], issuer_.RevokeSupersededInStep(in, *signer, issued.Certs[k].ID,
                                                                                         issued.Current[k]));
                             return Ok();
                           }});
    }
  });
  ASSERT_TRUE(committed.has_value()) << committed.error().Message();
  EXPECT_EQ(List(inter).Number, number + 1);
  auto listed = ListedSerials(List(inter).DER);
  std::sort(listed.begin(), listed.end());
  std::sort(issued.Superseded.begin(), issued.Superseded.end());
  EXPECT_EQ(listed, issued.Superseded);
  ExpectListedWithoutARound(marks);
  EXPECT_EQ(List(inter).Number, number + 1);
}

TEST_F(IssuerTest, RevokedLeafIsRefusedByOpenSSLAndAGoodOneAccepted) {
  store::LocalCA root = Root();
  store::LocalCA inter = Intermediate(root);
  store::Certificate bad = Record(inter, "bad.example.test");
  store::Certificate good = Record(inter, "good.example.test");
  std::string bad_pem = issuer_.Issue(ctx_, bad).value().CertPEM;
  std::string good_pem = issuer_.Issue(ctx_, good).value().CertPEM;
  clock_.Advance(std::chrono::minutes(10));

  auto bad_cert = ParseCert(bad_pem).value();
  RevokeResult revoked = issuer_.Revoke(ctx_, inter.ID, bad.ID, bad_cert.get(), 1);
  ASSERT_FALSE(revoked.Err.has_value()) << revoked.Err->Message();
  EXPECT_EQ(revoked.Count, 1);
  EXPECT_EQ(List(inter).Number, 1);
  std::string text = ListText(inter);
  EXPECT_NE(text.find("Serial Number: " + PrintedSerial(*bad_cert)), std::string::npos) << text;
  EXPECT_NE(text.find("Key Compromise"), std::string::npos);

  std::string crl = ListFile(inter, "inter-crl");
  auto refused = Verify(root, inter, bad_pem, {crl});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("certificate revoked"), std::string::npos) << refused.error().Message();
  auto accepted = Verify(root, inter, good_pem, {crl});
  EXPECT_TRUE(accepted.has_value()) << accepted.error().Message();

  // Without a current list, the check cannot pass at all.
  auto no_list = Verify(root, inter, good_pem, {});
  EXPECT_FALSE(no_list.has_value());
}

TEST_F(IssuerTest, RevokeReasonsAndEmptyRevocations) {
  store::LocalCA root = Root();
  store::LocalCA inter = Intermediate(root);
  for (std::int64_t bad : {6, -1, 10}) {
    SCOPED_TRACE(bad);
    RevokeResult got = issuer_.Revoke(ctx_, inter.ID, "row", nullptr, bad);
    ASSERT_TRUE(got.Err.has_value());
    const auto* loc = i18n::AsLocalized(*got.Err);
    ASSERT_NE(loc, nullptr);
    EXPECT_EQ(loc->Key, "err.localca.revoke_reason");
    EXPECT_EQ(loc->Args.at(0).String(), std::to_string(bad));
  }
  EXPECT_EQ(List(inter).Number, 0);

  // Nothing to revoke still signs a new list.
  RevokeResult nothing = issuer_.Revoke(ctx_, inter.ID, "unknown-row", nullptr, 0);
  EXPECT_FALSE(nothing.Err.has_value());
  EXPECT_EQ(nothing.Count, 0);
  EXPECT_EQ(List(inter).Number, 1);

  store::Certificate cert = Record(inter);
  ASSERT_TRUE(issuer_.Issue(ctx_, cert).has_value());
  RevokeResult unspecified = issuer_.Revoke(ctx_, inter.ID, cert.ID, nullptr, 0);
  EXPECT_EQ(unspecified.Count, 1);
  std::string text = ListText(inter);
  EXPECT_NE(text.find("Revoked Certificates:"), std::string::npos) << text;
  EXPECT_EQ(text.find("CRL Reason Code"), std::string::npos) << text;
}

TEST_F(IssuerTest, RevokeSupersededSparesTheCurrentAndSignsOnlyOnChange) {
  store::LocalCA root = Root();
  store::LocalCA inter = Intermediate(root);
  store::Certificate cert = Record(inter);
  std::string first = issuer_.Issue(ctx_, cert).value().CertPEM;
  auto first_cert = ParseCert(first).value();

  RevokeResult alone = issuer_.RevokeSuperseded(ctx_, inter.ID, cert.ID, *first_cert);
  EXPECT_FALSE(alone.Err.has_value());
  EXPECT_EQ(alone.Count, 0);
  EXPECT_EQ(List(inter).Number, 0);

  std::string second = issuer_.Issue(ctx_, cert).value().CertPEM;
  std::string third = issuer_.Issue(ctx_, cert).value().CertPEM;
  auto third_cert = ParseCert(third).value();
  RevokeResult superseded = issuer_.RevokeSuperseded(ctx_, inter.ID, cert.ID, *third_cert);
  EXPECT_FALSE(superseded.Err.has_value());
  EXPECT_EQ(superseded.Count, 2);
  EXPECT_EQ(List(inter).Number, 1);
  std::string text = ListText(inter);
  EXPECT_NE(text.find("Superseded"), std::string::npos) << text;
  EXPECT_EQ(text.find(PrintedSerial(*third_cert)), std::string::npos);
}

// The issuer revokes under the CA it parsed last without reading it again,
// but only while the stored CA is still that one.
TEST_F(IssuerTest, RevokeSupersededIsJudgedOnTheCAAsStoredNow) {
  store::LocalCA root = Root();
  store::LocalCA inter = Intermediate(root);
  store::Certificate cert = Record(inter);
  ASSERT_TRUE(issuer_.Issue(ctx_, cert).has_value());
  auto current = ParseCert(issuer_.Issue(ctx_, cert).value().CertPEM).value();
  auto sealed = cipher_.Encrypt("not a key").value();
  ASSERT_TRUE(db_.Exec(ctx_, "UPDATE local_cas SET key_enc = ? WHERE id = ?", store::Blob{sealed}, inter.ID).has_value());

  RevokeResult refused = issuer_.RevokeSuperseded(ctx_, inter.ID, cert.ID, *current);
  ASSERT_TRUE(refused.Err.has_value());
  EXPECT_EQ(refused.Count, 0);
  EXPECT_TRUE(repo_.Revoked(ctx_, inter.ID, clock_.Now()).value().empty());
  EXPECT_EQ(List(inter).Number, 0);

  ASSERT_TRUE(repo_.SetKey(ctx_, inter.ID, inter.KeyEnc, false).has_value());
  RevokeResult done = issuer_.RevokeSuperseded(ctx_, inter.ID, cert.ID, *current);
  EXPECT_FALSE(done.Err.has_value());
  EXPECT_EQ(done.Count, 1);
  EXPECT_EQ(List(inter).Number, 1);
}

// In a caller's transaction one read of the row's entries stands in for
// entering the current issue and the reads around the revocation: the
// current issue is entered only when the row's entries lack it (moving an
// entry of its serial from another row, as entering does), and entries
// revoked before or expired stay as they are.
TEST_F(IssuerTest, RevocationInACallersTransactionEntersTheCurrentIssueOnlyWhenMissing) {
  store::LocalCA root = Root();
  store::LocalCA inter = Intermediate(root);
  auto issue = [&](store::Certificate& cert, int times) {
    std::vector<CertFacts> out;
    for (int i = 0; i < times; i++) out.push_back(ReadCertFacts(issuer_.Issue(ctx_, cert).value().CertPEM).value());
    return out;
  };
  auto exec = [&](std::string_view sql, std::string_view serial) {
    ASSERT_TRUE(db_.Exec(ctx_, sql, serial).has_value()) << sql;
  };
  auto revoke_in = [&](const store::Certificate& cert, const CertFacts& current) {
    std::optional<LoadedCA> signer = issuer_.ParsedSigner(inter.ID);
    EXPECT_TRUE(signer.has_value());
    SupersededMark mark;
    auto tx = db_.Begin(ctx_).value();
    auto written = issuer_.RevokeSupersededIn(tx, *signer, cert.ID, current);
    EXPECT_TRUE(written.has_value()) << written.error().Message();
    if (written) mark = std::move(*written);
    EXPECT_TRUE(tx.Commit().has_value());
    if (mark.Count > 0) {
      EXPECT_FALSE(issuer_.CompleteRevocation(ctx_, mark).Err.has_value());
    }
    return mark.Count;
  };
  // Serial to (revoked, reason) of the row's entries.
  auto entries = [&](const store::Certificate& cert) {
    std::map<std::string, std::pair<bool, std::int64_t>> out;
    const auto issued = repo_.IssuedFor(ctx_, cert.ID).value();
    for (const auto& e : issued) {
      out[e.Serial] = {e.RevokedAt != base::Time{}, e.Reason};
    }
    return out;
  };
  using Entries = std::map<std::string, std::pair<bool, std::int64_t>>;

  // Present: revoked once, and a second time finds nothing.
  store::Certificate present = Record(inter, "present.example.test");
  auto p = issue(present, 2);
  EXPECT_EQ(revoke_in(present, p[1]), 1);
  EXPECT_EQ(revoke_in(present, p[1]), 0);
  EXPECT_EQ(entries(present), (Entries{{p[0].Serial, {true, 4}}, {p[1].Serial, {false, 0}}}));

  // Missing: entered, with the facts given, and not revoked.
  store::Certificate missing = Record(inter, "missing.example.test");
  auto m = issue(missing, 2);
  exec("DELETE FROM local_ca_issued WHERE serial = ?", m[1].Serial);
  EXPECT_EQ(revoke_in(missing, m[1]), 1);
  EXPECT_EQ(entries(missing), (Entries{{m[0].Serial, {true, 4}}, {m[1].Serial, {false, 0}}}));
  auto entered = repo_.IssuedFor(ctx_, missing.ID).value();
  auto it = std::find_if(entered.begin(), entered.end(), [&](const auto& e) { return e.Serial == m[1].Serial; });
  ASSERT_NE(it, entered.end());
  EXPECT_EQ(it->CommonName, m[1].CommonName);
  EXPECT_EQ(it->NotAfter, m[1].NotAfter);

  // Entered for another row: it moves to this one and is spared.
  store::Certificate moved = Record(inter, "moved.example.test");
  auto v = issue(moved, 2);
  exec("UPDATE local_ca_issued SET certificate_id = 'another row' WHERE serial = ?", v[1].Serial);
  EXPECT_EQ(revoke_in(moved, v[1]), 1);
  EXPECT_EQ(entries(moved), (Entries{{v[0].Serial, {true, 4}}, {v[1].Serial, {false, 0}}}));

  // Revoked before, expired, superseded and current: only the superseded
  // one is revoked now, the one revoked before keeps its reason.
  store::Certificate mixed = Record(inter, "mixed.example.test");
  auto x = issue(mixed, 4);
  exec("UPDATE local_ca_issued SET revoked_at = issued_at, reason = 1 WHERE serial = ?", x[0].Serial);
  exec("UPDATE local_ca_issued SET not_after = issued_at WHERE serial = ?", x[1].Serial);
  EXPECT_EQ(revoke_in(mixed, x[3]), 1);
  EXPECT_EQ(entries(mixed), (Entries{{x[0].Serial, {true, 1}},
                                     {x[1].Serial, {false, 0}},
                                     {x[2].Serial, {true, 4}},
                                     {x[3].Serial, {false, 0}}}));
  // Every revocation of a valid entry is on the list.
  EXPECT_EQ(repo_.Revoked(ctx_, inter.ID, clock_.Now()).value().size(), 5U);
}

// A CA row that changed after the signer was found refuses the revocation
// before anything is written, whichever field a leaf is made from changed.
TEST_F(IssuerTest, RevocationInACallersTransactionIsRefusedWhenTheCARowChanged) {
  store::LocalCA root = Root();
  store::LocalCA inter = Intermediate(root);
  store::Certificate cert = Record(inter);
  ASSERT_TRUE(issuer_.Issue(ctx_, cert).has_value());
  auto current = ReadCertFacts(issuer_.Issue(ctx_, cert).value().CertPEM).value();
  LoadedCA signer = issuer_.ParsedSigner(inter.ID).value();
  struct Change {
    std::string_view name;
    std::string_view sql;
  };
  const Change changes[] = {
      {"name", "UPDATE local_cas SET name = name || '!' WHERE id = ?"},
      {"purpose", "UPDATE local_cas SET purpose = 'any' WHERE id = ?"},
      {"chain", "UPDATE local_cas SET chain_pem = chain_pem || ' ' WHERE id = ?"},
      {"key", "UPDATE local_cas SET key_enc = CAST(key_enc || 'x' AS BLOB) WHERE id = ?"},
      {"imported", "UPDATE local_cas SET imported = 1 - imported WHERE id = ?"},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    auto tx = db_.Begin(ctx_).value();
    ASSERT_TRUE(tx.Exec(std::string(change.sql), inter.ID).has_value());
    auto refused = issuer_.RevokeSupersededIn(tx, signer, cert.ID, current);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), "the CA changed since it was read");
    EXPECT_TRUE(tx.Rollback().has_value());
  }
  // The row as parsed: the revocation goes ahead.
  auto tx = db_.Begin(ctx_).value();
  auto mark = issuer_.RevokeSupersededIn(tx, signer, cert.ID, current);
  ASSERT_TRUE(mark.has_value()) << mark.error().Message();
  EXPECT_EQ(mark->Count, 1);
  ASSERT_TRUE(tx.Commit().has_value());
  EXPECT_FALSE(issuer_.CompleteRevocation(ctx_, *mark).Err.has_value());
}

TEST_F(IssuerTest, ExpiredEntriesDropOffTheList) {
  store::LocalCA root = Root();
  store::LocalCA inter = Intermediate(root);
  store::Certificate short_lived = Record(inter, "short.example.test", 2);
  store::Certificate long_lived = Record(inter, "long.example.test", 30);
  ASSERT_TRUE(issuer_.Issue(ctx_, short_lived).has_value());
  ASSERT_TRUE(issuer_.Issue(ctx_, long_lived).has_value());
  EXPECT_EQ(issuer_.Revoke(ctx_, inter.ID, short_lived.ID, nullptr, 4).Count, 1);
  EXPECT_EQ(issuer_.Revoke(ctx_, inter.ID, long_lived.ID, nullptr, 5).Count, 1);
  EXPECT_EQ(repo_.Revoked(ctx_, inter.ID, clock_.Now()).value().size(), 2u);

  clock_.Advance(std::chrono::hours(24 * 3));
  ASSERT_TRUE(issuer_.SignCRL(ctx_, inter.ID).has_value());
  std::string text = ListText(inter);
  EXPECT_EQ(text.find("Superseded"), std::string::npos) << text;
  EXPECT_NE(text.find("Cessation Of Operation"), std::string::npos) << text;
}

// The list the register gives when read whole, to be signed with the stored
// list's number and times: what a signer keeping nothing would list.
std::string WholeListTBS(const store::LocalCARepo& repo, const LoadedCA& ca, const store::CRL& stored, base::Time at) {
  std::vector<Revoked> entries;
  auto read = repo.RevokedEntries(base::Context::Background(), ca.CA.ID, at);
  EXPECT_TRUE(read.has_value());
  if (!read) return "";
  for (const auto& r : *read) {
    ossl::BNPtr serial = ParseSerialHex(r.Serial);
    if (serial) entries.push_back(Revoked{.Serial = std::move(serial), .At = r.RevokedAt, .Reason = static_cast<int>(r.Reason)});
  }
  auto der = BuildCRL(*ca.Cert, *ca.Key, entries, stored.Number, stored.ThisUpdate, stored.NextUpdate);
  EXPECT_TRUE(der.has_value());
  return der ? SplitCRL(*der).ToBeSigned : "";
}

// The issuer keeps each CA's entries between its lists; whatever changes the
// register, through the issuer or not, its next list is the one the
// register read whole gives.
TEST_F(IssuerTest, KeptListsFollowEveryChangeOfTheRegister) {
  store::LocalCA root = Root();
  store::LocalCA inter = Intermediate(root);
  std::vector<store::Certificate> certs;
  for (int i = 0; i < 6; i++) {
    certs.push_back(Record(inter, "www" + std::to_string(i) + ".example.test", i == 5 ? 2 : 30));
    ASSERT_TRUE(issuer_.Issue(ctx_, certs.back()).has_value());
  }
  ASSERT_EQ(issuer_.Revoke(ctx_, inter.ID, certs[0].ID, nullptr, 1).Count, 1);
  ASSERT_EQ(issuer_.Revoke(ctx_, inter.ID, certs[5].ID, nullptr, 3).Count, 1);
  clock_.Advance(std::chrono::seconds(10));
  ASSERT_EQ(issuer_.Revoke(ctx_, inter.ID, certs[1].ID, nullptr, 0).Count, 1);
  const std::string ca = inter.ID;
  auto exec = [&](const std::string& sql) {
    auto done = db_.Exec(ctx_, sql, ca);
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  };
  const struct {
    std::string name;
    std::function<void()> change;
  } kChanges[] = {
      {"revoked by the repository alone",
       [&] { ASSERT_EQ(repo_.RevokeCertificate(ctx_, certs[2].ID, 5, clock_.Now()).value(), 1); }},
      {"an entry entered already revoked, earlier than the others",
       [&] {
         exec("INSERT INTO local_ca_issued (ca_id, serial, certificate_id, not_after, issued_at, revoked_at, reason) "
              "VALUES (?, 'abc123', 'imported', '2027-01-01T00:00:00Z', '2026-01-01T00:00:00Z', "
              "'2026-02-01T00:00:00Z', 1)");
       }},
      {"a reason changed", [&] { exec("UPDATE local_ca_issued SET reason = 2 WHERE ca_id = ? AND serial = 'abc123'"); }},
      {"a revocation lifted",
       [&] { exec("UPDATE local_ca_issued SET revoked_at = NULL, reason = 0 WHERE ca_id = ? AND reason = 5"); }},
      {"an entry whose serial is no number", [&] {
         exec("INSERT INTO local_ca_issued (ca_id, serial, not_after, issued_at, revoked_at, reason) "
              "VALUES (?, 'not-hex', '2027-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '2026-02-01T00:00:00Z', 1)");
       }},
      {"an entry deleted", [&] { exec("DELETE FROM local_ca_issued WHERE ca_id = ? AND reason = 1 AND serial <> 'abc123'"); }},
      {"an entry expired", [&] { clock_.Advance(std::chrono::hours(24 * 3)); }},
      {"a renewal's entry moved to another row", [&] {
         exec("UPDATE local_ca_issued SET certificate_id = 'moved' WHERE ca_id = ? AND serial = 'abc123'");
       }},
      {"nothing changed", [] {}},
  };
  ASSERT_TRUE(issuer_.SignCRL(ctx_, ca).has_value());
  LoadedCA loaded = issuer_.LoadCA(ctx_, ca).value();
  for (const auto& c : kChanges) {
    SCOPED_TRACE(c.name);
    c.change();
    ASSERT_TRUE(issuer_.SignCRL(ctx_, ca).has_value());
    store::CRL stored = List(inter);
    EXPECT_EQ(SplitCRL(stored.DER).ToBeSigned, WholeListTBS(repo_, loaded, stored, clock_.Now()));
  }
  // The kept entries are the register's: entries of certs 1 (reason 0),
  // 2 lifted, 5 expired, the imported one with its new reason.
  std::string text = ListText(inter);
  EXPECT_NE(text.find("ABC123"), std::string::npos) << text;
  EXPECT_NE(text.find("CA Compromise"), std::string::npos) << text;
}

TEST_F(IssuerTest, RevokeSignsTheListOfEveryCAWhoseEntriesChanged) {
  store::LocalCA root = Root();
  store::LocalCA a = Intermediate(root, "Issuing A");
  store::LocalCA b = Intermediate(root, "Issuing B");
  // One certificate row, issued by A first and by B after it moved there.
  store::Certificate cert = Record(a);
  std::string from_a = issuer_.Issue(ctx_, cert).value().CertPEM;
  cert.LocalCAID = b.ID;
  std::string from_b = issuer_.Issue(ctx_, cert).value().CertPEM;
  clock_.Advance(std::chrono::minutes(1));

  auto current = ParseCert(from_b).value();
  RevokeResult revoked = issuer_.Revoke(ctx_, b.ID, cert.ID, current.get(), 1);
  ASSERT_FALSE(revoked.Err.has_value()) << revoked.Err->Message();
  EXPECT_EQ(revoked.Count, 2);
  EXPECT_EQ(List(a).Number, 1);
  EXPECT_EQ(List(b).Number, 1);

  auto on_a = Verify(root, a, from_a, {ListFile(a, "a-crl")});
  ASSERT_FALSE(on_a.has_value());
  EXPECT_NE(on_a.error().Message().find("certificate revoked"), std::string::npos) << on_a.error().Message();
  auto on_b = Verify(root, b, from_b, {ListFile(b, "b-crl")});
  ASSERT_FALSE(on_b.has_value());
  EXPECT_NE(on_b.error().Message().find("certificate revoked"), std::string::npos);

  // A CA untouched by the revocation signs nothing new.
  store::LocalCA c = Intermediate(root, "Issuing C");
  EXPECT_EQ(List(c).Number, 0);
}

TEST_F(IssuerTest, RevokeReportsAnotherCAWhoseListCannotBeSigned) {
  store::LocalCA root = Root();
  store::LocalCA a = Intermediate(root, "Issuing A");
  store::LocalCA b = Intermediate(root, "Issuing B");
  store::Certificate cert = Record(a);
  ASSERT_TRUE(issuer_.Issue(ctx_, cert).has_value());
  cert.LocalCAID = b.ID;
  ASSERT_TRUE(issuer_.Issue(ctx_, cert).has_value());
  ASSERT_TRUE(repo_.SetKey(ctx_, a.ID, "", false).has_value());  // A's key now lives elsewhere

  RevokeResult revoked = issuer_.Revoke(ctx_, b.ID, cert.ID, nullptr, 1);
  EXPECT_EQ(revoked.Count, 2);
  ASSERT_TRUE(revoked.Err.has_value());
  EXPECT_EQ(KeyOf(*revoked.Err), "err.localca.no_key");
  EXPECT_EQ(List(b).Number, 1);
  EXPECT_EQ(List(a).Number, 0);
}

TEST_F(IssuerTest, SignCRLRefusals) {
  store::LocalCA root = Root({}, 1);
  store::LocalCA offline = Store(NewRoot(clock_, {.Name = "Offline", .Years = 1}).value(),
                                 {.Name = "Offline", .Purpose = "any", .Imported = true});
  ASSERT_TRUE(repo_.SetKey(ctx_, offline.ID, "", true).has_value());
  EXPECT_EQ(KeyOf(issuer_.SignCRL(ctx_, offline.ID).error()), "err.localca.no_key");
  EXPECT_EQ(KeyOf(issuer_.SignCRL(ctx_, "missing").error()), "err.localca.not_found");
  clock_.Advance(std::chrono::hours(24 * 367));
  auto expired = issuer_.SignCRL(ctx_, root.ID);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(KeyOf(expired.error()), "err.localca.ca_expired");
  EXPECT_EQ(i18n::AsLocalized(expired.error())->Args.at(0).String(), "Test Root");
  EXPECT_EQ(List(root).Number, 0);
}

// The list written by hand is the list OpenSSL builds from its objects:
// the same bytes before the signature, the same text from `openssl crl`,
// and a signature that verifies against the CA's key, for every kind of
// entry and date it writes.
TEST(BuildCRLTest, EqualsOpenSSLsOwnEncodingAndVerifies) {
  if (!peers::HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
  base::FakeClock clock{base::ParseRFC3339("2026-03-01T00:00:00Z").value()};
  const struct {
    std::string_view name;
    std::string serial;
    std::string_view at;
    int reason;
  } kEntries[] = {
      {.name = "small serial, no reason", .serial = "1", .at = "2026-02-28T10:00:00Z", .reason = 0},
      {.name = "top bit clear", .serial = "7F", .at = "2026-02-28T10:00:01Z", .reason = 1},
      {.name = "top bit set: a leading zero", .serial = "80", .at = "2049-12-31T23:59:59Z", .reason = 5},
      {.name = "zero, first GeneralizedTime year", .serial = "0", .at = "2050-01-01T00:00:00Z", .reason = 2},
      {.name = "random 160 bits, first UTCTime year", .serial = "4F2A9C0D1E3B5A6978C0FFEE0123456789ABCDEF",
       .at = "1950-01-01T00:00:00Z", .reason = 3},
      {.name = "before 1950: GeneralizedTime", .serial = "3", .at = "1949-12-31T23:59:59Z", .reason = 4},
      {.name = "long length field", .serial = "FF" + std::string(300, 'A'), .at = "2030-06-15T12:30:45Z",
       .reason = 0},
      {.name = "negative serial", .serial = "-5", .at = "2026-02-28T10:00:00Z", .reason = 1},
      {.name = "reason past one byte", .serial = "4", .at = "2026-02-28T10:00:00Z", .reason = 200},
      {.name = "far future", .serial = "5", .at = "2199-07-04T01:02:03Z", .reason = 0},
  };
  std::vector<Revoked> entries;
  for (const auto& e : kEntries) {
    BIGNUM* bn = nullptr;
    ASSERT_GT(BN_hex2bn(&bn, e.serial.c_str()), 0) << e.name;
    entries.push_back(Revoked{.Serial = ossl::BNPtr(bn), .At = base::ParseRFC3339(e.at).value(), .Reason = e.reason});
  }
  const struct {
    std::string_view name, this_update, next_update;
  } kDates[] = {
      {.name = "UTCTime", .this_update = "2026-02-28T23:55:00Z", .next_update = "2026-03-07T00:00:00Z"},
      {.name = "next update after 2049", .this_update = "2049-12-31T23:55:00Z", .next_update = "2050-06-29T00:00:00Z"},
  };
  base::TempDir dir = base::TempDir::Make("crl-compare").value();
  auto text_of = [&](std::string_view der, const std::string& name) {
    auto path = dir.Path() / name;
    EXPECT_TRUE(base::WriteFileAtomic(path, der, base::FileMode::OwnerOnly).has_value());
    std::string text =
        peers::RunTool({"openssl", "crl", "-inform", "DER", "-noout", "-text", "-in", path.string()}).value_or("");
    // Up to the signature's value, which differs with every ECDSA signing.
    return text.substr(0, text.rfind("Signature Value"));
  };
  for (std::string_view key_type : {"ec256", "ec384", "rsa2048"}) {
    SCOPED_TRACE(key_type);
    auto ca = NewRoot(clock, {.Name = "List Root", .Years = 5, .KeyType = std::string(key_type)}).value();
    auto key = ParseKey(ca.KeyPEM.View()).value();
    const std::string ca_pem = (dir.Path() / "ca.pem").string();
    ASSERT_TRUE(base::WriteFileAtomic(ca_pem, ca.CertPEM, base::FileMode::OwnerOnly).has_value());
    for (const auto& d : kDates) {
      SCOPED_TRACE(d.name);
      const base::Time this_update = base::ParseRFC3339(d.this_update).value();
      const base::Time next_update = base::ParseRFC3339(d.next_update).value();
      for (std::size_t count : {std::size_t{0}, std::size_t{1}, entries.size()}) {
        SCOPED_TRACE(count);
        std::span<const Revoked> some(entries.data(), count);
        auto ours = BuildCRL(*ca.Cert, *key, some, 4242, this_update, next_update);
        ASSERT_TRUE(ours.has_value()) << ours.error().Message();
        auto theirs = BuildCRLThroughOpenSSL(*ca.Cert, *key, some, 4242, this_update, next_update);
        ASSERT_TRUE(theirs.has_value()) << theirs.error().Message();
        CRLParts our_parts = SplitCRL(*ours), their_parts = SplitCRL(*theirs);
        ASSERT_FALSE(our_parts.ToBeSigned.empty());
        EXPECT_EQ(our_parts.ToBeSigned, their_parts.ToBeSigned);
        EXPECT_EQ(our_parts.Algorithm, their_parts.Algorithm);
        std::string our_text = text_of(*ours, "ours.der");
        EXPECT_NE(our_text.find("Revocation List (CRL)"), std::string::npos) << our_text;
        EXPECT_EQ(our_text, text_of(*theirs, "theirs.der"));
        auto verified = peers::RunTool({"openssl", "crl", "-inform", "DER", "-in", (dir.Path() / "ours.der").string(),
                                        "-noout", "-verify", "-CAfile", ca_pem});
        ASSERT_TRUE(verified.has_value()) << verified.error().Message();
        EXPECT_NE(verified->find("verify OK"), std::string::npos) << *verified;

        const auto* p = reinterpret_cast<const unsigned char*>(ours->data());
        ossl::X509CRLPtr parsed(d2i_X509_CRL(nullptr, &p, static_cast<long>(ours->size())));
        ASSERT_NE(parsed, nullptr);
        EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(ours->data()) + ours->size()) << "bytes after the list";
        EXPECT_EQ(X509_CRL_verify(parsed.get(), key.get()), 1);
      }
    }
  }
}

TEST(ValidReasonTest, ZeroToFive) {
  for (std::int64_t r = -2; r <= 7; r++) {
    SCOPED_TRACE(r);
    EXPECT_EQ(ValidReason(r), r >= 0 && r <= 5);
  }
}

}  // namespace
}  // namespace quorvane::localca
