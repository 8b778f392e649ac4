// Every Windows deployment target through quorvane-agent.exe under wine,
// enrolled with the real server of this machine's build: one server, one
// agent and one certificate with its issuing CA for the whole table. A
// target counts as deployed only when what it wrote is read back here: the
// files parse and hold the key of the certificate, the PFX opens with its
// password, the stores that crypt32 wrote hold the certificate. Where a
// target needs what wine lacks (PowerShell that runs scripts, HTTP.sys
// bindings, the services of IIS, Exchange, MailStore, PRTG or ScriptRunner),
// the server's page shows the task failed with that step named, and the
// files the target would change are as they were.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_harness.h"
#include "base/file.h"
#include "base/strings.h"
#include "html/testing.h"
#include "ossl/ossl.h"
#include "peers/peer.h"
#include "wine_testing.h"

namespace quorvane::agenttest {
namespace {

using testing::WinePath;

constexpr std::string_view kDomain = "targets.example.test";
constexpr std::string_view kPFXPassword = "pfx-password-of-the-table";

// What wine needs of this process's environment: a home, and a wine
// session's prefix and display.
// Wine names the files of drive Z: in the Unix locale's character set; the
// test reads them in UTF-8, as the folders named beyond ASCII below are.
std::map<std::string, std::string> TargetsWineEnv() {
  std::map<std::string, std::string> env = testing::WineEnv();
  env["LC_ALL"] = "C.UTF-8";
  return env;
}

std::string DERof(std::string_view pem) {
  auto block = ossl::FirstPEMBlock(pem);
  return block ? std::string(block->Bytes.View()) : std::string();
}

std::string ThumbprintOf(std::string_view pem) {
  return ossl::Hex(ossl::SHA1(DERof(pem)), ossl::HexCase::Upper);
}

// The properties of a certificate in a LocalMachine system store as wine
// keeps it (the registry value Blob of the certificate's key: property ID,
// a flag word and a length, each four bytes little-endian, then the data);
// empty when the store does not hold the certificate.
std::map<std::uint32_t, std::string> StoredCertificate(std::string_view store, std::string_view thumbprint) {
  auto r = testing::RunUnderWine(
      QV_WINE_DEFAULT_PREFIX,
      {"reg", "query",
       fmt::format("HKLM\\Software\\Microsoft\\SystemCertificates\\{}\\Certificates\\{}", store, thumbprint), "/v",
       "Blob"});
  std::map<std::uint32_t, std::string> props;
  if (r.ExitCode != 0) return props;
  const auto words = base::Fields(r.Output);
  auto at = std::find(words.begin(), words.end(), "REG_BINARY");
  if (at == words.end() || ++at == words.end()) return props;
  std::string bytes;
  for (std::size_t i = 0; i + 1 < at->size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(at->substr(i, 2)), nullptr, 16));
  }
  auto word = [&](std::size_t pos) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[pos + i]);
    return v;
  };
  for (std::size_t pos = 0; pos + 12 <= bytes.size();) {
    const std::uint32_t id = word(pos), length = word(pos + 8);
    if (pos + 12 + length > bytes.size()) break;
    props[id] = bytes.substr(pos + 12, length);
    pos += 12 + length;
  }
  return props;
}

constexpr std::uint32_t kCertPropID = 32;  // CERT_CERT_PROP_ID: the DER itself

// The state badge of a task on its certificate's page, as an administrator
// reads it.
std::string TaskBadge(const ServerUnderTest& server, const std::string& cert_id, const std::string& task_id,
                      std::string_view lang, const std::filesystem::path& scratch) {
  auto status = server.GetFileIn("/certificates/" + cert_id, scratch, lang);
  if (!status || *status != 200) return "(the page did not load)";
  pugi::xml_document doc;
  if (!html::ParsePageForTest(base::ReadFile(scratch).value_or(""), doc)) return "(the page did not parse)";
  return html::XPathString(doc, "//li[@data-task=$id]//span[contains(@class,'badge')]", {{"id", task_id}});
}

// text with each backslash doubled, as a quoted path shows it.
std::string Doubled(std::string_view text) {
  std::string out;
  for (char ch : text) out += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
  return out;
}

// The files of a folder by name and content.
std::map<std::string, std::string> FilesIn(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out[e.path().filename().string()] = base::ReadFile(e.path()).value_or("");
  }
  return out;
}

// One task of the table: what it is given, what the server must record for
// it ("" for deployed), and what is read back afterwards.
struct TargetRow {
  std::string name, type;
  nlohmann::json config;
  std::string want_error;
  // Where the step wine lacks depends on the state of the prefix: the other
  // error the row may end with.
  std::string or_error;
  std::function<void()> read_back;
  // Another certificate than the table's: Exchange servers get a
  // certificate one at a time, an hour apart.
  const ImportedCertificate* cert = nullptr;
};

class WindowsTargetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"sqlite3", "openssl", "wine"}) {
      if (!peers::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
    }
    const auto program =
        std::filesystem::path(QV_BUILD_ROOT) / "windows" / "cmd" / "quorvane-agent" / "quorvane-agent.exe";
    ASSERT_TRUE(std::filesystem::exists(program)) << program << " is not built: make test-windows builds it first";
    auto server = ServerUnderTest::Start(dir_.Path() / "server");
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    auto cert = ImportChainedTestCertificate(*server_, dir_.Path() / "keys", std::string(kDomain));
    ASSERT_TRUE(cert) << cert.error().Message();
    cert_ = *cert;
    ca_pem_ = base::ReadFile(dir_.Path() / "keys" / "ca.pem").value_or("");
    auto second = ImportChainedTestCertificate(*server_, dir_.Path() / "keys2", "second." + std::string(kDomain));
    ASSERT_TRUE(second) << second.error().Message();
    second_ = *second;
    auto own = ImportChainedTestCertificate(*server_, dir_.Path() / "keys3", "mailstore." + std::string(kDomain));
    ASSERT_TRUE(own) << own.error().Message();
    mailstore_ = *own;
    auto agent = AgentUnderTest::Start(dir_.Path() / "agent",
                                       {.ServerURL = server_->AgentPortURL(), .Fingerprint = server_->Fingerprint()},
                                       TargetsWineEnv(), {"/bin/bash", QV_WINE_RUN, QV_WINE_DEFAULT_PREFIX, program.string()});
    ASSERT_TRUE(agent) << agent.error().Message();
    agent_ = std::move(*agent);
    auto record = EnrolledAgent(*server_, *agent_);
    ASSERT_TRUE(record) << record.error().Message();
    agent_id_ = record->ID;
  }

  void TearDown() override {
    if (!agent_) return;
    auto ended = agent_->Stop();
    EXPECT_TRUE(ended) << ended.error().Message();
  }

  // Runs openssl with args; its output, or the error it ended with.
  static Result<std::string> OpenSSL(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    return peers::RunTool(args);
  }

  // Nothing of the table's certificate reached LocalMachine\My: it was made
  // for this run, so no earlier test of the prefix put it there.
  void ExpectNotInMy() const {
    EXPECT_TRUE(StoredCertificate("My", ThumbprintOf(cert_.CertPEM)).empty()) << "nothing reached LocalMachine\\My";
  }

  std::vector<TargetRow> FileRows() const;
  std::vector<TargetRow> StoreRows() const;
  std::vector<TargetRow> ApplicationRows();

  // The task's report as the server stored it and as its certificate's
  // page shows it in both languages, then what the row reads back.
  void ExpectReported(const TargetRow& row, const std::string& task_id) const {
    auto reported = TaskReported(*server_, task_id);
    ASSERT_TRUE(reported) << reported.error().Message() << agent_->Log();
    const std::string& want = !row.or_error.empty() && *reported == row.or_error ? row.or_error : row.want_error;
    EXPECT_EQ(*reported, want) << agent_->Log();
    const std::string& cert_id = (row.cert ? row.cert : &cert_)->ID;
    const std::string badge = TaskBadge(*server_, cert_id, task_id, "en", out_ / "page.html");
    const std::string german = TaskBadge(*server_, cert_id, task_id, "de", out_ / "page.html");
    if (row.want_error.empty()) {
      EXPECT_TRUE(badge.starts_with("Deployed ")) << badge;
      EXPECT_TRUE(german.starts_with("Bereitgestellt ")) << german;
    } else {
      // "Failed: why", or "Failed, retry at ...: why" once a retry is planned.
      EXPECT_TRUE(badge.starts_with("Failed") && badge.ends_with(": " + want)) << badge;
      EXPECT_TRUE(german.starts_with("Fehlgeschlagen")) << german;
    }
    row.read_back();
  }

  base::TempDir dir_ = base::TempDir::Make("windows-targets").value();
  const std::filesystem::path out_ = dir_.Path() / "out";
  std::unique_ptr<ServerUnderTest> server_;
  ImportedCertificate cert_, second_, mailstore_;
  std::string ca_pem_, agent_id_;
  std::unique_ptr<AgentUnderTest> agent_;
};

// The files: what the agent wrote is parsed here.
std::vector<TargetRow> WindowsTargetsTest::FileRows() const {
  // Folders named in letters beyond ASCII and outside the ANSI code page,
  // as a user's folder may be.
  const auto pem_dir = out_ / u8"Zertifikate f\u00fcr \u03a9mega", pfx_dir = out_ / u8"PFX \u00e9t\u00e9 \u03a9";
  auto pem = [this, pem_dir] {
    const auto& dir = pem_dir;
    EXPECT_EQ(DERof(base::ReadFile(dir / "cert.pem").value_or("")), DERof(cert_.CertPEM));
    EXPECT_EQ(DERof(base::ReadFile(dir / "chain.pem").value_or("")), DERof(ca_pem_));
    EXPECT_EQ(KeyMatchesCertificate(dir / "privkey.pem", dir / "cert.pem").value_or(false), true);
    auto verified = OpenSSL({"verify", "-CAfile", (dir / "chain.pem").string(), (dir / "cert.pem").string()});
    EXPECT_TRUE(verified) << verified.error().Message();
  };
  auto pfx = [this, pfx_dir] {
    const std::string file = (pfx_dir / "site.pfx").string();
    const std::string pass = "pass:" + std::string(kPFXPassword);
    const auto leaf = out_ / "pfx-leaf.pem", key = out_ / "pfx-key.pem";
    auto certs = OpenSSL({"pkcs12", "-in", file, "-passin", pass, "-clcerts", "-nokeys", "-out", leaf.string()});
    ASSERT_TRUE(certs) << certs.error().Message();
    EXPECT_EQ(DERof(base::ReadFile(leaf).value_or("")), DERof(cert_.CertPEM));
    auto keys = OpenSSL({"pkcs12", "-in", file, "-passin", pass, "-nocerts", "-nodes", "-out", key.string()});
    ASSERT_TRUE(keys) << keys.error().Message();
    EXPECT_EQ(KeyMatchesCertificate(key, leaf).value_or(false), true);
    auto cas = OpenSSL({"pkcs12", "-in", file, "-passin", pass, "-cacerts", "-nokeys"});
    ASSERT_TRUE(cas) << cas.error().Message();
    EXPECT_EQ(DERof(*cas), DERof(ca_pem_));
    EXPECT_FALSE(OpenSSL({"pkcs12", "-in", file, "-passin", "pass:another", "-nokeys"}))
        << "another password opens the PFX";
  };
  return {
      {.name = "PEM files", .type = "file", .config = {{"path", WinePath(pem_dir)}}, .read_back = pem},
      {.name = "PFX file",
       .type = "pfx",
       .config = {{"path", WinePath(pfx_dir)}, {"filename", "site.pfx"}, {"password", kPFXPassword}},
       .read_back = pfx},
  };
}

// The stores and bindings. crypt32 is wine's, and the trust store goes
// through it to the end; wine's PowerShell runs no script, and its HTTP
// Server API lists no binding.
std::vector<TargetRow> WindowsTargetsTest::StoreRows() const {
  const std::string no_thumbprint = "PowerShell printed \"\" instead of a thumbprint";
  const std::string no_bindings = "read HTTP.sys bindings: query SSL bindings: File not found.";
  auto not_held = [](const ImportedCertificate& c) {
    return "import into Cert:\\LocalMachine\\My: the store does not hold certificate " + ThumbprintOf(c.CertPEM) +
           " afterwards";
  };
  auto not_in_my = [this] { ExpectNotInMy(); };
  return {
      {.name = "trust store",
       .type = "truststore",
       .config = nlohmann::json::object(),
       .read_back =
           [this] {
             EXPECT_EQ(StoredCertificate("Root", ThumbprintOf(ca_pem_))[kCertPropID], DERof(ca_pem_))
                 << "the CA is in LocalMachine\\Root";
             EXPECT_TRUE(StoredCertificate("Root", ThumbprintOf(cert_.CertPEM)).empty()) << "the leaf is no CA";
           }},
      {.name = "certificate store",
       .type = "certstore",
       .config = {{"store", "My"}},
       .want_error = "import into Cert:\\LocalMachine\\My: " + no_thumbprint,
       .read_back = not_in_my},
      {.name = "certificate store that does not exist",
       .type = "certstore",
       .config = {{"store", "NoSuchStore"}},
       .want_error = "import into Cert:\\LocalMachine\\NoSuchStore: " + no_thumbprint,
       .read_back = [this] { EXPECT_TRUE(StoredCertificate("NoSuchStore", ThumbprintOf(cert_.CertPEM)).empty()); }},
      {.name = "IIS",
       .type = "iis",
       .config = {{"site_name", "Default Web Site"}},
       .want_error = "import into Cert:\\LocalMachine\\My: " + no_thumbprint,
       .read_back = not_in_my},
      {.name = "HTTP.sys", .type = "httpsys", .config = {{"port", "443"}}, .want_error = no_bindings, .read_back = not_in_my},
      {.name = "ScriptRunner",
       .type = "scriptrunner",
       .config = {{"port", "8443"}},
       .want_error = no_bindings,
       .read_back = not_in_my},
      {.name = "Exchange", .type = "exchange", .config = nlohmann::json::object(), .want_error = not_held(cert_),
       .read_back = not_in_my},
      // No served port to show it: only the store tells the import did not happen.
      {.name = "Exchange for IMAP and POP",
       .type = "exchange",
       .config = {{"services", "IMAP,POP"}},
       .want_error = not_held(second_),
       .read_back = [this] { EXPECT_TRUE(StoredCertificate("My", ThumbprintOf(second_.CertPEM)).empty()); },
       .cert = &second_},
  };
}

// The applications with files of their own, given what they find before
// they run: a MailStore configuration with its certificate, and PRTG's
// folder with its files. Both are as they were after the failure.
std::vector<TargetRow> WindowsTargetsTest::ApplicationRows() {
  const auto mailstore = out_ / "mailstore" / "MailStoreServer.json";
  const auto missing = out_ / "mailstore" / "missing.json";
  const auto prtg = out_ / "prtg";
  for (const auto& dir : {mailstore.parent_path(), prtg}) std::filesystem::create_directories(dir);
  const std::string config =
      "{\r\n  \"Port\": 8462,\r\n  \"Certifcate Thumbprint\": \"0123456789ABCDEF0123456789ABCDEF01234567\"\r\n}\r\n";
  EXPECT_TRUE(base::WriteFileAtomic(mailstore, config, base::FileMode::OwnerOnly));
  for (const char* name : {"prtg.crt", "prtg.key", "root.pem"}) {
    EXPECT_TRUE(base::WriteFileAtomic(prtg / name, std::string("previous ") + name, base::FileMode::OwnerOnly));
  }
  return {
      // A prefix whose machine keys wine cannot open again stops it at the
      // import; one where it can, at the HTTP.sys bindings, which wine does
      // not keep. Either way the configuration is as it was; the imported
      // certificate may stay in the store, as after any failure past the
      // import, so the row has a certificate of its own.
      {.name = "MailStore",
       .type = "mailstore",
       .config = {{"config_path", WinePath(mailstore)}, {"friendly_name", "MailStore of the table"}},
       .want_error = "import certificate: the imported private key cannot be opened: windows error 2148081675",
       .or_error = "read HTTP.sys bindings: query SSL bindings: File not found.",
       .read_back = [mailstore, config] { EXPECT_EQ(base::ReadFile(mailstore).value_or(""), config); },
       .cert = &mailstore_},
      {.name = "MailStore without its configuration",
       .type = "mailstore",
       .config = {{"config_path", WinePath(missing)}},
       .want_error = "read MailStore configuration: open \"" + Doubled(WinePath(missing)) + "\": file not found",
       .read_back = [missing] { EXPECT_FALSE(std::filesystem::exists(missing)); }},
      {.name = "PRTG",
       .type = "prtg",
       .config = {{"cert_dir", WinePath(prtg)}},
       .want_error = "service PRTGCoreService not found: is PRTG Network Monitor installed on this system?",
       .read_back = [prtg, before = FilesIn(prtg)] { EXPECT_EQ(FilesIn(prtg), before); }},
  };
}

TEST_F(WindowsTargetsTest, EveryTargetReportsOnlyWhatItChecked) {
  std::vector<TargetRow> rows = FileRows();
  for (auto more : {StoreRows(), ApplicationRows()}) rows.insert(rows.end(), more.begin(), more.end());
  // All tasks at once: the agent takes them in its polls, and each is read
  // once its report is in.
  std::vector<std::string> task_ids;
  for (const auto& row : rows) {
    auto id = AddAgentTask(*server_, (row.cert ? row.cert : &cert_)->ID, row.type, agent_id_, row.config.dump());
    ASSERT_TRUE(id) << row.name << ": " << id.error().Message();
    task_ids.push_back(*id);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    ExpectReported(rows[i], task_ids[i]);
  }
}

}  // namespace
}  // namespace quorvane::agenttest
