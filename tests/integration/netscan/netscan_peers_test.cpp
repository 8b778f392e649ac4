// The network scan against real TLS services on 127.77.0.0/24 inside a
// network namespace of the test's own (only lo, up), with bind9 answering
// the reverse and forward lookups. The dialer reaches loopback only.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "netscan/netscan.h"
#include "netscan/netscan_testing.h"
#include "peers/bind9.h"
#include "peers/peer.h"
#include "peers/tomcat.h"

namespace quorvane::netscan {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInsideVar = "QV_NETSCAN_NAMESPACE";

TEST(NetScanPeersTest, InANetworkNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the network namespace";
  for (const char* p : {"unshare", "ip", "openssl", "nginx", "apache2", "haproxy", "named", "curl"}) {
    if (!peers::HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
  }
  // The scan runs where nothing but lo exists, so no range can leave the host.
  const std::string script = "ip link set lo up && exec '" + fs::read_symlink("/proc/self/exe").string() +
                             "' --gtest_filter='NetScanNamespaceTest.*'";
  base::Command cmd;
  cmd.Args = {"unshare", "-n", "sh", "-c", script};
  cmd.Env = {{kInsideVar, "1"}, {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/sbin:/usr/bin:/bin"}};
  cmd.Timeout = std::chrono::minutes(5);
  auto res = base::RunCommand(base::Context::Background(), cmd);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->ExitCode, 0) << res->Output;
  EXPECT_NE(res->Output.find("[  PASSED  ]"), std::string::npos) << res->Output;
  EXPECT_EQ(res->Output.find("[  SKIPPED ]"), std::string::npos) << res->Output;
}

// A program run for the scan, listening on its own 127.77 addresses.
class scanPeer final : public peers::Peer {
 public:
  explicit scanPeer(std::string name) : Peer(std::move(name)) {}
};

// Waits until ip:port accepts TCP, or the timeout passes.
bool WaitAddr(const std::string& ip, int port, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    auto c = SystemDialer().Dial(base::Context::Background(), ip, port,
                                 std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
    if (c) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// What openssl x509 reads from a certificate file.
struct certFacts {
  std::string thumbprint, subject, issuer;
  std::vector<std::string> dns;
  base::Time notAfter;
  bool selfSigned = false;
};

std::string NameCN(std::string line) {
  // "subject=CN=a,O=b" in RFC 2253 order: the last CN is the one the scan takes.
  std::string cn;
  line = line.substr(line.find('=') + 1);
  for (auto part : base::Split(line, ",")) {
    auto p = base::TrimSpace(part);
    if (p.starts_with("CN=")) cn = std::string(p.substr(3));
  }
  return cn;
}

certFacts ReadCert(const fs::path& file) {
  certFacts f;
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"openssl", "x509", "-in", file.string(), "-noout"};
    all.insert(all.end(), args.begin(), args.end());
    auto out = peers::RunTool(all);
    EXPECT_TRUE(out) << out.error().Message();
    return out ? std::string(base::TrimSpace(*out)) : std::string();
  };
  std::string fp = run({"-fingerprint", "-sha1"});
  fp = fp.substr(fp.find('=') + 1);
  std::erase(fp, ':');
  f.thumbprint = fp;
  const std::string subject = run({"-subject", "-nameopt", "RFC2253"});
  const std::string issuer = run({"-issuer", "-nameopt", "RFC2253"});
  f.subject = NameCN(subject);
  f.issuer = NameCN(issuer);
  f.selfSigned = subject.substr(subject.find('=') + 1) == issuer.substr(issuer.find('=') + 1);
  std::string end = run({"-enddate"});
  end = end.substr(end.find('=') + 1);
  std::tm tm{};
  ::strptime(end.c_str(), "%b %d %H:%M:%S %Y GMT", &tm);
  f.notAfter = std::chrono::system_clock::from_time_t(::timegm(&tm));
  const std::string san = run({"-ext", "subjectAltName"});
  for (auto token : base::Split(san, ",")) {
    auto t = base::TrimSpace(token);
    if (auto at = t.find("DNS:"); at != std::string_view::npos) f.dns.emplace_back(t.substr(at + 4));
  }
  return f;
}

// The endpoints of the namespace and what the scan should make of them.
struct endpoint {
  std::string host;
  int port;
  std::string cert;  // file stem in the certificate folder
  std::string product;
  std::string bannerStart;
  std::string hostname;
};

const std::vector<endpoint>& Endpoints() {
  static const std::vector<endpoint> kEndpoints = {
      {"127.77.0.10", 443, "nginx", "nginx", "nginx", "nginx.scan.test"},
      {"127.77.0.10", 8443, "grafana", "Grafana", "nginx", "nginx.scan.test"},
      {"127.77.0.11", 443, "exchange", "Microsoft Exchange", "nginx", ""},
      {"127.77.0.12", 443, "exchange", "Microsoft Exchange", "nginx", ""},
      {"127.77.0.20", 443, "prtg", "PRTG Network Monitor", "PRTG/23.4.90", ""},
      {"127.77.0.21", 443, "wsus", "WSUS", "Microsoft-IIS/10.0", ""},
      {"127.77.0.22", 443, "iis", "Microsoft IIS", "Microsoft-IIS/10.0", ""},
      {"127.77.0.23", 9443, "scriptrunner", "ScriptRunner", "", ""},
      {"127.77.0.30", 443, "apache", "Apache httpd", "Apache", "apache.scan.test"},
      {"127.77.0.40", 8443, "tomcat", "Apache Tomcat", "Apache-Coyote/1.1", ""},
      {"127.77.0.50", 4443, "forti", "FortiClient EMS", "", ""},
      {"127.77.0.51", 443, "noname", "", "", ""},
      {"127.77.0.70", 443, "stub", "", "Drip", ""},
      {"127.77.0.71", 443, "stub", "", "Huge", ""},
      {"127.77.0.72", 443, "stub", "", "Unclosed", ""},
      {"127.77.0.73", 443, "stub", "", "Redirector", ""},
      {"127.77.0.74", 443, "stub", "Keycloak", "Stub \u00B7 Welcome to Keycloak", ""},
  };
  return kEndpoints;
}

// Accept and never answer: the kernel completes the TCP handshake, TLS waits forever.
const std::vector<std::pair<std::string, int>> kSilent = {
    {"127.77.0.60", 443}, {"127.77.0.61", 443}, {"127.77.0.62", 8443}, {"127.77.0.63", 10443}};

constexpr std::string_view kStubScript = R"PY(
import socket, ssl, sys, threading, time
cert, key = sys.argv[1], sys.argv[2]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
def send(t, head, body=b""):
    t.sendall(head.encode() + b"\r\n\r\n" + body)
def handle(c, mode):
    try:
        t = ctx.wrap_socket(c, server_side=True)
        t.recv(65536)
        if mode == "drip":
            send(t, "HTTP/1.1 200 OK\r\nServer: Drip\r\nContent-Type: text/html", b"<title>")
            while True:
                t.sendall(b"x"); time.sleep(0.05)
        elif mode == "huge":
            send(t, "HTTP/1.1 200 OK\r\nServer: Huge\r\nContent-Length: 104857620")
            chunk = b"a" * 65536
            for _ in range(1600):
                t.sendall(chunk)
            t.sendall(b"<title>Late</title>")
        elif mode == "unclosed":
            send(t, "HTTP/1.1 200 OK\r\nServer: Unclosed\r\nConnection: close", b"<title>" + b"y" * 200000)
        elif mode == "redirect":
            send(t, "HTTP/1.1 301 Moved\r\nServer: Redirector\r\nLocation: https://127.77.0.10/\r\nContent-Length: 0")
        elif mode == "title":
            send(t, "HTTP/1.1 200 OK\r\nServer: Stub\r\nConnection: close",
                 b"<html><head>\n  <TITLE class='x'>\n    Welcome to\n    Keycloak\n  </title>")
    except Exception:
        pass
    finally:
        c.close()
def serve(ip, port, mode):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((ip, port)); s.listen(16)
    while True:
        c, _ = s.accept()
        threading.Thread(target=handle, args=(c, mode), daemon=True).start()
for spec in sys.argv[3:]:
    ip, port, mode = spec.split(":")
    threading.Thread(target=serve, args=(ip, int(port), mode), daemon=True).start()
print("ready", flush=True)
while True:
    time.sleep(3600)
)PY";

constexpr std::string_view kCertScript = R"SH(
set -e
ca() { openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt -days 30 \
  -subj "/CN=Scan Test CA" -addext "basicConstraints=critical,CA:TRUE" 2>/dev/null; }
leaf() {  # stem subject [san]
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key -out $1.csr -subj "$2" 2>/dev/null
  if [ -n "$3" ]; then echo "subjectAltName=$3" > $1.ext; else : > $1.ext; fi
  openssl x509 -req -in $1.csr -CA ca.crt -CAkey ca.key -set_serial 0x$(openssl rand -hex 8) -days 40 \
    -extfile $1.ext -out $1.crt 2>/dev/null
  cat $1.crt $1.key > $1.pem
}
self() {  # stem subject
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key -out $1.crt -days 50 \
    -subj "$2" 2>/dev/null
}
ca
leaf nginx "/O=Scan/CN=nginx.scan.test" "DNS:nginx.scan.test,DNS:www.scan.test"
leaf grafana "/CN=grafana.scan.test" "DNS:grafana.scan.test"
leaf exchange "/CN=mail.scan.test" "DNS:mail.scan.test,DNS:autodiscover.scan.test"
leaf prtg "/CN=prtg.scan.test" "DNS:prtg.scan.test"
leaf wsus "/CN=WSUS01.scan.test" "DNS:wsus01.scan.test"
leaf iis "/CN=iis.scan.test" "DNS:iis.scan.test"
leaf scriptrunner "/CN=sr.scan.test" "DNS:sr.scan.test"
leaf apache "/CN=apache.scan.test" "DNS:apache.scan.test"
leaf tomcat "/CN=tomcat.scan.test" "DNS:tomcat.scan.test"
leaf stub "/CN=stub.scan.test" "DNS:stub.scan.test"
self forti "/CN=FortiClient Enterprise Management Server"
self noname "/O=No Name"
# One process, not 2,000 forks of cat: a loaded machine forks slowly.
awk '{ chain = chain $0 "\n" } END { for (i = 0; i < 2000; i++) printf "%s", chain }' ca.crt > bigchain.pem
openssl pkcs12 -export -in tomcat.crt -inkey tomcat.key -name server -passout pass:changeit -out tomcat.p12
chmod 644 *
)SH";

// Every peer of the namespace, started once for all its tests.
struct namespacePeers {
  std::optional<base::TempDir> certs;
  std::unique_ptr<scanPeer> nginx, apache, haproxy, forti, noname, bigchain, stub;
  std::unique_ptr<peers::Tomcat> tomcat;
  std::unique_ptr<peers::Bind9> reverse, forward;
  std::vector<int> silent;
  std::unique_ptr<Resolver> reverseDNS, forwardDNS;
  std::string problem;

  fs::path Cert(const std::string& stem, const char* ext = ".crt") const { return certs->Path() / (stem + ext); }

  void Start();
  ~namespacePeers() {
    for (int fd : silent) ::close(fd);
  }
};

// Reverse lookups go to the reverse zone's bind9, forward ones to the other.
class zoneResolver final : public Resolver {
 public:
  explicit zoneResolver(const namespacePeers& p) : p_(p) {}
  Result<std::vector<std::string>> LookupHost(const base::Context& ctx, std::string_view name) const override {
    return p_.forwardDNS->LookupHost(ctx, name);
  }
  Result<std::vector<std::string>> LookupAddr(const base::Context& ctx, std::string_view ip,
                                              base::Duration timeout) const override {
    return p_.reverseDNS->LookupAddr(ctx, ip, timeout);
  }

 private:
  const namespacePeers& p_;
};

#define QV_PEER_STEP(expr)                    \
  do {                                        \
    if (auto qv_r = (expr); !qv_r) {          \
      problem = #expr ": " + qv_r.error().Message(); \
      return;                                 \
    }                                         \
  } while (0)

void namespacePeers::Start() {
  auto dir = base::TempDir::Make("netscan-certs");
  if (!dir) {
    problem = dir.error().Message();
    return;
  }
  certs.emplace(std::move(*dir));
  QV_PEER_STEP(peers::RunTool({"sh", "-c", std::string(kCertScript)}, certs->Path()));
  const std::string C = certs->Path().string();

  nginx = std::make_unique<scanPeer>("nginx");
  const std::string nd = nginx->Dir().string();
  fs::create_directories(nginx->Dir() / "logs");
  fs::create_directories(nginx->Dir() / "tmp");
  auto ssl = [&](const std::string& stem) {
    return "ssl_certificate " + C + "/" + stem + ".crt; ssl_certificate_key " + C + "/" + stem + ".key; ";
  };
  QV_PEER_STEP(nginx->WriteFile(
      "nginx.conf",
      "worker_processes 1; pid " + nd + "/nginx.pid; error_log " + nd + "/logs/error.log info;\n"
      "events { worker_connections 256; }\n"
      "http { access_log " + nd + "/logs/access.log; client_body_temp_path " + nd + "/tmp/body; proxy_temp_path " +
      nd + "/tmp/proxy; fastcgi_temp_path " + nd + "/tmp/fcgi; uwsgi_temp_path " + nd + "/tmp/uwsgi; scgi_temp_path " +
      nd + "/tmp/scgi; default_type text/plain;\n"
      "  server { listen 127.77.0.10:443 ssl; " + ssl("nginx") + "location / { return 200 \"hello\"; } }\n"
      "  server { listen 127.77.0.10:8443 ssl; " + ssl("grafana") +
      "default_type text/html; location / { return 200 \"<html><head><title>Grafana</title></head></html>\"; } }\n"
      "  server { listen 127.77.0.11:443 ssl; " + ssl("exchange") +
      "location / { add_header X-FEServer EXCH01; return 200 \"ok\"; } }\n"
      "  server { listen 127.77.0.12:443 ssl; " + ssl("exchange") +
      "location / { return 302 https://mail.scan.test/owa/; } }\n"
      "}\n"));
  QV_PEER_STEP(nginx->Launch({"nginx", "-p", nd, "-c", nd + "/nginx.conf", "-g", "daemon off;"}));

  haproxy = std::make_unique<scanPeer>("haproxy");
  auto front = [&](const std::string& name, const std::string& addr, const std::string& stem,
                   const std::string& answer) {
    return "frontend " + name + "\n    bind " + addr + " ssl crt " + C + "/" + stem + ".pem\n    http-request return " +
           answer + "\n";
  };
  QV_PEER_STEP(haproxy->WriteFile(
      "haproxy.cfg",
      "global\n    log stderr format iso local0 info\n    nbthread 1\n"
      "defaults\n    log global\n    mode http\n    timeout connect 5s\n    timeout client 30s\n    timeout server 30s\n" +
          front("prtg", "127.77.0.20:443", "prtg", "status 200 content-type text/plain string ok hdr Server PRTG/23.4.90") +
          front("wsus", "127.77.0.21:443", "wsus",
                "status 200 content-type text/plain string ok hdr Server Microsoft-IIS/10.0") +
          front("iis", "127.77.0.22:443", "iis",
                "status 200 content-type text/plain string ok hdr Server Microsoft-IIS/10.0") +
          front("sr", "127.77.0.23:9443", "scriptrunner", "status 302 hdr Location /ScriptRunner/Portal")));
  QV_PEER_STEP(haproxy->Launch({"haproxy", "-W", "-db", "-f", (haproxy->Dir() / "haproxy.cfg").string()}));

  apache = std::make_unique<scanPeer>("apache2");
  const std::string ad = apache->Dir().string();
  fs::create_directories(apache->Dir() / "run");
  fs::create_directories(apache->Dir() / "logs");
  fs::create_directories(apache->Dir() / "www");
  const std::string mods = "/usr/lib/apache2/modules/";
  QV_PEER_STEP(apache->WriteFile(
      "httpd.conf",
      "ServerRoot \"" + ad + "\"\nServerName apache.scan.test\nPidFile \"" + ad + "/run/httpd.pid\"\n"
      "DefaultRuntimeDir \"" + ad + "/run\"\nMutex file:" + ad + "/run default\nErrorLog \"" + ad +
      "/logs/error.log\"\nLoadModule mpm_event_module " + mods + "mod_mpm_event.so\nLoadModule authz_core_module " +
      mods + "mod_authz_core.so\nLoadModule socache_shmcb_module " + mods +
      "mod_socache_shmcb.so\nLoadModule ssl_module " + mods +
      "mod_ssl.so\nUser www-data\nGroup www-data\nStartServers 1\nServerLimit 2\nThreadsPerChild 5\n"
      "MaxRequestWorkers 10\nMinSpareThreads 1\nMaxSpareThreads 10\nServerTokens Prod\nListen 127.77.0.30:443\n"
      "SSLSessionCache shmcb:" + ad + "/run/ssl_scache(512000)\nDocumentRoot \"" + ad + "/www\"\n"
      "<Directory \"" + ad + "/www\">\n    Require all granted\n</Directory>\n"
      "<VirtualHost 127.77.0.30:443>\n    SSLEngine on\n    SSLCertificateFile \"" + C + "/apache.crt\"\n"
      "    SSLCertificateKeyFile \"" + C + "/apache.key\"\n</VirtualHost>\n"));
  QV_PEER_STEP(apache->Launch({"apache2", "-d", ad, "-f", ad + "/httpd.conf", "-DFOREGROUND"}));

  forti = std::make_unique<scanPeer>("s_server-forti");
  QV_PEER_STEP(forti->Launch({"openssl", "s_server", "-quiet", "-accept", "127.77.0.50:4443", "-cert",
                              Cert("forti"), "-key", Cert("forti", ".key")}));
  noname = std::make_unique<scanPeer>("s_server-noname");
  QV_PEER_STEP(noname->Launch({"openssl", "s_server", "-quiet", "-accept", "127.77.0.51:443", "-cert",
                               Cert("noname"), "-key", Cert("noname", ".key")}));

  // A chain of about 1 MB: more than the TLS layer accepts, so no finding.
  bigchain = std::make_unique<scanPeer>("s_server-bigchain");
  QV_PEER_STEP(bigchain->Launch({"openssl", "s_server", "-quiet", "-accept", "127.77.0.52:443", "-cert",
                                 Cert("stub"), "-key", Cert("stub", ".key"), "-cert_chain", Cert("bigchain", ".pem")}));

  stub = std::make_unique<scanPeer>("https-stub");
  if (auto w = stub->WriteFile("stub.py", kStubScript); !w) {
    problem = w.error().Message();
    return;
  }
  QV_PEER_STEP(stub->Launch({"/usr/bin/python3", (stub->Dir() / "stub.py").string(), Cert("stub"),
                             Cert("stub", ".key"), "127.77.0.70:443:drip", "127.77.0.71:443:huge",
                             "127.77.0.72:443:unclosed", "127.77.0.73:443:redirect", "127.77.0.74:443:title"}));

  if (fs::exists("/usr/share/tomcat10/bin/catalina.sh")) {
    auto t = peers::Tomcat::Prepare(peers::TomcatOptions{.Format = "p12", .Password = "changeit", .Alias = "server"});
    if (!t) {
      problem = t.error().Message();
      return;
    }
    tomcat = std::move(*t);
    fs::copy_file(Cert("tomcat", ".p12"), tomcat->Keystore(), fs::copy_options::overwrite_existing);
    // The launcher's connector listens on 127.0.0.1; this one on the scanned
    // block, with the header Tomcat's own connector can send.
    auto xml = base::ReadFile(tomcat->ServerXML()).value_or("");
    auto restart = base::ReadFile(tomcat->Dir() / "restart.sh").value_or("");
    const std::string port = std::to_string(tomcat->HTTPSPort());
    auto replace_all = [](std::string s, const std::string& from, const std::string& to) {
      for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
      return s;
    };
    xml = replace_all(xml, "<Connector port=\"" + port + "\" address=\"127.0.0.1\"",
                      "<Connector port=\"8443\" address=\"127.77.0.40\" server=\"Apache-Coyote/1.1\"");
    restart = replace_all(restart, "https://127.0.0.1:" + port + "/", "https://127.77.0.40:8443/");
    QV_PEER_STEP(base::WriteFileAtomic(tomcat->ServerXML(), xml, base::FileMode::Public));
    QV_PEER_STEP(base::WriteFileAtomic(tomcat->Dir() / "restart.sh", restart, base::FileMode::Public));
    QV_PEER_STEP(tomcat->Restart());
  }

  auto rev = peers::Bind9::Start(peers::Bind9Options{
      .Zone = "0.77.127.in-addr.arpa", .ExtraRecords = "10 IN PTR nginx.scan.test.\n30 IN PTR apache.scan.test.\n"});
  auto fwd = peers::Bind9::Start(peers::Bind9Options{
      .Zone = "scan.test", .ExtraRecords = "nginx IN A 127.77.0.10\noutside IN A 10.1.2.3\n"});
  if (!rev || !fwd) {
    problem = "bind9: " + (!rev ? rev.error().Message() : fwd.error().Message());
    return;
  }
  reverse = std::move(*rev);
  forward = std::move(*fwd);
  reverseDNS = NewDNSResolver({reverse->Addr()});
  forwardDNS = NewDNSResolver({forward->Addr()});

  for (const auto& [ip, port] : kSilent) {
    auto fd = SilentListener(ip, port);
    if (!fd) {
      problem = fd.error().Message();
      return;
    }
    silent.push_back(*fd);
  }

  if (!WaitAddr("127.77.0.52", 443)) {
    problem = "no listener with the long chain";
    return;
  }
  for (const auto& e : Endpoints()) {
    if (e.host == "127.77.0.40" && !tomcat) continue;
    if (!WaitAddr(e.host, e.port)) {
      problem = "no listener on " + e.host + ":" + std::to_string(e.port);
      return;
    }
  }
}

class NetScanNamespaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv(kInsideVar) == nullptr) return;
    peers_ = new namespacePeers();
    peers_->Start();
  }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }
  void SetUp() override {
    if (std::getenv(kInsideVar) == nullptr) GTEST_SKIP() << "runs only inside the namespace of InANetworkNamespace";
    ASSERT_TRUE(peers_->problem.empty()) << peers_->problem;
    resolver_ = std::make_unique<zoneResolver>(*peers_);
  }

  Network Net() { return Network{.Dial = &dialer_, .Resolve = resolver_.get(), .Clock = nullptr}; }

  static namespacePeers* peers_;
  LoopbackDialer dialer_;
  std::unique_ptr<zoneResolver> resolver_;
};

namespacePeers* NetScanNamespaceTest::peers_ = nullptr;

TEST_F(NetScanNamespaceTest, BlockScanFindsExactlyTheConfiguredEndpoints) {
  const base::Time before = std::chrono::system_clock::now();
  ScanResult got = Scan(base::Context::Background(), {"# the test block", "127.77.0.0/24"},
                        Options{.Ports = {}, .Concurrency = 0, .Timeout = std::chrono::seconds(2), .MaxHosts = 0},
                        Net());
  EXPECT_FALSE(got.Err) << got.Err->Message();
  EXPECT_EQ(got.Skipped, 0);

  std::vector<const endpoint*> want;
  for (const auto& e : Endpoints()) {
    if (e.host != "127.77.0.40" || peers_->tomcat) want.push_back(&e);
  }
  ASSERT_EQ(got.Findings.size(), want.size());
  for (std::size_t i = 0; i < want.size(); i++) {
    const endpoint& e = *want[i];
    const Finding& f = got.Findings[i];
    SCOPED_TRACE(e.host + ":" + std::to_string(e.port));
    EXPECT_EQ(f.Host, e.host);
    EXPECT_EQ(f.Port, e.port);
    const certFacts c = ReadCert(peers_->Cert(e.cert));
    EXPECT_EQ(f.Thumbprint, c.thumbprint);
    EXPECT_EQ(f.Subject, c.subject);
    EXPECT_EQ(f.Issuer, c.issuer);
    EXPECT_EQ(f.NotAfter, c.notAfter);
    EXPECT_EQ(f.SelfSigned, c.selfSigned);
    std::vector<std::string> names = c.dns;
    if (names.empty() && !c.subject.empty()) names.push_back(c.subject);
    EXPECT_EQ(f.DNSNames, names);
    EXPECT_EQ(f.Product, e.product);
    EXPECT_TRUE(f.Banner.starts_with(e.bannerStart)) << f.Banner;
    if (e.bannerStart.empty()) {
      EXPECT_EQ(f.Banner, "");
    }
    EXPECT_EQ(f.Hostname, e.hostname);
    EXPECT_GE(f.SeenAt, before);
  }
  EXPECT_LE(dialer_.MaxOpen(), 48);
  EXPECT_GT(dialer_.MaxOpen(), 1) << "probes ran in parallel";
  EXPECT_TRUE(dialer_.Refused().empty());
}

TEST_F(NetScanNamespaceTest, NamesGoThroughTheResolverAndOutsideIsNeverDialled) {
  ScanResult got = Scan(base::Context::Background(), {"nginx.scan.test:443", "outside.scan.test:443"},
                        Options{.Ports = {}, .Concurrency = 4, .Timeout = std::chrono::seconds(2), .MaxHosts = 0},
                        Net());
  EXPECT_FALSE(got.Err);
  ASSERT_EQ(got.Findings.size(), 1u);
  EXPECT_EQ(got.Findings[0].Host, "nginx.scan.test");
  EXPECT_EQ(got.Findings[0].Hostname, "") << "names get no reverse lookup";
  EXPECT_EQ(got.Findings[0].Product, "nginx");
  EXPECT_EQ(dialer_.Refused(), std::vector<std::string>{"10.1.2.3:443"});

  ScanResult failed = Scan(base::Context::Background(), {"127.77.0.10:443", "missing.scan.test"}, Options{}, Net());
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Err->Message(), "cannot resolve \"missing.scan.test\": lookup missing.scan.test: no such host");
  EXPECT_TRUE(failed.Findings.empty());
}

TEST_F(NetScanNamespaceTest, ShortLimitReturnsPartialFindingsWithTheError) {
  // One probe at a time: the service answers at once, then the silent
  // listener holds the only slot until the scan's own limit ends it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(4));
  ScanResult got = Scan(ctx, {"127.77.0.10:443", "127.77.0.60:443", "127.77.0.61:443", "127.77.0.22:443"},
                        Options{.Ports = {}, .Concurrency = 1, .Timeout = std::chrono::minutes(5), .MaxHosts = 0},
                        Net());
  cancel();
  ASSERT_TRUE(got.Err);
  EXPECT_TRUE(got.Err->Is(base::ErrDeadlineExceeded)) << got.Err->Message();
  ASSERT_EQ(got.Findings.size(), 1u);
  EXPECT_EQ(got.Findings[0].Host, "127.77.0.10");
  EXPECT_EQ(dialer_.MaxOpen(), 1);
}

}  // namespace
}  // namespace quorvane::netscan
