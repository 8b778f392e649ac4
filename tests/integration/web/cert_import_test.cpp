// Certificate import and replacement over a loopback listener, sent by curl
// as multipart forms of files that openssl makes at test time; and the
// resolver settings against bind9 as a loopback resolver.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "config/writer.h"
#include "curl_client.h"
#include "httpd/server.h"
#include "peers/bind9.h"
#include "peers/peer.h"
#include "peers/silent_dns.h"
#include "resolvers/resolvers.h"
#include "scheduler/renewer.h"
#include "store/history_repo.h"
#include "web/records_testing.h"

namespace quorvane::web {
namespace {

using testing::RecordsServer;
using testing::RecordsServerOptions;
using testing::TestSession;

constexpr std::string_view kSentinel = "Sentinel-Pw-4711";

struct Answer {
  int Status = 0;
  std::string Head, Body;
  std::string Get(std::string_view name) const {
    for (auto line : base::Split(Head, "\r\n")) {
      auto colon = line.find(':');
      if (colon != std::string_view::npos && base::EqualFoldASCII(line.substr(0, colon), name)) {
        return std::string(base::TrimSpace(line.substr(colon + 1)));
      }
    }
    return "";
  }
};

Answer CurlAnswer(std::vector<std::string> args) {
  args.insert(args.begin(), "-i");
  auto r = Curl(std::move(args));
  Answer a;
  while (r.Output.starts_with("HTTP/1.1 1")) r.Output.erase(0, r.Output.find("\r\n\r\n") + 4);
  auto end = r.Output.find("\r\n\r\n");
  a.Head = r.Output.substr(0, end);
  if (end != std::string::npos) a.Body = r.Output.substr(end + 4);
  if (a.Head.size() > 12 && a.Head.starts_with("HTTP/")) a.Status = std::atoi(a.Head.substr(9, 3).c_str());
  return a;
}

// The files of the import tests, made by openssl once per test program.
class Fixtures {
 public:
  static Fixtures& Get() {
    static Fixtures f;
    return f;
  }
  bool ok = false;
  std::string Path(const std::string& name) const { return (dir_.Path() / name).string(); }
  std::string Read(const std::string& name) const { return base::ReadFile(Path(name)).value_or(""); }
  void Write(const std::string& name, std::string_view content) const {
    std::ofstream(Path(name), std::ios::binary) << content;
  }

 private:
  Fixtures() { ok = Make(); }
  bool Run(std::vector<std::string> args) {
    auto out = peers::RunTool(args, dir_.Path());
    if (!out) ADD_FAILURE() << base::Join(args, " ") << ": " << out.error().Message();
    return out.has_value();
  }
  bool Make() {
    const std::string pw = "pass:" + std::string(kSentinel);
    Write("san.cnf", "subjectAltName=DNS:shop.example.test,DNS:www.shop.example.test\n");
    Write("ca.cnf",
          "[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
          "default_md = sha256\npolicy = p\n[p]\ncommonName = supplied\n");
    Write("index.txt", "");
    Write("serial", "01\n");
    bool good =
        Run({"openssl", "req", "-x509", "-new", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-keyout", Path("ca.key"), "-out", Path("ca.pem"), "-subj", "/CN=Import Test CA", "-days", "30",
             "-addext", "basicConstraints=critical,CA:TRUE"}) &&
        Run({"openssl", "req", "-new", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-keyout",
             Path("leaf.key"), "-out", Path("leaf.csr"), "-subj", "/CN=shop.example.test"}) &&
        Run({"openssl", "x509", "-req", "-in", Path("leaf.csr"), "-CA", Path("ca.pem"), "-CAkey", Path("ca.key"),
             "-CAcreateserial", "-days", "20", "-extfile", Path("san.cnf"), "-out", Path("leaf.pem")}) &&
        Run({"openssl", "req", "-new", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-keyout",
             Path("other.key"), "-out", Path("other.csr"), "-subj", "/CN=other.example.test"}) &&
        Run({"openssl", "x509", "-in", Path("leaf.pem"), "-outform", "DER", "-out", Path("leaf.der")}) &&
        Run({"openssl", "pkcs12", "-export", "-in", Path("leaf.pem"), "-inkey", Path("leaf.key"), "-certfile",
             Path("ca.pem"), "-passout", pw, "-out", Path("modern.pfx")}) &&
        Run({"openssl", "pkcs12", "-export", "-legacy", "-in", Path("leaf.pem"), "-inkey", Path("leaf.key"),
             "-passout", pw, "-out", Path("legacy.pfx")}) &&
        Run({"openssl", "pkcs12", "-export", "-in", Path("leaf.pem"), "-inkey", Path("leaf.key"), "-passout",
             "pass:", "-out", Path("nopass.pfx")}) &&
        Run({"openssl", "pkcs12", "-export", "-in", Path("leaf.pem"), "-inkey", Path("leaf.key"), "-iter",
             "2000000", "-nomac", "-passout", pw, "-out", Path("rounds.pfx")}) &&
        Run({"openssl", "pkey", "-in", Path("leaf.key"), "-traditional", "-aes256", "-passout", pw, "-out",
             Path("leaf.enc.key")}) &&
        Run({"openssl", "pkcs8", "-topk8", "-in", Path("leaf.key"), "-v2", "aes256", "-passout", pw, "-out",
             Path("leaf.p8enc.key")}) &&
        Run({"openssl", "genpkey", "-algorithm", "X25519", "-out", Path("x25519.key")}) &&
        Run({"openssl", "req", "-new", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-keyout",
             Path("old.key"), "-out", Path("old.csr"), "-subj", "/CN=old.example.test"}) &&
        Run({"openssl", "ca", "-batch", "-config", Path("ca.cnf"), "-cert", Path("ca.pem"), "-keyfile",
             Path("ca.key"), "-in", Path("old.csr"), "-out", Path("old.pem"), "-startdate", "20200101000000Z",
             "-enddate", "20200102000000Z", "-notext"});
    if (!good) return false;
    Write("leaf+key.pem", Read("leaf.pem") + Read("leaf.key"));
    // A certificate padded outside its block to exactly 1 MiB, and one byte more.
    std::string padded = Read("leaf.pem");
    padded += std::string((1u << 20) - padded.size(), '\n');
    Write("padded.pem", padded);
    Write("padded+1.pem", padded + "x");
    Write("broken-cert.pem", "-----BEGIN CERTIFICATE-----\nAAAAAAAA\n-----END CERTIFICATE-----\n");
    Write("broken-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAAAAAA\n-----END PRIVATE KEY-----\n");
    Write("noise.bin", "\x01\x02\x03 not a certificate \xff\xfe");
    return true;
  }
  base::TempDir dir_ = base::TempDir::Make("import-fixtures").value();
};

class CertImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::HaveProgram("curl") || !peers::HaveProgram("openssl")) GTEST_SKIP() << "curl and openssl are needed";
    ASSERT_TRUE(Fixtures::Get().ok);
    Start();
  }
  void Start(RecordsServerOptions options = {}) {
    listener_.reset();
    t_ = std::make_unique<RecordsServer>(std::move(options));
    auto l = httpd::Server::Listen({.Addr = "127.0.0.1:0", .Handler = t_->Handler(), .Runtime = &runtime_});
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    operator_ = t_->Session("otto", "operator");
  }
  void TearDown() override {
    listener_.reset();
    t_.reset();
  }
  std::string URL(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", listener_->Port(), path);
  }
  const Fixtures& F() const { return Fixtures::Get(); }

  // A multipart post by curl: "-F" arguments, the token in the form.
  Answer Post(std::string_view path, std::vector<std::string> fields, const TestSession* as = nullptr) {
    const TestSession& s = as ? *as : operator_;
    std::vector<std::string> args{"-H", "Cookie: " + t_->CookieName() + "=" + s.Token, "-H", "Accept-Language: en",
                                  "-F", "csrf_token=" + s.CSRF};
    for (auto& f : fields) {
      args.push_back("-F");
      args.push_back(std::move(f));
    }
    args.push_back(URL(path));
    Answer a = CurlAnswer(std::move(args));
    answers_ += a.Head + a.Body;
    return a;
  }
  // A raw body with its own Content-Type; the token as a header.
  Answer PostRaw(std::string_view path, std::string_view content_type, const std::string& body) {
    F().Write("raw-body", body);
    Answer a = CurlAnswer({"-H", "Cookie: " + t_->CookieName() + "=" + operator_.Token, "-H", "Accept-Language: en",
                           "-H", "X-CSRF-Token: " + operator_.CSRF, "-H", "Content-Type: " + std::string(content_type),
                           "--data-binary", "@" + F().Path("raw-body"), URL(path)});
    answers_ += a.Head + a.Body;
    return a;
  }
  std::string File(const std::string& name) const { return "files=@" + F().Path(name); }
  std::size_t CertCount() { return t_->certs().List(t_->ctx()).value().size(); }

  httpd::Runtime runtime_{httpd::RuntimeOptions{.IOThreads = 2, .Workers = 4}};
  std::unique_ptr<RecordsServer> t_;
  std::unique_ptr<httpd::Server> listener_;
  TestSession operator_;
  std::string answers_;
};

TEST_F(CertImportTest, EveryFormImportsAndEveryRefusalAnswersItsText) {
  const std::string pw = "password=" + std::string(kSentinel);
  const struct {
    std::string_view name;
    std::vector<std::string> fields;
    int status;
    std::string_view text;      // the whole answer for a refusal, a prefix with trailing "*"
    std::string_view key_type;  // for an import: the stored key type
  } kCases[] = {
      {"certificate and key together", {File("leaf+key.pem")}, 303, "", "ec256"},
      {"certificate and key apart", {File("leaf.pem"), File("leaf.key")}, 303, "", "ec256"},
      {"key pasted", {File("leaf.pem"), "pem=<" + F().Path("leaf.key")}, 303, "", "ec256"},
      {"DER", {File("leaf.der")}, 303, "", ""},
      {"PKCS#12", {File("modern.pfx"), pw}, 303, "", "ec256"},
      {"legacy PKCS#12", {File("legacy.pfx"), pw}, 303, "", "ec256"},
      {"PKCS#12 without password", {File("nopass.pfx")}, 303, "", "ec256"},
      {"encrypted PEM key", {File("leaf.pem"), File("leaf.enc.key"), pw}, 303, "", "ec256"},
      {"CA certificate", {File("ca.pem")}, 303, "", ""},
      {"exactly 1 MiB", {File("padded.pem")}, 303, "", ""},
      {"nothing", {"pem= "}, 400, "No certificate found. Choose a PEM, DER or PFX file or paste PEM text.", ""},
      {"one byte over 1 MiB", {File("padded+1.pem")}, 400, "The file is too large for a certificate.", ""},
      {"encrypted key without password", {File("leaf.pem"), File("leaf.enc.key")}, 400,
       "The private key is encrypted; enter its password.", ""},
      {"encrypted key, wrong password", {File("leaf.pem"), File("leaf.enc.key"), "password=wrong"}, 400,
       "The password of the private key is wrong.", ""},
      {"encrypted PKCS#8", {File("leaf.pem"), File("leaf.p8enc.key"), pw}, 400,
       "Encrypted PKCS#8 keys (\"ENCRYPTED PRIVATE KEY\") are not supported; upload the PFX file instead or decrypt "
       "the key (openssl pkey -in key.pem -out key-plain.pem).",
       ""},
      {"PKCS#12 without its password", {File("modern.pfx")}, 400, "The PFX file is protected by a password; enter it.",
       ""},
      {"PKCS#12, wrong password", {File("modern.pfx"), "password=wrong"}, 400, "The password of the PFX file is wrong.",
       ""},
      {"two different keys", {File("leaf.pem"), File("leaf.key"), File("other.key")}, 400,
       "The files hold two different private keys.", ""},
      {"the same key twice", {File("leaf+key.pem"), File("leaf.key")}, 303, "", "ec256"},
      {"mismatched key", {File("leaf.pem"), File("other.key")}, 400, "The private key fits none of the certificates.",
       ""},
      {"expired leaf", {File("old.pem")}, 400, "The certificate expired on 2020-01-02.", ""},
      {"damaged certificate", {File("broken-cert.pem")}, 400, "certificate not readable: *", ""},
      {"damaged key", {File("leaf.pem"), File("broken-key.pem")}, 400, "private key not readable: *", ""},
      {"neither PEM, DER nor PFX", {File("noise.bin")}, 400, "file not readable (neither PEM, DER nor PFX): *", ""},
      {"key that cannot sign", {File("leaf.pem"), File("x25519.key")}, 400, "This kind of private key is not supported.",
       ""},
      {"absurd key-derivation rounds", {File("rounds.pfx"), pw}, 400, "file not readable (neither PEM, DER nor PFX): *",
       ""},
      {"invalid UTF-8 password", {File("modern.pfx"), "password=\xff\xfe"}, 400,
       "The password of the PFX file is wrong.", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::size_t before = CertCount();
    Answer a = Post("/certificates/import", c.fields);
    ASSERT_EQ(a.Status, c.status) << a.Body;
    if (c.status != 303) {
      EXPECT_EQ(CertCount(), before) << "nothing stored";
      if (c.text.ends_with("*")) {
        EXPECT_TRUE(a.Body.starts_with(c.text.substr(0, c.text.size() - 1))) << a.Body;
      } else {
        EXPECT_EQ(a.Body, std::string(c.text) + "\n");
      }
      continue;
    }
    std::string location = a.Get("Location");
    ASSERT_TRUE(location.starts_with("/certificates/")) << location;
    auto cert = t_->certs().Get(t_->ctx(), location.substr(14));
    ASSERT_TRUE(cert) << cert.error().Message();
    EXPECT_EQ(cert->Source, "imported");
    EXPECT_EQ(cert->Status, "active");
    EXPECT_EQ(cert->KeyType, c.key_type);
    EXPECT_EQ(cert->IsCA, c.name == std::string_view("CA certificate"));
    auto history = t_->history().ListByCertificate(t_->ctx(), cert->ID).value();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].Event, "imported");
    EXPECT_TRUE(history[0].Detail.starts_with("issuer ")) << history[0].Detail;
  }

  // The password went nowhere: not into the database or its log, the
  // server's log, any audit or history row, or any answer.
  auto audit = t_->audit().List(t_->ctx(), 100).value();
  EXPECT_FALSE(audit.empty());
  for (const auto& e : audit) EXPECT_EQ(e.Action, "certificate_import");
  for (const auto& file : {t_->db().Path().string(), t_->db().Path().string() + "-wal"}) {
    auto bytes = base::ReadFile(file);
    if (!bytes) continue;
    EXPECT_EQ(bytes->find(kSentinel), std::string::npos) << file;
  }
  for (const auto& line : t_->LogLines()) EXPECT_EQ(line.find(kSentinel), std::string::npos) << line;
  EXPECT_EQ(answers_.find(kSentinel), std::string::npos);
}

TEST_F(CertImportTest, URLEncodedPEMImportsAndRolesAndTokensAreChecked) {
  store::Project shop{.Name = "Shop"};
  ASSERT_TRUE(t_->projects().Create(t_->ctx(), shop));
  Answer in_project = Post("/certificates/import", {File("leaf.pem"), "project_id= " + shop.ID + " "});
  ASSERT_EQ(in_project.Status, 303) << in_project.Body;
  EXPECT_EQ(t_->certs().Get(t_->ctx(), in_project.Get("Location").substr(14)).value().ProjectID, shop.ID);

  std::string pem = F().Read("leaf+key.pem");
  Answer form = CurlAnswer({"-H", "Cookie: " + t_->CookieName() + "=" + operator_.Token, "--data-urlencode",
                            "csrf_token=" + operator_.CSRF, "--data-urlencode", "pem=" + pem, URL("/certificates/import")});
  EXPECT_EQ(form.Status, 303) << form.Body;
  EXPECT_EQ(CertCount(), 2u);

  auto page = CurlAnswer({"-H", "Cookie: " + t_->CookieName() + "=" + operator_.Token, URL("/certificates/import")});
  EXPECT_EQ(page.Status, 200);
  EXPECT_NE(page.Body.find("name=\"files\""), std::string::npos);

  TestSession viewer = t_->Session("vic", "viewer");
  EXPECT_EQ(Post("/certificates/import", {File("leaf.pem")}, &viewer).Status, 403);
  Answer no_token = CurlAnswer({"-H", "Cookie: " + t_->CookieName() + "=" + operator_.Token, "-F", File("leaf.pem"),
                                URL("/certificates/import")});
  EXPECT_EQ(no_token.Status, 403);
  EXPECT_EQ(CertCount(), 2u);
}

TEST_F(CertImportTest, BodyLimitAndBrokenMultipart) {
  const std::string cert = F().Read("leaf.pem");
  // A body of the given size: a certificate part, then a text part padded to fit.
  auto body = [&](std::size_t size, bool token) {
    std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"leaf.pem\"\r\n\r\n" + cert +
                       "\r\n";
    if (token) head += "--XyZ\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" + operator_.CSRF + "\r\n";
    head += "--XyZ\r\nContent-Disposition: form-data; name=\"pad\"\r\n\r\n";
    const std::string tail = "\r\n--XyZ--\r\n";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
  };
  constexpr std::size_t kCap = 4194304;
  EXPECT_EQ(PostRaw("/certificates/import", "multipart/form-data; boundary=XyZ", body(kCap, false)).Status, 303);
  Answer over = PostRaw("/certificates/import", "multipart/form-data; boundary=XyZ", body(kCap + 1, false));
  EXPECT_EQ(over.Status, 400);
  EXPECT_EQ(over.Body, "The file is too large for a certificate.\n");
  // With the token in the form, the sign-in layer reads the body first.
  F().Write("raw-body", body(kCap + 1, true));
  Answer in_form = CurlAnswer({"-H", "Cookie: " + t_->CookieName() + "=" + operator_.Token, "-H", "Accept-Language: en", "-H",
                               "Content-Type: multipart/form-data; boundary=XyZ", "--data-binary",
                               "@" + F().Path("raw-body"), URL("/certificates/import")});
  EXPECT_EQ(in_form.Status, 413);
  EXPECT_EQ(in_form.Body, "The request is too large.\n");
  EXPECT_EQ(CertCount(), 1u);

  std::string parts;
  for (int i = 0; i < 1001; i++) parts += fmt::format("--B\r\nContent-Disposition: form-data; name=\"f{}\"\r\n\r\nx\r\n", i);
  std::string nul_name = "--B\r\nContent-Disposition: form-data; name=\"files\"; filename=\"../../etc/x" +
                         std::string(1, '\0') + ".pem\"\r\n\r\n" + cert + "\r\n--B--\r\n";
  const struct {
    std::string_view name, type;
    std::string body;
    int status;
    std::string_view text;
  } kCases[] = {
      {"bad boundary", "multipart/form-data; boundary=", "--B\r\n\r\nx\r\n--B--\r\n", 400, "invalid form"},
      {"boundary not in the body", "multipart/form-data; boundary=Q", "--B\r\n\r\nx\r\n--B--\r\n", 400, "invalid form"},
      {"truncated part", "multipart/form-data; boundary=B",
       "--B\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.pem\"\r\n\r\n" + cert.substr(0, 100), 400,
       "invalid form"},
      {"1001 parts", "multipart/form-data; boundary=B", parts + "--B--\r\n", 400, "invalid form"},
      {"file name with ../ and NUL", "multipart/form-data; boundary=B", nul_name, 303, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer a = PostRaw("/certificates/import", c.type, c.body);
    EXPECT_EQ(a.Status, c.status) << a.Body;
    if (!c.text.empty()) {
      EXPECT_EQ(a.Body, std::string(c.text) + "\n");
    }
  }
  EXPECT_EQ(CertCount(), 2u);
}

TEST_F(CertImportTest, WithoutCipherAKeyIsRefusedAndACertificateAlone) {
  Start(RecordsServerOptions{.Cipher = false});
  Answer key = Post("/certificates/import", {File("leaf+key.pem")});
  EXPECT_EQ(key.Status, 400);
  EXPECT_EQ(key.Body, "Without a master key the private key cannot be stored encrypted.\n");
  EXPECT_EQ(CertCount(), 0u);
  EXPECT_EQ(Post("/certificates/import", {File("leaf.pem")}).Status, 303);
}

TEST_F(CertImportTest, ReplacementRefusesFirstThenRedeploysEveryTask) {
  Answer first = Post("/certificates/import", {File("ca.pem"), "project_id=nosuch"});
  ASSERT_EQ(first.Status, 303) << first.Body;
  std::string id = first.Get("Location").substr(14);
  EXPECT_EQ(t_->certs().Get(t_->ctx(), id).value().ProjectID, "") << "an unknown project is no refusal";
  store::DeploymentTask task{.CertificateID = id, .Type = "file", .Config = "{}", .OnServer = true};
  ASSERT_TRUE(t_->tasks().Create(t_->ctx(), task));
  ASSERT_TRUE(t_->tasks().RecordDeployResult(t_->ctx(), task.ID, base::Time{}, "disk full", ""));
  ASSERT_EQ(t_->tasks().ListByCertificate(t_->ctx(), id).value().at(0).LastDeployError, "disk full");

  store::Certificate acme{.CommonName = "acme.example.test"};
  ASSERT_TRUE(t_->certs().Create(t_->ctx(), acme));
  const struct {
    std::string_view name;
    std::string path;
    int status;
    std::string_view text;
  } kRefusals[] = {
      {"unknown certificate", "/certificates/nosuch/import", 404, "certificate not found"},
      {"not imported", "/certificates/" + acme.ID + "/import", 400,
       "This certificate was not imported; Quorvane issues it."},
  };
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.name);
    // The broken upload is never looked at.
    Answer a = Post(c.path, {File("noise.bin")});
    EXPECT_EQ(a.Status, c.status);
    EXPECT_EQ(a.Body, std::string(c.text) + "\n");
    auto page = CurlAnswer({"-H", "Cookie: " + t_->CookieName() + "=" + operator_.Token, URL(c.path)});
    EXPECT_EQ(page.Status, c.status);
  }
  auto page = CurlAnswer({"-H", "Cookie: " + t_->CookieName() + "=" + operator_.Token, URL("/certificates/" + id + "/import")});
  EXPECT_EQ(page.Status, 200);

  Answer replaced = Post("/certificates/" + id + "/import", {File("leaf+key.pem"), "renew=1"});
  ASSERT_EQ(replaced.Status, 303) << replaced.Body;
  EXPECT_EQ(replaced.Get("Location"), "/certificates/" + id);
  auto cert = t_->certs().Get(t_->ctx(), id).value();
  EXPECT_EQ(cert.CommonName, "shop.example.test");
  EXPECT_EQ(cert.Source, "imported");
  EXPECT_FALSE(cert.IsCA);
  auto tasks = t_->tasks().ListByCertificate(t_->ctx(), id).value();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].LastDeployError, "");
  EXPECT_EQ(tasks[0].DeployFailures, 0);
  auto history = t_->history().ListByCertificate(t_->ctx(), id).value();
  ASSERT_EQ(history.size(), 2u);

  // A row that changes under the replacement (here: every update ignored)
  // answers as unknown, with no history or audit entry.
  t_->db().MustExec(
      "CREATE TRIGGER hold BEFORE UPDATE ON certificates BEGIN SELECT RAISE(IGNORE); END");
  std::size_t audits = t_->audit().List(t_->ctx(), 100).value().size();
  Answer lost = Post("/certificates/" + id + "/import", {File("leaf.pem")});
  EXPECT_EQ(lost.Status, 404);
  EXPECT_EQ(lost.Body, "certificate not found\n");
  EXPECT_EQ(t_->history().ListByCertificate(t_->ctx(), id).value().size(), 2u);
  EXPECT_EQ(t_->audit().List(t_->ctx(), 100).value().size(), audits);
}

// An import and a replacement write the row, its material, its history and
// the audit entry together: the audit entry, written last, failing leaves
// none of them.
TEST_F(CertImportTest, AFailingAuditEntryLeavesNoImportAndNoReplacement) {
  auto refuse = [&](std::string_view action) {
    t_->db().MustExec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log WHEN NEW.action = '" +
                      std::string(action) + "' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  };
  refuse("certificate_import");
  Answer refused = Post("/certificates/import", {File("ca.pem")});
  EXPECT_EQ(refused.Status, 500) << refused.Body;
  EXPECT_EQ(CertCount(), 0u);
  EXPECT_EQ(t_->db().Scalar("SELECT COUNT(*) FROM cert_history"), "0");
  t_->db().MustExec("DROP TRIGGER refuse_audit");

  Answer first = Post("/certificates/import", {File("ca.pem")});
  ASSERT_EQ(first.Status, 303) << first.Body;
  std::string id = first.Get("Location").substr(14);
  const store::Certificate before = t_->certs().Get(t_->ctx(), id).value();
  const std::int64_t rev = t_->certs().GetMaterial(t_->ctx(), id).value().Rev;
  refuse("certificate_replace");
  Answer lost = Post("/certificates/" + id + "/import", {File("leaf+key.pem")});
  EXPECT_EQ(lost.Status, 500) << lost.Body;
  EXPECT_EQ(t_->certs().Get(t_->ctx(), id).value().CommonName, before.CommonName);
  EXPECT_EQ(t_->certs().GetMaterial(t_->ctx(), id).value().Rev, rev);
  EXPECT_EQ(t_->history().ListByCertificate(t_->ctx(), id).value().size(), 1u);
  EXPECT_EQ(t_->audit().List(t_->ctx(), 100).value().size(), 1u);
}

// The resolver settings as the server program keeps them: the config file's
// line editor, the renewer and the real probe.
class FileDNSConfig final : public DNSConfig {
 public:
  FileDNSConfig(std::string path, scheduler::Renewer& renewer) : path_(std::move(path)), renewer_(renewer) {}
  std::vector<resolvers::ProbeResult> Probe(const base::Context& ctx, const std::vector<std::string>& entries) override {
    probed = resolvers::Probe(ctx, entries);
    return probed;
  }
  Result<void> Save(const std::vector<std::string>& entries) override {
    QV_RETURN_IF_ERROR(config::SaveDNSResolvers(path_, entries));
    selected_ = entries;
    applied = resolvers::Normalize(entries);
    renewer_.SetResolvers(applied);
    return Ok();
  }
  std::vector<std::string> Selected() override { return selected_; }
  std::vector<std::string> applied;
  std::vector<resolvers::ProbeResult> probed;

 private:
  std::string path_;
  scheduler::Renewer& renewer_;
  std::vector<std::string> selected_;
};

TEST(DNSResolverPeersTest, TestAgainstBind9AndSaveRewritesTheConfigFile) {
  if (!peers::HaveProgram("named") && !std::filesystem::exists("/usr/sbin/named")) GTEST_SKIP() << "bind9 is needed";
  auto bind = peers::Bind9Resolver::Start();
  ASSERT_TRUE(bind) << bind.error().Message();
  auto silent = peers::SilentDNS::Start();
  ASSERT_TRUE(silent) << silent.error().Message();

  auto dir = base::TempDir::Make("dns-settings").value();
  const std::string path = (dir.Path() / "config.yaml").string();
  const std::string before =
      "# Quorvane\r\nserver:\r\n  http_addr: \":8080\"   # keep me\r\n  dns_resolvers: [\"quad9\"]  # old choice\r\n"
      "  data_dir: /var/lib/quorvane\r\nlog:\r\n  level: info\r\n";
  std::ofstream(path, std::ios::binary) << before;

  std::unique_ptr<scheduler::Renewer> renewer;
  std::unique_ptr<FileDNSConfig> dns;
  RecordsServer t(RecordsServerOptions{.Adjust = [&](ServerOptions& o) {
    renewer = std::make_unique<scheduler::Renewer>(*o.accounts, *o.certs, *o.cipher);
    dns = std::make_unique<FileDNSConfig>(path, *renewer);
    o.dns = dns.get();
  }});
  auto admin = t.Session("ann", "admin");

  // The test answers the section; the real probe's results are what the section shows.
  auto tested = t.Post(admin, "/settings/dns/test", {{"custom", bind->get()->Addr() + " " + silent->get()->Addr()}});
  EXPECT_EQ(tested.Status, 200) << tested.Body;
  const auto& results = dns->probed;
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Entry, bind->get()->Addr());
  EXPECT_TRUE(results[0].OK) << results[0].Detail;
  // The answer time: "0s" when it rounds to no millisecond, as a loopback answer may.
  EXPECT_TRUE(results[0].Detail == "0s" || results[0].Detail.ends_with("ms")) << results[0].Detail;
  EXPECT_FALSE(results[1].OK);
  EXPECT_FALSE(results[1].Detail.empty());
  EXPECT_TRUE(silent->get()->WaitForQuery(std::chrono::seconds(5)));

  auto saved = t.Post(admin, "/settings/dns", {{"preset", "cloudflare"}, {"custom", bind->get()->Addr()}});
  EXPECT_EQ(saved.Location, "/settings?dns=saved");
  EXPECT_EQ(dns->applied, (std::vector<std::string>{"1.1.1.1:53", "1.0.0.1:53", bind->get()->Addr()}));
  std::string after = base::ReadFile(path).value();
  auto lines_of = [](std::string_view text) {
    std::vector<std::string> out;
    for (auto l : base::Split(text, "\n")) out.emplace_back(l);
    return out;
  };
  auto old_lines = lines_of(before), new_lines = lines_of(after);
  ASSERT_EQ(old_lines.size(), new_lines.size()) << after;
  for (std::size_t i = 0; i < old_lines.size(); i++) {
    if (old_lines[i].find("dns_resolvers") != std::string::npos) {
      EXPECT_NE(new_lines[i].find(bind->get()->Addr()), std::string::npos) << new_lines[i];
      EXPECT_NE(new_lines[i].find("cloudflare"), std::string::npos) << new_lines[i];
      EXPECT_TRUE(new_lines[i].ends_with("# old choice\r")) << new_lines[i];
    } else {
      EXPECT_EQ(new_lines[i], old_lines[i]) << "other lines stay byte for byte";
    }
  }
}

}  // namespace
}  // namespace quorvane::web
