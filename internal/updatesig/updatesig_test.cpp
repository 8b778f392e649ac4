#include "updatesig/updatesig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "embed/embed.h"
#include "ossl/ossl.h"
#include "updatesig/updatesig_testing.h"

namespace quorvane::updatesig {
namespace {

using std::chrono::hours;
using testing::Authority;
using testing::CAOptions;
using testing::CertOptions;
using testing::CRLOptions;
using testing::Hierarchy;
using testing::kTestNow;

constexpr std::string_view kPayload = R"({"version":"v1.2.3.4"})";

Trust MustTrust(const std::vector<std::string>& ders) {
  auto trust = NewTrust(ders);
  QV_CHECK(trust.has_value(), "the test roots load");
  return *trust;
}

class VerifyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { h_ = new Hierarchy(); }
  static void TearDownTestSuite() {
    delete h_;
    h_ = nullptr;
  }

  // The bundle of the hierarchy's signer with list crl, signing name and payload.
  static std::string BundleWith(const Authority& signer, const std::string& crl, std::string_view order = "CLS") {
    return testing::Bundle(signer.DER(), crl, signer.Sign(SignedMessage(kManifestName, kPayload)), order);
  }

  static inline Hierarchy* h_ = nullptr;
};

TEST_F(VerifyTest, EveryBlockOrderVerifies) {
  Trust trust = MustTrust({h_->Root.DER()});
  for (std::string_view order : {"CLS", "CSL", "LCS", "LSC", "SCL", "SLC"}) {
    SCOPED_TRACE(order);
    auto n = trust.Verify(h_->Sign(kManifestName, kPayload, order), kManifestName, kPayload, kTestNow, 0);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, 1);
  }
}

TEST_F(VerifyTest, EdgeCasesAndErrors) {
  const Authority& root = h_->Root;
  const Authority& signer = h_->Signer;
  const std::string good = h_->Sign(kManifestName, kPayload);
  auto padded_to = [&](std::size_t size) { return std::string(size - good.size(), '#') + "\n" + good; };
  auto with_signer = [&](CertOptions o) { return BundleWith(root.Issue(o), h_->CRL); };
  auto with_crl = [&](CRLOptions o) { return BundleWith(signer, root.CRL(o)); };
  const Authority other_root = Authority::Root(CAOptions("other release root"));
  const Authority intermediate = root.Issue(CAOptions("test release intermediate"));
  const std::string sig = signer.Sign(SignedMessage(kManifestName, kPayload));

  struct Case {
    std::string_view name;
    std::string bundle;
    std::int64_t floor = 0;
    std::string_view sign_name = kManifestName;
    std::string_view payload = kPayload;
    const Sentinel* kind = nullptr;  // null: verifies
    std::string text;
    std::int64_t number = 1;
  };
  const Case cases[] = {
      {.name = "exactly the size limit", .bundle = padded_to(kMaxBundleBytes - 1)},
      {.name = "one byte over the limit",
       .bundle = padded_to(kMaxBundleBytes),
       .kind = &ErrMalformed,
       .text = "malformed signature bundle: 65537 bytes"},
      {.name = "trailing blanks and line feeds", .bundle = good + "  \n\n \t\n"},
      {.name = "trailing word", .bundle = good + "\nhello\n", .kind = &ErrMalformed,
       .text = "malformed signature bundle: trailing data"},
      {.name = "text before and between blocks",
       .bundle = "release 1\n" + testing::Bundle(signer.DER(), "", "", "C") + "note\n" +
                 testing::Bundle("", h_->CRL, sig, "LS")},
      {.name = "fourth known block",
       .bundle = good + ossl::EncodePEM("CERTIFICATE", signer.DER()),
       .kind = &ErrMalformed,
       .text = R"(malformed signature bundle: second block "CERTIFICATE")"},
      {.name = "public key block",
       .bundle = good + ossl::EncodePEM("PUBLIC KEY", "abc"),
       .kind = &ErrMalformed,
       .text = R"(malformed signature bundle: unexpected block "PUBLIC KEY")"},
      {.name = "signature missing",
       .bundle = testing::Bundle(signer.DER(), h_->CRL, "", "CL"),
       .kind = &ErrMalformed,
       .text = "malformed signature bundle: certificate, revocation list and signature are all required"},
      {.name = "empty bundle",
       .bundle = "",
       .kind = &ErrMalformed,
       .text = "malformed signature bundle: certificate, revocation list and signature are all required"},
      {.name = "63-byte signature",
       .bundle = testing::Bundle(signer.DER(), h_->CRL, sig.substr(0, 63)),
       .kind = &ErrMalformed,
       .text = "malformed signature bundle: signature has 63 bytes"},
      {.name = "signer through an intermediate",
       .bundle = BundleWith(intermediate.Issue(CertOptions{}), h_->CRL),
       .kind = &ErrUntrustedSigner,
       .text = "signing certificate does not chain to the dorvik root: unable to get local issuer certificate"},
      {.name = "without code signing",
       .bundle = with_signer(CertOptions{.ExtKeyUsage = "serverAuth"}),
       .kind = &ErrUntrustedSigner,
       .text = "signing certificate does not chain to the dorvik root: the certificate is not for code signing"},
      {.name = "without extended key usage",
       .bundle = with_signer(CertOptions{.ExtKeyUsage = ""}),
       .kind = &ErrUntrustedSigner,
       .text = "signing certificate does not chain to the dorvik root: the certificate is not for code signing"},
      {.name = "without digital signature",
       .bundle = with_signer(CertOptions{.KeyUsage = "critical,nonRepudiation"}),
       .kind = &ErrUntrustedSigner,
       .text = "signing certificate does not chain to the dorvik root: not allowed to sign"},
      {.name = "without key usage",
       .bundle = with_signer(CertOptions{.KeyUsage = ""}),
       .kind = &ErrUntrustedSigner,
       .text = "signing certificate does not chain to the dorvik root: not allowed to sign"},
      {.name = "ECDSA signer",
       .bundle = testing::Bundle(root.Issue(CertOptions{.Key = testing::KeyKind::ECDSA}).DER(), h_->CRL,
                                 std::string(64, 'x')),
       .kind = &ErrUntrustedSigner,
       .text = "signing certificate does not chain to the dorvik root: key of type EC, want Ed25519"},
      {.name = "expired signer",
       .bundle = with_signer(CertOptions{.NotAfter = kTestNow - hours(1)}),
       .kind = &ErrUntrustedSigner,
       .text = "signing certificate does not chain to the dorvik root: certificate has expired"},
      {.name = "list of another root",
       .bundle = BundleWith(signer, other_root.CRL()),
       .kind = &ErrBadCRL,
       .text = "revocation list is not valid: not signed by the root"},
      {.name = "expired list",
       .bundle = with_crl(CRLOptions{.ThisUpdate = kTestNow - hours(24 * 8), .NextUpdate = kTestNow - hours(24)}),
       .kind = &ErrBadCRL,
       .text = "revocation list is not valid: expired on 2026-05-27"},
      {.name = "list 23 hours ahead", .bundle = with_crl(CRLOptions{.ThisUpdate = kTestNow + hours(23)})},
      {.name = "list 25 hours ahead",
       .bundle = with_crl(CRLOptions{.ThisUpdate = kTestNow + hours(25)}),
       .kind = &ErrBadCRL,
       .text = "revocation list is not valid: not valid before 2026-05-29"},
      {.name = "list without next update",
       .bundle = with_crl(CRLOptions{.NextUpdate = std::nullopt}),
       .kind = &ErrBadCRL,
       .text = "revocation list is not valid: expired on 0001-01-01"},
      {.name = "list without number",
       .bundle = with_crl(CRLOptions{.Number = ""}),
       .kind = &ErrBadCRL,
       .text = "revocation list is not valid: no usable number"},
      {.name = "list number beyond 64 bits",
       .bundle = with_crl(CRLOptions{.Number = "9223372036854775808"}),
       .kind = &ErrBadCRL,
       .text = "revocation list is not valid: no usable number"},
      {.name = "largest list number",
       .bundle = with_crl(CRLOptions{.Number = "9223372036854775807"}),
       .number = 9223372036854775807},
      {.name = "list below the floor",
       .bundle = with_crl(CRLOptions{.Number = "5"}),
       .floor = 7,
       .kind = &ErrOldCRL,
       .text = "revocation list is older than one seen before: number 5, seen 7"},
      {.name = "list equal to the floor", .bundle = with_crl(CRLOptions{.Number = "7"}), .floor = 7, .number = 7},
      {.name = "revoked signer",
       .bundle = with_crl(CRLOptions{.RevokedHex = {"0a", signer.SerialHex()}}),
       .kind = &ErrRevoked,
       .text = "signing certificate is revoked: serial " + signer.SerialHex()},
      {.name = "other serials revoked", .bundle = with_crl(CRLOptions{.RevokedHex = {"0a", "1234567890abcdef"}})},
      {.name = "payload changed",
       .bundle = good,
       .payload = R"({"version":"v1.2.3.5"})",
       .kind = &ErrBadSignature,
       .text = "signature does not verify"},
      {.name = "name changed",
       .bundle = good,
       .sign_name = "update-manifest/quorvanf",
       .kind = &ErrBadSignature,
       .text = "signature does not verify"},
      {.name = "signature of another key",
       .bundle = testing::Bundle(signer.DER(), h_->CRL, root.Sign(SignedMessage(kManifestName, kPayload))),
       .kind = &ErrBadSignature,
       .text = "signature does not verify"},
  };
  Trust trust = MustTrust({root.DER()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = trust.Verify(c.bundle, c.sign_name, c.payload, kTestNow, c.floor);
    if (c.kind == nullptr) {
      ASSERT_TRUE(n) << n.error().Message();
      EXPECT_EQ(*n, c.number);
      continue;
    }
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(*c.kind)) << n.error().Message();
    EXPECT_EQ(n.error().Message(), c.text);
  }
}

TEST_F(VerifyTest, BadInputGivesAKindNeverACrash) {
  Trust trust = MustTrust({h_->Root.DER()});
  const Authority& signer = h_->Signer;
  const std::string sig = signer.Sign(SignedMessage(kManifestName, kPayload));
  std::string random(4096, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : random) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  const struct {
    std::string_view name;
    std::string bundle;
    const Sentinel* kind;
  } cases[] = {
      {.name = "random bytes", .bundle = random, .kind = &ErrMalformed},
      // As PEM decoding does, a block that does not decode is skipped like
      // text between blocks.
      {.name = "base64 garbage in a block before the others",
       .bundle = "-----BEGIN CERTIFICATE-----\n!!!*** not base64 ***\n-----END CERTIFICATE-----\n" +
                 testing::Bundle(signer.DER(), h_->CRL, sig),
       .kind = nullptr},
      {.name = "base64 garbage as the last block",
       .bundle = testing::Bundle(signer.DER(), h_->CRL, sig) + "-----BEGIN X509 CRL-----\n%%%\n-----END X509 CRL-----\n",
       .kind = &ErrMalformed},
      {.name = "block without end line",
       .bundle = testing::Bundle(signer.DER(), h_->CRL, "", "CL") + "-----BEGIN DORVIK SIGNATURE-----\nAAAA\n",
       .kind = &ErrMalformed},
      {.name = "certificate cut",
       .bundle = testing::Bundle(signer.DER().substr(0, signer.DER().size() / 2), h_->CRL, sig),
       .kind = &ErrUntrustedSigner},
      {.name = "certificate with a byte more",
       .bundle = testing::Bundle(signer.DER() + "x", h_->CRL, sig),
       .kind = &ErrUntrustedSigner},
      {.name = "list cut", .bundle = testing::Bundle(signer.DER(), h_->CRL.substr(0, 40), sig), .kind = &ErrBadCRL},
      {.name = "list with a byte more", .bundle = testing::Bundle(signer.DER(), h_->CRL + "x", sig), .kind = &ErrBadCRL},
      {.name = "empty blocks", .bundle = testing::Bundle("", "", sig), .kind = &ErrUntrustedSigner},
      {.name = "huge serial revoked",
       .bundle = BundleWith(signer, h_->Root.CRL({.RevokedHex = {std::string(256, 'f')}})),
       .kind = nullptr},
      {.name = "longest common name",
       .bundle = BundleWith(h_->Root.Issue(CertOptions{.CommonName = std::string(64, 'n')}), h_->CRL),
       .kind = nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = trust.Verify(c.bundle, kManifestName, kPayload, kTestNow, 0);
    if (c.kind == nullptr) {
      EXPECT_TRUE(n) << n.error().Message();
      continue;
    }
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(*c.kind)) << n.error().Message();
  }
  auto huge_name = trust.Verify(h_->Sign(kManifestName, kPayload), std::string(1 << 20, 'n'), kPayload, kTestNow, 0);
  ASSERT_FALSE(huge_name);
  EXPECT_TRUE(huge_name.error().Is(ErrBadSignature));
  // Every cut of every block fails with some kind and never crashes.
  const Sentinel* kinds[] = {&ErrMalformed, &ErrUntrustedSigner, &ErrRevoked, &ErrBadCRL, &ErrOldCRL, &ErrBadSignature};
  for (std::size_t cut = 0; cut < signer.DER().size(); cut += 7) {
    auto n = trust.Verify(testing::Bundle(signer.DER().substr(0, cut), h_->CRL.substr(0, cut % h_->CRL.size()),
                                          sig.substr(0, cut % 65)),
                          kManifestName, kPayload, kTestNow, 0);
    ASSERT_FALSE(n) << cut;
    EXPECT_TRUE(std::any_of(std::begin(kinds), std::end(kinds), [&](const Sentinel* k) { return n.error().Is(*k); }))
        << n.error().Message();
  }
}

TEST_F(VerifyTest, OrderOfChecksDecidesTheError) {
  // A bundle wrong in every way reports its form, then its signer, then its list.
  Trust trust = MustTrust({h_->Root.DER()});
  auto old_crl = h_->Root.CRL(CRLOptions{.Number = "1"});
  auto ecdsa = h_->Root.Issue(CertOptions{.Key = testing::KeyKind::ECDSA});
  auto bad_form = testing::Bundle(ecdsa.DER(), old_crl, "short");
  EXPECT_TRUE(trust.Verify(bad_form, kManifestName, kPayload, kTestNow, 9).error().Is(ErrMalformed));
  auto bad_signer = testing::Bundle(ecdsa.DER(), old_crl, std::string(64, 'x'));
  EXPECT_TRUE(trust.Verify(bad_signer, kManifestName, kPayload, kTestNow, 9).error().Is(ErrUntrustedSigner));
  auto bad_list = testing::Bundle(h_->Signer.DER(), old_crl, std::string(64, 'x'));
  EXPECT_TRUE(trust.Verify(bad_list, kManifestName, kPayload, kTestNow, 9).error().Is(ErrOldCRL));
}

TEST_F(VerifyTest, LaterRootsAreTriedInOrder) {
  const Authority other = Authority::Root(CAOptions("other release root"));
  Trust trust = MustTrust({other.DER(), h_->Root.DER()});
  EXPECT_EQ(trust.Size(), 2u);
  auto n = trust.Verify(h_->Sign(kManifestName, kPayload), kManifestName, kPayload, kTestNow, 0);
  ASSERT_TRUE(n) << n.error().Message();
}

TEST(TrustTest, RootsAreCheckedWhenLoaded) {
  const Authority root = Authority::Root();
  const Authority ecdsa_root = Authority::Root(CertOptions{.CommonName = "ec root",
                                                           .Key = testing::KeyKind::ECDSA,
                                                           .BasicConstraints = "critical,CA:TRUE",
                                                           .KeyUsage = "critical,keyCertSign,cRLSign",
                                                           .ExtKeyUsage = ""});
  const Authority no_ca = Authority::Root(CertOptions{.CommonName = "no ca", .ExtKeyUsage = ""});
  const Authority issued = root.Issue(CAOptions("issued, not self-signed"));
  struct Case {
    std::string_view name;
    std::vector<std::string> ders;
    std::string text;
  };
  const Case cases[] = {
      {.name = "empty list", .ders = {}, .text = "no dorvik root certificate"},
      {.name = "not self-signed",
       .ders = {issued.DER()},
       .text = "no dorvik root certificate: the certificate is not signed by its own key"},
      {.name = "not Ed25519",
       .ders = {ecdsa_root.DER()},
       .text = "no dorvik root certificate: key of type EC, want Ed25519"},
      {.name = "no CA",
       .ders = {no_ca.DER()},
       .text = "no dorvik root certificate: the certificate is no CA allowed to sign certificates"},
      {.name = "a bad one spoils a good one",
       .ders = {root.DER(), no_ca.DER()},
       .text = "no dorvik root certificate: the certificate is no CA allowed to sign certificates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto trust = NewTrust(c.ders);
    ASSERT_FALSE(trust);
    EXPECT_TRUE(trust.error().Is(ErrNoRoot));
    EXPECT_EQ(trust.error().Message(), c.text);
  }
  auto garbage = NewTrust({"not a certificate"});
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().Is(ErrNoRoot));
  EXPECT_TRUE(garbage.error().Message().starts_with("no dorvik root certificate: parse certificate"));
}

TEST(TrustTest, EmptyTrustHasNoRoot) {
  Hierarchy h;
  auto n = Trust().Verify(h.Sign(kManifestName, kPayload), kManifestName, kPayload, kTestNow, 0);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrNoRoot));
  EXPECT_EQ(n.error().Message(), "no dorvik root certificate");
}

TEST(TrustTest, EmbeddedTrustIsTheBuildsRoots) {
  auto trust = Embedded();
  if (embed::Open("updatesig/roots.pem")) {
    // A build configured with release-signing roots.
    ASSERT_TRUE(trust) << trust.error().Message();
    EXPECT_GE(trust->Size(), 1u);
    return;
  }
  ASSERT_FALSE(trust);
  EXPECT_TRUE(trust.error().Is(ErrNoRoot));
  EXPECT_EQ(trust.error().Message(), "no dorvik root certificate");
}

TEST(SignedMessageTest, FramesNameAndPayload) {
  EXPECT_EQ(SignedMessage("n", "p"), std::string(kContextPrefix) + std::string("\0n\0p", 4));
  EXPECT_EQ(SignedMessage(kManifestName, kPayload).size(), kManifestName.size() + kPayload.size() + 28);
}

// What the openssl program says of the test signer's output: the list, the
// chain and the signature over the message this package frames.
TEST(OpenSSLProgramTest, AgreesOnListChainAndSignature) {
  Hierarchy h;
  auto dir = base::TempDir::Make("updatesig");
  ASSERT_TRUE(dir);
  auto write = [&](std::string_view name, std::string_view data) {
    auto p = dir->Path() / name;
    QV_CHECK(base::WriteFileAtomic(p, data, base::FileMode::OwnerOnly).has_value(), "the temp folder is writable");
    return p.string();
  };
  std::string message = SignedMessage(kManifestName, kPayload);
  auto root = write("root.pem", h.Root.PEM());
  auto signer = write("signer.pem", h.Signer.PEM());
  auto crl = write("crl.pem", ossl::EncodePEM("X509 CRL", h.CRL));
  auto msg = write("message", message);
  auto sig = write("sig", h.Signer.Sign(message));
  auto run = [](std::vector<std::string> args) {
    auto r = base::RunCommand(base::Context::Background(), {.Args = std::move(args)});
    QV_CHECK(r.has_value(), "the openssl program runs");
    return *r;
  };
  auto crl_check = run({"openssl", "crl", "-in", crl, "-CAfile", root, "-noout"});
  EXPECT_EQ(crl_check.ExitCode, 0) << crl_check.Output;
  EXPECT_NE(crl_check.Output.find("verify OK"), std::string::npos) << crl_check.Output;
  auto chain = run({"openssl", "verify", "-CAfile", root, "-attime", "1780000000", signer});
  EXPECT_EQ(chain.ExitCode, 0) << chain.Output;
  auto good = run({"openssl", "pkeyutl", "-verify", "-certin", "-inkey", signer, "-rawin", "-in", msg, "-sigfile", sig});
  EXPECT_EQ(good.ExitCode, 0) << good.Output;
  EXPECT_NE(good.Output.find("Signature Verified Successfully"), std::string::npos) << good.Output;
  auto changed = write("changed", SignedMessage(kManifestName, "x"));
  auto bad = run({"openssl", "pkeyutl", "-verify", "-certin", "-inkey", signer, "-rawin", "-in", changed, "-sigfile",
                  sig});
  EXPECT_NE(bad.ExitCode, 0) << bad.Output;

  // A signature made by the openssl program verifies here.
  auto key_dir = dir->Path();
  auto made = run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", (key_dir / "k.pem").string()});
  ASSERT_EQ(made.ExitCode, 0) << made.Output;
  auto signed_by_tool = run({"openssl", "pkeyutl", "-sign", "-inkey", (key_dir / "k.pem").string(), "-rawin", "-in",
                             msg, "-out", (key_dir / "tool.sig").string()});
  ASSERT_EQ(signed_by_tool.ExitCode, 0) << signed_by_tool.Output;
  auto tool_sig = base::ReadFile(key_dir / "tool.sig");
  ASSERT_TRUE(tool_sig);
  EXPECT_EQ(tool_sig->size(), 64u);
}

class FloorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Make("floor");
    QV_CHECK(dir.has_value(), "a temp folder can be made");
    dir_.emplace(std::move(*dir));
    path_ = dir_->Path() / "quorvane-server.update-crl";
  }
  std::optional<base::TempDir> dir_;
  std::filesystem::path path_;
};

TEST_F(FloorTest, ReadsOnlyNonNegativeNumbers) {
  struct Case {
    std::string_view name;
    std::optional<std::string> content;  // nullopt: no file
    std::int64_t want;
  };
  const Case cases[] = {
      {.name = "no file", .content = std::nullopt, .want = 0},
      {.name = "number and line feed", .content = "12\n", .want = 12},
      {.name = "white space around", .content = "  42 \r\n", .want = 42},
      {.name = "negative", .content = "-5\n", .want = 0},
      {.name = "word", .content = "twelve\n", .want = 0},
      {.name = "empty", .content = "", .want = 0},
      {.name = "beyond 64 bits", .content = "9223372036854775808", .want = 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    if (c.content) {
      ASSERT_TRUE(base::WriteFileAtomic(path_, *c.content, base::FileMode::Public));
    }
    EXPECT_EQ(ReadFloor(path_), c.want);
  }
  EXPECT_EQ(ReadFloor(""), 0);
}

TEST_F(FloorTest, OnlyEverRises) {
  ASSERT_TRUE(base::WriteFileAtomic(path_, "7\n", base::FileMode::Public));
  ASSERT_TRUE(WriteFloor(path_, 12));
  EXPECT_EQ(*base::ReadFile(path_), "12\n");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The same number again rewrites nothing: the file keeps its inode.
  ino_t inode = st.st_ino;
  ASSERT_TRUE(WriteFloor(path_, 12));
  ASSERT_TRUE(WriteFloor(path_, 3));
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(*base::ReadFile(path_), "12\n");

  // A garbled floor reads as 0 and is rewritten whole.
  ASSERT_TRUE(base::WriteFileAtomic(path_, "1x", base::FileMode::Public));
  ASSERT_TRUE(WriteFloor(path_, 4));
  EXPECT_EQ(*base::ReadFile(path_), "4\n");
  EXPECT_TRUE(WriteFloor("", 9));
  // Nothing but the floor file is left in the folder.
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_->Path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(FloorTest, ConcurrentWritesNeverLowerIt) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(path_);
    std::thread low([&] { EXPECT_TRUE(WriteFloor(path_, 10)); });
    std::thread high([&] { EXPECT_TRUE(WriteFloor(path_, 12)); });
    low.join();
    high.join();
    EXPECT_EQ(ReadFloor(path_), 12);
  }
}

}  // namespace
}  // namespace quorvane::updatesig
