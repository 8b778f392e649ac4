#include "certimport/parse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/file.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "i18n/message.h"
#include "localca/certs.h"
#include "peers/peer.h"

namespace quorvane::certimport {
namespace {

// Certificates, keys and containers made by openssl and keytool once for
// the whole suite, read into memory by file name. CTest runs every test in
// a process of its own, and the slow ones (two million PBKDF2 rounds, a JVM
// for keytool) would be made again in each: they are kept beside the test
// program for all its processes, made anew when the program is rebuilt.
class Fixtures {
 public:
  static Fixtures& Get() {
    static Fixtures* f = new Fixtures();
    return *f;
  }
  const std::string& operator[](const std::string& name) const {
    auto it = files_.find(name);
    QV_CHECK(it != files_.end(), "tests name only fixtures the constructor made");
    return it->second;
  }
  bool HaveKeytool() const { return have_keytool_; }
  std::string problem;

 private:
  Fixtures() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    dir_ = exe.parent_path() / "certimport-fixtures";
    const std::string build = std::to_string(std::filesystem::last_write_time(exe, ec).time_since_epoch().count());
    std::filesystem::create_directories(dir_, ec);
    // One process makes them; the others wait for it and then read them.
    int lock = ::open((dir_.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    QV_CHECK(lock >= 0 && ::flock(lock, LOCK_EX) == 0, "the build folder is writable");
    const std::filesystem::path marker = dir_ / ".made";
    auto made = base::ReadFile(marker);
    bool ready = made && made->starts_with(build + "\n");
    if (!ready) {
      for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) std::filesystem::remove_all(entry, ec);
      ready = Make() && base::WriteFileAtomic(marker, build + "\n" + (have_keytool_ ? "keytool\n" : ""),
                                              base::FileMode::OwnerOnly);
    } else {
      have_keytool_ = made->find("\nkeytool\n") != std::string::npos;
    }
    ::close(lock);  // releases the lock
    if (!ready) return;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path() == marker) continue;
      files_[entry.path().filename().string()] = base::ReadFile(entry.path()).value();
    }
  }

  std::string P(const std::string& name) const { return (dir_ / name).string(); }

  bool Run(const std::vector<std::string>& args) {
    auto out = peers::RunTool(args, dir_);
    if (!out) problem = out.error().Message();
    return out.has_value();
  }

  bool Write(const std::string& name, std::string_view content) {
    return base::WriteFileAtomic(dir_ / name, content, base::FileMode::OwnerOnly).has_value();
  }

  bool Signed(const std::string& name, const std::string& subj, const std::string& key_opt, const std::string& ca,
              const std::string& section, const std::string& days = "30") {
    std::vector<std::string> req = {"openssl", "req", "-new", "-nodes", "-keyout", P(name + ".key"), "-out",
                                    P(name + ".csr"), "-subj", subj};
    for (auto opt : base::Split(key_opt, " ")) req.emplace_back(opt);
    return Run(req) && Run({"openssl", "x509", "-req", "-in", P(name + ".csr"), "-CA", P(ca + ".pem"), "-CAkey",
                            P(ca + ".key"), "-CAcreateserial", "-days", days, "-extfile", P("ext.cnf"),
                            "-extensions", section, "-out", P(name + ".pem")});
  }

  bool Make() {
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
    bool ok = Write("ext.cnf",
                    "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                    "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
                    "[leaf]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "subjectAltName=DNS:www.example.test,DNS:example.test,DNS:WWW.Example.TEST,IP:192.0.2.1,IP:2001:db8::1\n"
                    "[nocn]\nsubjectAltName=DNS:www.nocn.test,DNS:nocn.test,DNS:NOCN.test\n"
                    "[other]\nsubjectAltName=DNS:other.example.test\n") &&
              Run({"openssl", "req", "-x509", "-new", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384",
                   "-keyout", P("root.key"), "-out", P("root.pem"), "-subj", "/O=Fixture/CN=Fixture Root", "-days",
                   "3650", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                   "keyUsage=critical,keyCertSign,cRLSign"}) &&
              Signed("inter", "/O=Fixture/CN=Fixture Intermediate", ec, "root", "ca", "1825") &&
              Signed("leaf", "/CN=www.example.test", ec, "inter", "leaf") &&
              Signed("rsaleaf", "/CN=rsa.example.test", "-newkey rsa:2048", "inter", "leaf") &&
              Signed("nocn", "/O=No Common Name", ec, "inter", "nocn") &&
              Signed("other", "/CN=other.example.test", ec, "root", "other") &&
              Signed("edleaf", "/CN=ed.example.test", "-newkey ed25519", "inter", "other") &&
              Signed("shortleaf", "/CN=short.example.test", ec, "inter", "other", "1");
    ok = ok && Run({"openssl", "x509", "-in", P("leaf.pem"), "-outform", "DER", "-out", P("leaf.der")}) &&
         Run({"openssl", "x509", "-in", P("inter.pem"), "-outform", "DER", "-out", P("inter.der")}) &&
         Run({"openssl", "x509", "-in", P("leaf.pem"), "-trustout", "-addtrust", "serverAuth", "-out",
              P("leaf.trusted.pem")}) &&
         Run({"openssl", "ec", "-in", P("leaf.key"), "-out", P("leaf.sec1.key")}) &&
         Run({"openssl", "ec", "-in", P("leaf.key"), "-aes256", "-passout", "pass:keypass", "-out",
              P("leaf.dek.key")}) &&
         Run({"openssl", "rsa", "-in", P("rsaleaf.key"), "-traditional", "-des3", "-passout", "pass:keypass", "-out",
              P("rsaleaf.dek.key")}) &&
         Run({"openssl", "rsa", "-in", P("rsaleaf.key"), "-traditional", "-out", P("rsaleaf.pkcs1.key")}) &&
         Run({"openssl", "pkcs8", "-topk8", "-in", P("leaf.key"), "-v2", "aes256", "-passout", "pass:keypass",
              "-out", P("leaf.p8enc.key")}) &&
         Run({"openssl", "genpkey", "-algorithm", "X25519", "-out", P("x25519.key")});
    std::string chain = P("chain.pem");
    ok = ok && Write("chain.pem", Read("inter.pem") + Read("root.pem")) &&
         Run({"openssl", "pkcs12", "-export", "-inkey", P("leaf.key"), "-in", P("leaf.pem"), "-certfile", chain,
              "-passout", "pass:pfxpass", "-out", P("modern.pfx")}) &&
         Run({"openssl", "pkcs12", "-export", "-legacy", "-inkey", P("leaf.key"), "-in", P("leaf.pem"), "-certfile",
              chain, "-passout", "pass:pfxpass", "-out", P("legacy.pfx")}) &&
         Run({"openssl", "pkcs12", "-export", "-inkey", P("leaf.key"), "-in", P("leaf.pem"), "-certfile", chain,
              "-passout", "pass:", "-out", P("nopass.pfx")}) &&
         Run({"openssl", "pkcs12", "-export", "-nomac", "-inkey", P("leaf.key"), "-in", P("leaf.pem"), "-passout",
              "pass:pfxpass", "-out", P("nomac.pfx")}) &&
         Run({"openssl", "pkcs12", "-export", "-nokeys", "-in", chain, "-passout", "pass:pfxpass", "-out",
              P("cas.pfx")}) &&
         // Two million rounds each for the MAC and the encryptions, and without a MAC.
         Run({"openssl", "pkcs12", "-export", "-inkey", P("leaf.key"), "-in", P("leaf.pem"), "-iter", "2000000",
              "-passout", "pass:pfxpass", "-out", P("rounds.pfx")}) &&
         Run({"openssl", "pkcs12", "-export", "-nomac", "-inkey", P("leaf.key"), "-in", P("leaf.pem"), "-iter",
              "2000000", "-passout", "pass:pfxpass", "-out", P("rounds-nomac.pfx")}) &&
         // A CA that bears the intermediate's name but has another key.
         Run({"openssl", "req", "-x509", "-new", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
              "-keyout", P("decoy.key"), "-out", P("decoy.pem"), "-subj", "/O=Fixture/CN=Fixture Intermediate",
              "-days", "30", "-addext", "basicConstraints=critical,CA:TRUE"});
    if (!ok) return false;
    have_keytool_ = peers::HaveProgram("keytool");
    if (have_keytool_) {
      for (const auto& [file, extra] : std::vector<std::pair<std::string, std::string>>{
               {"keytool.p12", ""}, {"keytool-legacy.p12", "-J-Dkeystore.pkcs12.legacy"}}) {
        std::vector<std::string> args = {"keytool"};
        if (!extra.empty()) args.push_back(extra);
        args.insert(args.end(), {"-genkeypair", "-alias", "kt", "-keyalg", "EC", "-groupname", "secp256r1",
                                 "-dname", "CN=kt.example.test", "-validity", "30", "-storetype", "PKCS12",
                                 "-keystore", P(file), "-storepass", "ktpass", "-keypass", "ktpass"});
        if (!Run(args)) return false;
      }
    }
    return true;
  }

  std::string Read(const std::string& name) const { return base::ReadFile(dir_ / name).value_or(""); }

  std::filesystem::path dir_;
  std::map<std::string, std::string> files_;
  bool have_keytool_ = false;
};

std::vector<std::string> CommonNames(std::string_view pem) {
  std::vector<std::string> out;
  for (const auto& block : ossl::DecodePEMBlocks(pem)) {
    auto cert = ossl::ParseCertDER(block.Bytes.View()).value();
    X509_NAME* name = X509_get_subject_name(cert.get());
    char buf[256] = {};
    X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf);
    out.emplace_back(buf);
  }
  return out;
}

std::string Corrupt(std::string pem, std::size_t at) {
  pem[at] = '!';
  return pem;
}

class ImportTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!peers::HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(F().problem.empty()) << F().problem;
  }
  static Fixtures& F() { return Fixtures::Get(); }

  quorvane::Result<Result> Run(const std::vector<std::string>& files, std::string_view password) {
    std::vector<std::string_view> views(files.begin(), files.end());
    return Parse(clock_, views, base::Secret(password));
  }

  base::FakeClock clock_{base::ParseRFC3339("2026-03-01T00:00:00Z").value()};
};

struct Want {
  std::string CommonName;
  std::vector<std::string> Chain;  // common names in ChainPEM order
  std::string KeyType;             // "" for no key
  std::vector<std::string> SANs;
  bool IsCA = false;
  std::string Issuer;
};

TEST_F(ImportTest, ParsesEveryMixOfFiles) {
  const std::string& leaf = F()["leaf.pem"];
  const std::string& inter = F()["inter.pem"];
  const std::string& root = F()["root.pem"];
  const std::string& key = F()["leaf.key"];
  const std::vector<std::string> full_chain = {"Fixture Intermediate", "Fixture Root"};
  const Want leaf_with_chain{.CommonName = "www.example.test", .Chain = full_chain, .KeyType = "ec256",
                             .SANs = {"example.test", "192.0.2.1", "2001:db8::1"},
                             .Issuer = "Fixture Intermediate"};
  Want leaf_no_key = leaf_with_chain;
  leaf_no_key.KeyType = "";

  const struct {
    std::string name;
    std::vector<std::string> files;
    std::string password;
    Want want;
  } kCases[] = {
      {.name = "one PEM: key, root, leaf, intermediate", .files = {key + root + leaf + inter}, .want = leaf_with_chain},
      {.name = "leaf then key in two files", .files = {leaf + inter + root, key}, .want = leaf_with_chain},
      {.name = "key then leaf in two files", .files = {key, root, inter, leaf}, .want = leaf_with_chain},
      {.name = "text around the blocks", .files = {"subject=...\n" + leaf + "\nnotes\n" + inter + root + "\n" + key},
       .want = leaf_with_chain},
      {.name = "CRLF line ends", .files = {[&] {
         std::string s;
         for (char c : leaf + inter + root + key) {
           if (c == '\n') s += '\r';
           s += c;
         }
         return s;
       }()},
       .want = leaf_with_chain},
      {.name = "SEC 1 key", .files = {F()["leaf.sec1.key"], leaf, inter, root}, .want = leaf_with_chain},
      {.name = "DEK-Info EC key", .files = {F()["leaf.dek.key"], leaf, inter, root}, .password = "keypass",
       .want = leaf_with_chain},
      {.name = "DEK-Info PKCS#1 RSA key", .files = {F()["rsaleaf.dek.key"], F()["rsaleaf.pem"], inter, root},
       .password = "keypass",
       .want = {.CommonName = "rsa.example.test", .Chain = full_chain, .KeyType = "rsa2048",
                .SANs = {"www.example.test", "example.test", "192.0.2.1", "2001:db8::1"},
                .Issuer = "Fixture Intermediate"}},
      {.name = "plain PKCS#1 RSA key", .files = {F()["rsaleaf.pkcs1.key"], F()["rsaleaf.pem"]},
       .want = {.CommonName = "rsa.example.test", .KeyType = "rsa2048",
                .SANs = {"www.example.test", "example.test", "192.0.2.1", "2001:db8::1"},
                .Issuer = "Fixture Intermediate"}},
      {.name = "DER leaf and intermediate with PEM key and root", .files = {F()["leaf.der"], F()["inter.der"], key, root},
       .want = leaf_with_chain},
      {.name = "trusted certificate block", .files = {F()["leaf.trusted.pem"], inter, root}, .want = leaf_no_key},
      {.name = "modern PKCS#12", .files = {F()["modern.pfx"]}, .password = "pfxpass", .want = leaf_with_chain},
      {.name = "legacy PKCS#12 (RC2, 3DES)", .files = {F()["legacy.pfx"]}, .password = "pfxpass",
       .want = leaf_with_chain},
      {.name = "PKCS#12 without password", .files = {F()["nopass.pfx"]}, .want = leaf_with_chain},
      {.name = "PKCS#12 without MAC", .files = {F()["nomac.pfx"], inter, root}, .password = "pfxpass",
       .want = leaf_with_chain},
      {.name = "PKCS#12 of CA certificates with a PEM leaf", .files = {F()["cas.pfx"], leaf, key},
       .password = "pfxpass", .want = leaf_with_chain},
      {.name = "same key in PEM and PKCS#12", .files = {key, F()["modern.pfx"]}, .password = "pfxpass",
       .want = leaf_with_chain},
      {.name = "same certificate twice", .files = {leaf + inter, inter + root + leaf, key}, .want = leaf_with_chain},
      {.name = "no key: intermediate before leaf", .files = {inter, leaf}, .want = {
         .CommonName = "www.example.test", .Chain = {"Fixture Intermediate"},
         .SANs = {"example.test", "192.0.2.1", "2001:db8::1"}, .Issuer = "Fixture Intermediate"}},
      {.name = "no key: root, intermediate, leaf", .files = {root + inter + leaf}, .want = leaf_no_key},
      {.name = "lone self-signed CA", .files = {root},
       .want = {.CommonName = "Fixture Root", .IsCA = true, .Issuer = "Fixture Root"}},
      {.name = "unrelated certificate goes after the chain", .files = {F()["other.pem"], leaf, key, inter, root},
       .want = {.CommonName = "www.example.test", .Chain = {"Fixture Intermediate", "Fixture Root", "other.example.test"},
                .KeyType = "ec256", .SANs = {"example.test", "192.0.2.1", "2001:db8::1"},
                .Issuer = "Fixture Intermediate"}},
      {.name = "no common name", .files = {F()["nocn.pem"], F()["nocn.key"]},
       .want = {.CommonName = "www.nocn.test", .KeyType = "ec256", .SANs = {"nocn.test"},
                .Issuer = "Fixture Intermediate"}},
      {.name = "Ed25519 key", .files = {F()["edleaf.pem"], F()["edleaf.key"]},
       .want = {.CommonName = "ed.example.test", .KeyType = "ed25519", .SANs = {"other.example.test"},
                .Issuer = "Fixture Intermediate"}},
      {.name = "white space only file is skipped", .files = {std::string(2 << 20, ' '), leaf, key},
       .want = {.CommonName = "www.example.test", .KeyType = "ec256",
                .SANs = {"example.test", "192.0.2.1", "2001:db8::1"}, .Issuer = "Fixture Intermediate"}},
      {.name = "file of exactly 1 MiB", .files = {leaf + std::string(kMaxFileBytes - leaf.size(), '\n'), key},
       .want = {.CommonName = "www.example.test", .KeyType = "ec256",
                .SANs = {"example.test", "192.0.2.1", "2001:db8::1"}, .Issuer = "Fixture Intermediate"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Run(c.files, c.password);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->CommonName, c.want.CommonName);
    EXPECT_EQ(CommonNames(got->ChainPEM), c.want.Chain);
    EXPECT_EQ(got->KeyType, c.want.KeyType);
    EXPECT_EQ(got->HasKey(), !c.want.KeyType.empty());
    EXPECT_EQ(got->SANs, c.want.SANs);
    EXPECT_EQ(got->IsCA, c.want.IsCA);
    EXPECT_EQ(got->Issuer, c.want.Issuer);
    EXPECT_EQ(got->CertPEM, localca::CertPEM(*got->Leaf));
    EXPECT_EQ(ossl::DecodePEMBlocks(got->CertPEM).size(), 1u);
    EXPECT_EQ(got->NotAfter, ossl::NotAfter(*got->Leaf));
    if (got->HasKey()) {
      EXPECT_TRUE(got->KeyPEM.View().starts_with("-----BEGIN PRIVATE KEY-----\n"));
      EXPECT_EQ(ossl::DecodePEMBlocks(got->KeyPEM.View()).size(), 1u);
    }
  }
}

TEST_F(ImportTest, ParsesKeytoolKeystores) {
  if (!F().HaveKeytool()) GTEST_SKIP() << "keytool is not installed";
  for (std::string file : {"keytool.p12", "keytool-legacy.p12"}) {
    SCOPED_TRACE(file);
    auto got = Run({F()[file]}, "ktpass");
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->CommonName, "kt.example.test");
    EXPECT_EQ(got->KeyType, "ec256");
    EXPECT_TRUE(got->ChainPEM.empty());
    auto wrong = Run({F()[file]}, "nope");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(i18n::AsLocalized(wrong.error())->Key, "err.import.pfx_password_wrong");
  }
}

TEST_F(ImportTest, RefusesBadInputWithItsOwnError) {
  const std::string& leaf = F()["leaf.pem"];
  const std::string& key = F()["leaf.key"];
  const std::string leaf_der(ossl::FirstPEMBlock(leaf)->Bytes.View());
  const struct {
    std::string name;
    std::vector<std::string> files;
    std::string password;
    std::string key;
    std::vector<std::string> args;
    bool has_cause = false;
  } kCases[] = {
      {.name = "nothing", .files = {}, .key = "err.import.no_cert"},
      {.name = "only white space", .files = {" \n\t"}, .key = "err.import.no_cert"},
      {.name = "key only", .files = {key}, .key = "err.import.no_cert"},
      {.name = "unknown PEM blocks only", .files = {"-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n"},
       .key = "err.import.no_cert"},
      {.name = "one byte over 1 MiB", .files = {leaf + std::string(kMaxFileBytes + 1 - leaf.size(), '\n')},
       .key = "err.import.too_large"},
      {.name = "oversized binary", .files = {std::string(kMaxFileBytes + 1, 'x')}, .key = "err.import.too_large"},
      {.name = "corrupted Base64", .files = {Corrupt(leaf, 100)}, .key = "err.import.cert_unreadable", .has_cause = true},
      {.name = "certificate without end line", .files = {leaf.substr(0, leaf.size() - 30)},
       .key = "err.import.cert_unreadable", .has_cause = true},
      {.name = "certificate block holding no certificate",
       .files = {ossl::EncodePEM("CERTIFICATE", "not a certificate")}, .key = "err.import.cert_unreadable",
       .has_cause = true},
      {.name = "certificate with trailing bytes", .files = {ossl::EncodePEM("CERTIFICATE", leaf_der + "xx")},
       .key = "err.import.cert_unreadable", .has_cause = true},
      {.name = "corrupted key block", .files = {leaf, Corrupt(key, 60)}, .key = "err.import.key_unreadable",
       .has_cause = true},
      {.name = "key block holding no key", .files = {leaf, ossl::EncodePEM("PRIVATE KEY", "junk")},
       .key = "err.import.key_unreadable", .has_cause = true},
      {.name = "EC key in an RSA block", .files = {leaf, ossl::EncodePEM("RSA PRIVATE KEY",
                                                                          ossl::FirstPEMBlock(F()["leaf.sec1.key"])
                                                                              ->Bytes.View())},
       .key = "err.import.key_unreadable", .has_cause = true},
      {.name = "DEK-Info key without password", .files = {leaf, F()["leaf.dek.key"]}, .key = "err.import.key_password"},
      {.name = "DEK-Info key, wrong password", .files = {leaf, F()["leaf.dek.key"]}, .password = "wrong",
       .key = "err.import.key_password_wrong"},
      {.name = "DEK-Info 3DES key, wrong password", .files = {F()["rsaleaf.pem"], F()["rsaleaf.dek.key"]},
       .password = "wrong", .key = "err.import.key_password_wrong"},
      {.name = "encrypted PKCS#8", .files = {leaf, F()["leaf.p8enc.key"]}, .password = "keypass",
       .key = "err.import.pkcs8_encrypted"},
      {.name = "PKCS#12, wrong password", .files = {F()["modern.pfx"]}, .password = "wrong",
       .key = "err.import.pfx_password_wrong"},
      {.name = "PKCS#12, no password", .files = {F()["modern.pfx"]}, .key = "err.import.pfx_password"},
      {.name = "legacy PKCS#12, wrong password", .files = {F()["legacy.pfx"]}, .password = "wrong",
       .key = "err.import.pfx_password_wrong"},
      {.name = "PKCS#12 without MAC, wrong password", .files = {F()["nomac.pfx"]}, .password = "wrong",
       .key = "err.import.pfx_password_wrong"},
      {.name = "password-less PKCS#12 given a password", .files = {F()["nopass.pfx"]}, .password = "pfxpass",
       .key = "err.import.pfx_password_wrong"},
      {.name = "truncated PKCS#12", .files = {F()["modern.pfx"].substr(0, 300)}, .password = "pfxpass",
       .key = "err.import.unreadable", .has_cause = true},
      {.name = "random bytes", .files = {std::string("\x30\x82\x01\x00garbage\x00\xff", 13)},
       .key = "err.import.unreadable", .has_cause = true},
      {.name = "X25519 key", .files = {leaf, F()["x25519.key"]}, .key = "err.import.key_type"},
      {.name = "two different keys", .files = {leaf, key, F()["rsaleaf.key"]}, .key = "err.import.two_keys"},
      {.name = "key from a PKCS#12 and another PEM key", .files = {F()["rsaleaf.key"], F()["modern.pfx"]},
       .password = "pfxpass", .key = "err.import.two_keys"},
      {.name = "key fits no certificate", .files = {leaf, F()["inter.pem"], F()["rsaleaf.key"]},
       .key = "err.import.key_mismatch"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Run(c.files, c.password);
    ASSERT_FALSE(got.has_value());
    const auto* loc = i18n::AsLocalized(got.error());
    ASSERT_NE(loc, nullptr) << got.error().Message();
    EXPECT_EQ(loc->Key, c.key) << got.error().Message();
    std::vector<std::string> args;
    for (const auto& a : loc->Args) args.push_back(a.String());
    EXPECT_EQ(args, c.args);
    EXPECT_EQ(loc->HasCause, c.has_cause) << got.error().Message();
  }
}

TEST_F(ImportTest, ExpiredLeafNamesItsDate) {
  auto leaf = localca::ParseCert(F()["shortleaf.pem"]).value();
  clock_.Set(ossl::NotAfter(*leaf) + std::chrono::seconds(1));
  auto got = Run({F()["shortleaf.pem"], F()["shortleaf.key"]}, "");
  ASSERT_FALSE(got.has_value());
  const auto* loc = i18n::AsLocalized(got.error());
  ASSERT_NE(loc, nullptr);
  EXPECT_EQ(loc->Key, "err.import.expired");
  base::CivilTime day = base::ToUTC(ossl::NotAfter(*leaf));
  char want[16];
  std::snprintf(want, sizeof want, "%04d-%02d-%02d", day.Year, day.Month, day.Day);
  ASSERT_EQ(loc->Args.size(), 1u);
  EXPECT_EQ(loc->Args[0].String(), want);

  clock_.Set(ossl::NotAfter(*leaf));
  EXPECT_TRUE(Run({F()["shortleaf.pem"]}, "").has_value());
}

// RFC 5280's "no well-defined expiration", 99991231235959Z, lies beyond what
// a time point holds; such a certificate is valid, not expired in 1816.
TEST_F(ImportTest, CertificateWithoutExpiryIsValid) {
  auto leaf = localca::ParseCert(F()["leaf.pem"]).value();
  ossl::X509Ptr forever(X509_dup(leaf.get()));
  ASSERT_EQ(ASN1_TIME_set_string(X509_getm_notAfter(forever.get()), "99991231235959Z"), 1);
  ossl::BIOPtr bio(BIO_new_mem_buf(F()["inter.key"].data(), static_cast<int>(F()["inter.key"].size())));
  ossl::PKeyPtr inter_key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_NE(inter_key, nullptr);
  ASSERT_GT(X509_sign(forever.get(), inter_key.get(), EVP_sha256()), 0);
  auto got = Run({localca::CertPEM(*forever), F()["leaf.key"], F()["inter.pem"]}, "");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->NotAfter, base::Time::max());
  EXPECT_EQ(CommonNames(got->ChainPEM), std::vector<std::string>{"Fixture Intermediate"});
}

TEST_F(ImportTest, HostileSizesAreRefusedBeforeTheWork) {
  std::string bundle;
  for (std::size_t i = 0; i <= kMaxCertsPerFile; i++) bundle += F()["inter.pem"];
  const struct {
    std::string_view name;
    std::vector<std::string> files;
    std::string_view key;
  } kCases[] = {
      {.name = "more certificates than a file may hold", .files = {F()["leaf.pem"], bundle},
       .key = "err.import.too_large"},
      {.name = "PKCS#12 MAC of two million rounds", .files = {F()["rounds.pfx"]}, .key = "err.import.unreadable"},
      {.name = "PKCS#12 encryption of two million rounds", .files = {F()["rounds-nomac.pfx"]},
       .key = "err.import.unreadable"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Run(c.files, "pfxpass");
    ASSERT_FALSE(got.has_value());
    const auto* loc = i18n::AsLocalized(got.error());
    ASSERT_NE(loc, nullptr) << got.error().Message();
    EXPECT_EQ(loc->Key, c.key) << got.error().Message();
  }
  // As many as a file may hold are fine.
  std::string most;
  for (std::size_t i = 0; i < kMaxCertsPerFile; i++) most += F()["inter.pem"];
  EXPECT_TRUE(Run({F()["leaf.pem"], most}, "").has_value());
}

TEST_F(ImportTest, DamagedFilesGiveLocalisedErrorsNeverACrash) {
  const std::vector<std::pair<std::string, std::string>> kSeeds = {
      {"modern PKCS#12", F()["modern.pfx"]},        {"legacy PKCS#12", F()["legacy.pfx"]},
      {"DER certificate", F()["leaf.der"]},         {"PEM chain and key", F()["leaf.pem"] + F()["leaf.key"]},
      {"DEK-Info key", F()["leaf.dek.key"]},        {"PKCS#1 key", F()["rsaleaf.pkcs1.key"]},
  };
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (const auto& [name, seed] : kSeeds) {
    SCOPED_TRACE(name);
    for (int round = 0; round < 60; round++) {
      std::string damaged = seed;
      int flips = 1 + static_cast<int>(next() % 4);
      for (int i = 0; i < flips; i++) damaged[next() % damaged.size()] = static_cast<char>(next() & 0xff);
      if (round % 10 == 0) damaged.resize(next() % damaged.size());
      auto got = Run({damaged, F()["leaf.pem"]}, round % 2 ? "pfxpass" : "keypass");
      if (!got.has_value()) {
        EXPECT_NE(i18n::AsLocalized(got.error()), nullptr) << got.error().Message();
      }
    }
  }
}

class ImportManyTest : public ImportTest {
 protected:
  quorvane::Result<Many> RunMany(const std::vector<std::string>& files, std::string_view password) {
    std::vector<std::string_view> views(files.begin(), files.end());
    return ParseMany(clock_, views, base::Secret(password));
  }
};

TEST_F(ImportManyTest, EachLeafGetsItsOwnKeyAndCACertificatesOnlyServeAsChain) {
  auto got = RunMany({F()["root.pem"], F()["rsaleaf.key"], F()["leaf.pem"] + F()["inter.pem"], F()["rsaleaf.pem"],
                      F()["other.pem"], F()["leaf.key"]},
                     "");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->Results.size(), 3u);
  EXPECT_TRUE(got->Expired.empty());
  const struct {
    std::string name, common_name, key_type;
    std::vector<std::string> chain;
  } kWant[] = {
      {.name = "EC leaf", .common_name = "www.example.test", .key_type = "ec256",
       .chain = {"Fixture Intermediate", "Fixture Root"}},
      {.name = "RSA leaf", .common_name = "rsa.example.test", .key_type = "rsa2048",
       .chain = {"Fixture Intermediate", "Fixture Root"}},
      {.name = "leaf without key", .common_name = "other.example.test", .key_type = "", .chain = {"Fixture Root"}},
  };
  for (std::size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(kWant[i].name);
    EXPECT_EQ(got->Results[i].CommonName, kWant[i].common_name);
    EXPECT_EQ(got->Results[i].KeyType, kWant[i].key_type);
    EXPECT_EQ(CommonNames(got->Results[i].ChainPEM), kWant[i].chain);
  }
}

TEST_F(ImportManyTest, ChainsSkipACAThatOnlyBearsTheIssuersName) {
  auto got = RunMany({F()["decoy.pem"], F()["decoy.pem"] + F()["leaf.pem"], F()["rsaleaf.pem"], F()["inter.pem"],
                      F()["root.pem"]},
                     "");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->Results.size(), 2u);
  for (const auto& r : got->Results) {
    SCOPED_TRACE(r.CommonName);
    EXPECT_EQ(CommonNames(r.ChainPEM), (std::vector<std::string>{"Fixture Intermediate", "Fixture Root"}));
    EXPECT_EQ(r.ChainPEM.find(F()["decoy.pem"]), std::string::npos);
  }
}

TEST_F(ImportManyTest, ExpiredAndCAOnlyUploads) {
  auto only_cas = RunMany({F()["root.pem"], F()["inter.pem"]}, "");
  ASSERT_FALSE(only_cas.has_value());
  EXPECT_EQ(i18n::AsLocalized(only_cas.error())->Key, "err.import.no_leaf");

  auto leaf = localca::ParseCert(F()["shortleaf.pem"]).value();
  clock_.Set(ossl::NotAfter(*leaf) + std::chrono::hours(1));
  auto expired = RunMany({F()["root.pem"], F()["shortleaf.pem"], F()["inter.pem"]}, "");
  ASSERT_TRUE(expired.has_value()) << expired.error().Message();
  EXPECT_TRUE(expired->Results.empty());
  EXPECT_EQ(expired->Expired, std::vector<std::string>{"short.example.test"});

  auto bad = RunMany({F()["root.pem"], F()["modern.pfx"]}, "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(i18n::AsLocalized(bad.error())->Key, "err.import.pfx_password");
}

TEST_F(ImportManyTest, AKeyThatFitsNoCertificateIsRefused) {
  auto stray = RunMany({F()["leaf.pem"], F()["rsaleaf.key"]}, "");
  ASSERT_FALSE(stray.has_value());
  EXPECT_EQ(i18n::AsLocalized(stray.error())->Key, "err.import.key_mismatch");
  // The key of an expired leaf fits that leaf: the upload only names it.
  auto leaf = localca::ParseCert(F()["shortleaf.pem"]).value();
  clock_.Set(ossl::NotAfter(*leaf) + std::chrono::hours(1));
  auto fits = RunMany({F()["shortleaf.pem"], F()["shortleaf.key"], F()["leaf.pem"]}, "");
  ASSERT_TRUE(fits.has_value()) << fits.error().Message();
  EXPECT_EQ(fits->Results.size(), 1u);
  EXPECT_EQ(fits->Expired, std::vector<std::string>{"short.example.test"});
}

}  // namespace
}  // namespace quorvane::certimport
