// Installation over WinRM against the test peer, whose NTLM is gss-ntlmssp's,
// and the same peer checked with an independent client (pywinrm).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agentsetup/trailer.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "httpd/pki_testing.h"
#include "httpd/server.h"
#include "httpd/tls.h"
#include "ossl/ossl.h"
#include "peers/tinyproxy.h"
#include "peers/winrm.h"
#include "remoteinstall/windows_internal.h"

namespace quorvane::remoteinstall {
namespace {

std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "sha256:" and colon-separated lower-case pairs, the agent CA's usual form.
std::string FingerprintOf(const std::filesystem::path& cert_file) {
  auto block = ossl::FirstPEMBlock(ReadText(cert_file));
  if (!block) return "";
  return "sha256:" + ossl::Hex(ossl::SHA256(block->Bytes.View()), ossl::HexCase::Lower, ":");
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The server side of the download: the setup package over HTTPS with a
// certificate of the test CA (leaf and CA presented), and a tinyproxy that
// every WinRM client of this process is pointed at and that must see nothing.
class WinRMInstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!peers::HaveProgram("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
    auto dir = base::TempDir::Make("winrm-test");
    ASSERT_TRUE(dir);
    dir_ = new base::TempDir(std::move(*dir));
    auto pki = httpd::TestPKI::Make(dir_->Path());
    ASSERT_TRUE(pki) << pki.error().Message();
    pki_ = new httpd::TestPKI(*pki);
    auto cert = httpd::Certificate::FromPEM(ReadText(pki_->ServerCertA) + ReadText(pki_->CACert),
                                            ReadText(pki_->ServerKeyA));
    ASSERT_TRUE(cert) << cert.error().Message();
    std::shared_ptr<const httpd::Certificate> c = *cert;
    auto package = agentsetup::Append("MZ fake agent program", "server: https://127.0.0.1\ntoken: t\n");
    ASSERT_TRUE(package);
    package_ = new std::string(*package);
    sha256_ = new std::string(ossl::Hex(ossl::SHA256(*package_), ossl::HexCase::Lower));
    httpd::ServerOptions opts;
    opts.Addr = "127.0.0.1:0";
    opts.TLS = httpd::TLSOptions{.GetCertificate = [c] { return c; }, .ClientCAPEM = ""};
    opts.Handler = [](httpd::Request& r, httpd::Response& w) {
      if (r.Path() == "/api/v1/agent-setup/good") {
        w.Write(*package_);
      } else if (r.Path() == "/api/v1/agent-setup/tampered") {
        w.Write(*package_ + "x");
      } else {
        w.WriteHeader(404);
      }
    };
    auto server = httpd::Server::Listen(std::move(opts));
    ASSERT_TRUE(server) << server.error().Message();
    download_ = server->release();
    auto proxy = peers::Tinyproxy::Start();
    ASSERT_TRUE(proxy) << proxy.error().Message();
    proxy_ = proxy->release();
  }
  static void TearDownTestSuite() {
    delete download_;
    delete proxy_;
    delete package_;
    delete sha256_;
    delete pki_;
    delete dir_;
  }

  void SetUp() override {
    if (proxy_ == nullptr) GTEST_SKIP();
  }

  static std::unique_ptr<peers::WinRMPeer> StartPeer(peers::WinRMPeer::Options o = {}) {
    auto peer = peers::WinRMPeer::Start(o);
    EXPECT_TRUE(peer) << peer.error().Message();
    return peer ? std::move(*peer) : nullptr;
  }

  static std::string DownloadURL(std::string_view token) {
    return "https://127.0.0.1:" + std::to_string(download_->Port()) + "/api/v1/agent-setup/" + std::string(token);
  }

  struct Outcome {
    quorvane::Result<void> Result;
    Snapshot Job;
    std::vector<std::string> Platforms;
  };

  Outcome Install(const peers::WinRMPeer& peer, Spec spec, const base::Context& ctx = base::Context::Background()) {
    ScopedEnv http("http_proxy", proxy_->URL());
    ScopedEnv https("https_proxy", proxy_->URL());
    ScopedEnv all("ALL_PROXY", proxy_->URL());
    spec.Platform = "windows";
    spec.Host = "127.0.0.1";
    spec.Port = peer.Port();
    Job job("0011223344556677", "windows", "t", clock_.Now(), nullptr, clock_);
    std::vector<std::string> platforms;
    if (!spec.Package) {
      spec.Package = [&](std::string_view platform) -> quorvane::Result<Package> {
        platforms.emplace_back(platform);
        return Package{.URL = DownloadURL(token_), .SHA256 = *sha256_, .CAFingerprint = fingerprint_};
      };
    }
    auto proxy_connects = [] {
      std::string log = proxy_->Log();
      std::size_t n = 0;
      for (auto at = log.find("Connect (file descriptor"); at != std::string::npos;
           at = log.find("Connect (file descriptor", at + 1)) {
        ++n;
      }
      return n;
    };
    std::size_t connects_before = proxy_connects();
    auto r = installWindows(ctx, job, spec);
    job.finish(r ? std::nullopt : std::optional<Error>(r.error()));
    std::string proxy_log = proxy_->Log();
    EXPECT_EQ(proxy_connects(), connects_before) << proxy_log;
    EXPECT_EQ(proxy_log.find("Request (file descriptor"), std::string::npos) << proxy_log;
    return Outcome{.Result = std::move(r), .Job = job.Snapshot(), .Platforms = platforms};
  }

  static Spec Login(std::string user = "CORP\\installer", std::string password = "S3cret-pass") {
    Spec s;
    s.User = std::move(user);
    s.Password = base::Secret(std::move(password));
    return s;
  }

  static std::string AllLines(const Snapshot& s) { return base::Join(s.Lines, "\n"); }

  base::FakeClock clock_{base::Time{}};
  std::string token_ = "good";
  std::string fingerprint_ = FingerprintOf(pki_ != nullptr ? pki_->CACert : std::filesystem::path());

  static inline base::TempDir* dir_ = nullptr;
  static inline httpd::TestPKI* pki_ = nullptr;
  static inline httpd::Server* download_ = nullptr;
  static inline peers::Tinyproxy* proxy_ = nullptr;
  static inline std::string* package_ = nullptr;
  static inline std::string* sha256_ = nullptr;
};

TEST_F(WinRMInstallTest, InstallsOverSealedHTTPOnOneConnectionWithoutProxy) {
  // One operation-timeout fault per command: Receive is asked again.
  auto peer = StartPeer({.Arch = "amd64", .Timeouts = 1});
  ASSERT_TRUE(peer);
  auto out = Install(*peer, Login());
  ASSERT_TRUE(out.Result) << out.Result.error().Message() << "\n" << AllLines(out.Job);
  EXPECT_EQ(out.Platforms, std::vector<std::string>{"windows-amd64"});
  EXPECT_TRUE(peer->Violations().empty()) << base::Join(peer->Violations(), "\n");
  EXPECT_EQ(peer->Connections(), 1);
  const std::string port = std::to_string(peer->Port());
  std::vector<std::string> want = {
      "00:00:00  connecting to http://127.0.0.1:" + port + " as CORP\\installer (WinRM, NTLM)",
      "00:00:00  target: amd64 (windows-amd64)",
      "00:00:00  the target downloads the setup package from " + DownloadURL("good") + " and checks its SHA-256",
      "00:00:00  the target accepts only a certificate of this server's agent CA for the download (" +
          fingerprint_ + ")",
      "00:00:00    agent installed",
      "00:00:00  done",
  };
  // The suite prints in CET: midnight UTC is one o'clock.
  for (auto& w : want) w.replace(0, 2, "01");
  EXPECT_EQ(out.Job.Lines, want);
  auto events = peer->Events();
  std::string all = base::Join(events, "\n");
  EXPECT_NE(all.find("authenticated CORP\\installer"), std::string::npos) << all;
  EXPECT_NE(all.find("setup ran with a configuration of"), std::string::npos) << all;
  // Two shells, each created, run, received, signalled and deleted in order.
  std::vector<std::string> actions;
  for (const auto& e : events) {
    if (e.rfind("action ", 0) == 0) actions.push_back(e.substr(7));
  }
  std::vector<std::string> one = {"Create", "Command", "Receive", "Receive", "Signal", "Delete"};
  std::vector<std::string> both = one;
  both.insert(both.end(), one.begin(), one.end());
  EXPECT_EQ(actions, both);
}

TEST_F(WinRMInstallTest, HTTPSWithAndWithoutInsecure) {
  auto peer = StartPeer({.HTTPS = true});
  ASSERT_TRUE(peer);
  Spec insecure = Login();
  insecure.HTTPS = true;
  insecure.Insecure = true;
  auto ok = Install(*peer, std::move(insecure));
  ASSERT_TRUE(ok.Result) << ok.Result.error().Message() << "\n" << AllLines(ok.Job);
  EXPECT_TRUE(peer->Violations().empty()) << base::Join(peer->Violations(), "\n");
  EXPECT_EQ(ok.Job.Lines.front().substr(10),
            "connecting to https://127.0.0.1:" + std::to_string(peer->Port()) + " as CORP\\installer (WinRM, NTLM)");

  Spec verified = Login();
  verified.HTTPS = true;
  auto refused = Install(*peer, std::move(verified));
  ASSERT_FALSE(refused.Result);
  EXPECT_TRUE(refused.Result.error().Message().starts_with("winrm: POST https://127.0.0.1:")) <<
      refused.Result.error().Message();
  EXPECT_NE(refused.Result.error().Message().find("self-signed certificate"), std::string::npos)
      << refused.Result.error().Message();
  EXPECT_TRUE(refused.Platforms.empty());
  EXPECT_EQ(refused.Job.Lines.back().substr(10, 8), "failed: ");
}

TEST_F(WinRMInstallTest, FailuresEndTheJobWithTheirText) {
  auto peer = StartPeer();
  ASSERT_TRUE(peer);
  const std::string port = std::to_string(peer->Port());
  {
    SCOPED_TRACE("wrong password");
    auto out = Install(*peer, Login("CORP\\installer", "wrong"));
    ASSERT_FALSE(out.Result);
    EXPECT_EQ(out.Result.error().Message(), "winrm: POST http://127.0.0.1:" + port + "/wsman: logon refused (status 401)");
    EXPECT_EQ(out.Job.Lines.back().substr(10),
              "failed: winrm: POST http://127.0.0.1:" + port + "/wsman: logon refused (status 401)");
    auto v = peer->Violations();
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v.back().rfind("logon refused", 0), 0u) << v.back();
  }
  {
    SCOPED_TRACE("tampered download");
    token_ = "tampered";
    auto out = Install(*peer, Login());
    token_ = "good";
    ASSERT_FALSE(out.Result);
    EXPECT_EQ(out.Result.error().Message(), "setup ended with code 1");
    EXPECT_NE(AllLines(out.Job).find("    checksum mismatch: "), std::string::npos) << AllLines(out.Job);
  }
  {
    SCOPED_TRACE("root other than the pin");
    fingerprint_ = FingerprintOf(pki_->ForeignCACert);
    auto out = Install(*peer, Login());
    fingerprint_ = FingerprintOf(pki_->CACert);
    ASSERT_FALSE(out.Result);
    EXPECT_EQ(out.Result.error().Message(), "setup ended with code 1");
    EXPECT_NE(AllLines(out.Job).find("is not the pin"), std::string::npos) << AllLines(out.Job);
  }
  {
    SCOPED_TRACE("no pin: the target's own trust, which lacks the test CA");
    fingerprint_ = "sha256:not-a-pin";
    auto out = Install(*peer, Login());
    fingerprint_ = FingerprintOf(pki_->CACert);
    ASSERT_FALSE(out.Result);
    EXPECT_EQ(out.Result.error().Message(), "setup ended with code 1");
    EXPECT_NE(AllLines(out.Job).find("the target checks the server's certificate for the download against its own "
                                     "trust store"),
              std::string::npos);
    EXPECT_NE(AllLines(out.Job).find("download failed"), std::string::npos) << AllLines(out.Job);
  }
  {
    SCOPED_TRACE("package callback error");
    Spec s = Login();
    s.Package = [](std::string_view) -> Result<Package> { return Error("no agent program for windows-amd64"); };
    auto out = Install(*peer, std::move(s));
    ASSERT_FALSE(out.Result);
    EXPECT_EQ(out.Result.error().Message(), "no agent program for windows-amd64");
  }
  EXPECT_EQ(base::Join(peer->Violations(), "\n").find("plain"), std::string::npos);
}

// Windows compares user names regardless of case (the hash is over the
// upper-cased name); the peer's users file has them in lower case.
TEST_F(WinRMInstallTest, UserNamesInTheirForms) {
  const struct {
    std::string_view name;
    std::string file_user, login;
  } kCases[] = {
      {.name = "domain and user", .file_user = "installer", .login = "CORP\\installer"},
      {.name = "user upper", .file_user = "installer", .login = "CORP\\INSTALLER"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto peer = StartPeer({.User = c.file_user});
    ASSERT_TRUE(peer);
    auto out = Install(*peer, Login(c.login));
    EXPECT_TRUE(out.Result) << out.Result.error().Message();
  }
}

TEST_F(WinRMInstallTest, SetupExitCodeAndUnsupportedProcessor) {
  {
    auto peer = StartPeer({.SetupExit = 3, .SetupOutput = "installing"});
    ASSERT_TRUE(peer);
    auto out = Install(*peer, Login());
    ASSERT_FALSE(out.Result);
    EXPECT_EQ(out.Result.error().Message(), "setup ended with code 3");
    // Standard output first, then the error stream as plain lines.
    auto n = out.Job.Lines.size();
    ASSERT_GE(n, 3u);
    EXPECT_EQ(out.Job.Lines[n - 3].substr(10), "  installing");
    EXPECT_EQ(out.Job.Lines[n - 2].substr(10), "  error: setup failed");
  }
  {
    auto peer = StartPeer({.Arch = "IA64"});
    ASSERT_TRUE(peer);
    auto out = Install(*peer, Login());
    ASSERT_FALSE(out.Result);
    EXPECT_EQ(out.Result.error().Message(), "unsupported processor \"IA64\" ");
    EXPECT_TRUE(out.Platforms.empty());
  }
}

TEST_F(WinRMInstallTest, TheLimitEndsACommandThatNeverEnds) {
  auto peer = StartPeer({.Timeouts = 1000000});
  ASSERT_TRUE(peer);
  // The runner's 600 s limit, shortened: the same context deadline.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  auto out = Install(*peer, Login(), ctx);
  cancel();
  ASSERT_FALSE(out.Result);
  EXPECT_TRUE(out.Result.error().Message().starts_with("winrm: ")) << out.Result.error().Message();
  EXPECT_TRUE(out.Result.error().Is(base::ErrDeadlineExceeded)) << out.Result.error().Message();
}

// pywinrm with requests-ntlm: an independent client, so the peer is not
// shaped after ours.
class PyWinRMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/lib/python3/dist-packages/winrm")) GTEST_SKIP() << "python3-winrm missing";
    auto dir = base::TempDir::Make("pywinrm");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    // Python's MD4 needs OpenSSL's legacy provider: only the child gets it.
    std::ofstream(dir_->Path() / "openssl.cnf") << "openssl_conf = init\n[init]\nproviders = prov\n"
                                                   "[prov]\ndefault = dflt\nlegacy = leg\n"
                                                   "[dflt]\nactivate = 1\n[leg]\nactivate = 1\n";
    std::ofstream(dir_->Path() / "run.py")
        << "import os, sys, winrm\n"
           "s = winrm.Session(sys.argv[1], auth=(sys.argv[2], os.environ['WINRM_PASSWORD']), transport='ntlm',\n"
           "    message_encryption=sys.argv[3], server_cert_validation='ignore',\n"
           "    operation_timeout_sec=60, read_timeout_sec=70)\n"
           "r = s.run_ps('$env:PROCESSOR_ARCHITECTURE')\n"
           "print('exit', r.status_code, r.std_out.decode().strip())\n";
    // What an old or broken client sends, with requests-ntlm's own pieces.
    std::ofstream(dir_->Path() / "refused.py")
        << "import os, sys, requests, winrm\n"
           "from ntlm_auth.ntlm import Ntlm\n"
           "url, pw = sys.argv[1], os.environ['WINRM_PASSWORD']\n"
           "ctx = Ntlm(ntlm_compatibility=1)\n"
           "s = requests.Session()\n"
           "r = s.post(url, headers={'Authorization': 'Negotiate ' + ctx.create_negotiate_message('CORP').decode()})\n"
           "ctx.parse_challenge_message(r.headers['WWW-Authenticate'].split(' ')[1])\n"
           "auth = ctx.create_authenticate_message('installer', pw, 'CORP').decode()\n"
           "print('ntlmv1', s.post(url, headers={'Authorization': 'Negotiate ' + auth}).status_code)\n"
           "p = winrm.Protocol(url, transport='ntlm', username='CORP\\\\installer', password=pw,\n"
           "    message_encryption='always', operation_timeout_sec=60, read_timeout_sec=70)\n"
           "p.open_shell()\n"
           "t = p.transport\n"
           "plain = t.session.post(t.endpoint, data=b'<x/>', headers={'Content-Type': 'application/soap+xml'})\n"
           "print('plain', plain.status_code)\n"
           "req = t.encryption.prepare_encrypted_request(t.session, t.endpoint, b'<x/>')\n"
           "print('first', t.session.send(req).status_code)\n"
           "print('replay', t.session.send(req).status_code)\n";
  }

  Result<base::CommandResult> Run(const peers::WinRMPeer& peer, std::string_view encryption,
                                  std::string_view password = "S3cret-pass", std::string_view script = "run.py") {
    base::Command cmd;
    cmd.Args = {"/usr/bin/python3", (dir_->Path() / script).string(), peer.URL(), "CORP\\installer",
                std::string(encryption)};
    cmd.Env = std::map<std::string, std::string>{{"OPENSSL_CONF", (dir_->Path() / "openssl.cnf").string()},
                                                 {"WINRM_PASSWORD", std::string(password)},
                                                 {"PATH", "/usr/bin:/bin"}};
    cmd.Timeout = std::chrono::seconds(60);
    return base::RunCommand(base::Context::Background(), cmd);
  }

  std::optional<base::TempDir> dir_;
};

TEST_F(PyWinRMTest, RunsPowerShellThroughThePeer) {
  const struct {
    std::string_view name;
    bool https;
    std::string_view encryption;
  } kCases[] = {
      {.name = "sealed HTTP", .https = false, .encryption = "always"},
      {.name = "HTTPS", .https = true, .encryption = "never"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto peer = peers::WinRMPeer::Start({.HTTPS = c.https, .Arch = "ARM64", .Timeouts = 1});
    ASSERT_TRUE(peer) << peer.error().Message();
    auto r = Run(**peer, c.encryption);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->ExitCode, 0) << r->Output;
    EXPECT_NE(r->Output.find("exit 0 ARM64"), std::string::npos) << r->Output;
    EXPECT_TRUE((*peer)->Violations().empty()) << base::Join((*peer)->Violations(), "\n");
    auto wrong = Run(**peer, c.encryption, "wrong");
    ASSERT_TRUE(wrong);
    EXPECT_NE(wrong->ExitCode, 0);
    EXPECT_NE(wrong->Output.find("credentials were rejected"), std::string::npos) << wrong->Output;
  }
}

TEST_F(PyWinRMTest, PeerRefusesNTLMv1PlainAndReplayedMessages) {
  auto peer = peers::WinRMPeer::Start({});
  ASSERT_TRUE(peer) << peer.error().Message();
  auto r = Run(**peer, "", "S3cret-pass", "refused.py");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ExitCode, 0) << r->Output;
  EXPECT_NE(r->Output.find("ntlmv1 401\nplain 400\nfirst 500\nreplay 400"), std::string::npos) << r->Output;
  auto v = (*peer)->Violations();
  ASSERT_EQ(v.size(), 4u) << base::Join(v, "\n");
  EXPECT_EQ(v[0], "LM or NTLMv1 response refused");
  EXPECT_TRUE(v[1].starts_with("a plain message over HTTP")) << v[1];
  EXPECT_TRUE(v[2].starts_with("resource URI")) << v[2];  // the sealed "<x/>" itself, which is no envelope
  EXPECT_TRUE(v[3].starts_with("bad signature or sequence number")) << v[3];
}

}  // namespace
}  // namespace quorvane::remoteinstall
