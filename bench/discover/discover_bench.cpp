// One full discovery scan of the discovery test host (a chrooted host root
// inside a mount and network namespace of the benchmark's own, only lo):
//   1. N TLS sites (N = 16, 64, 256), each on its own port with its own
//      certificate, spread over nginx, apache2 and haproxy, and N/8 plain
//      HTTP ports; the scan runs in a child process, measured for wall
//      time, CPU time, peak resident memory (from wait4) and report size.
//      Beside it the anchor: "ss -ltn", then for each port
//      "timeout 2 openssl s_client" into "openssl x509 -fingerprint -sha1",
//      one port after the other (ratio ours divided by the anchor, lower is
//      better);
//      A Traefik host instance (its unit, a static file and 32 dynamic
//      files, each a router with its certificate) is part of the host, and
//      so are postfix, dovecot, slapd, PostgreSQL and Tomcat with one TLS
//      endpoint each;
//   2. nginx alone with a 3 MiB file included into 500 server blocks.
// Prints "figure NAME: VALUE UNIT" and "ratio NAME: VALUE" lines.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "../small.h"
#include "daemons.h"
#include "discover/scan.h"
#include "peers/host_root.h"
#include "peers/peer.h"

namespace quorvane::discoverbench {
namespace {

using peers::HostRoot;

template <class R>
auto Must(R&& result, std::string_view what) {
  if (!result) {
    fmt::print(stderr, "{}: {}\n", what, result.error().Message());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return std::move(result).value();
}

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

int ReExecInNamespace() {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  base::Command cmd;
  cmd.Args = {"unshare", "-m", "-n", "--propagation", "private", "sh", "-c", "ip link set lo up && exec '" + self + "'"};
  const char* path = std::getenv("PATH");
  cmd.Env = {{"QV_HOST_ROOT_NAMESPACE", "1"}, {"PATH", path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin"}};
  // The smoke run's size and temporary folder go along.
  for (const char* name : {"QV_BENCH_SMALL", "TMPDIR"}) {
    if (const char* v = std::getenv(name)) (*cmd.Env)[name] = v;
  }
  cmd.Timeout = std::chrono::minutes(30);
  auto res = Must(base::RunCommand(base::Context::Background(), cmd), "unshare");
  fmt::print("{}", res.Output);
  return res.ExitCode;
}

// Self-signed certificates with their keys, made by one shell so the set-up
// does not start openssl from here once per site.
void MakeCerts(HostRoot& h, const std::string& folder, int n) {
  const std::string real = h.Real(folder);
  std::filesystem::create_directories(real);
  Must(peers::RunTool({"sh", "-c",
                       fmt::format("for i in $(seq 0 {}); do openssl req -x509 -newkey ec -pkeyopt "
                                   "ec_paramgen_curve:P-256 -nodes -keyout s$i.key -out s$i.crt -days 3 "
                                   "-subj /CN=site$i.bench.test 2>/dev/null || exit 1; cat s$i.crt s$i.key > s$i.pem; "
                                   "done; chmod 644 *",
                                   n - 1)},
                      real),
       "certificates");
}

struct Sites {
  std::vector<int> tls;
  std::vector<int> plain;
};

const std::string kNginxTop =
    "user www-data;\nworker_processes 1;\nworker_rlimit_nofile 4096;\npid /run/nginx.pid;\nerror_log /var/log/nginx/error.log;\n"
    "events { worker_connections 2048; }\nhttp {\n  access_log off;\n"
    "  client_body_temp_path /var/lib/nginx/body; proxy_temp_path /var/lib/nginx/proxy;\n"
    "  fastcgi_temp_path /var/lib/nginx/fastcgi; uwsgi_temp_path /var/lib/nginx/uwsgi;\n"
    "  scgi_temp_path /var/lib/nginx/scgi;\n  " + peers::NginxKeyExchangeGroups() + "\n  include sites-enabled/*;\n}\n";

void StartNginx(HostRoot& h) {
  std::filesystem::create_directories(h.Real("/var/log/nginx"));
  std::filesystem::create_directories(h.Real("/var/lib/nginx"));
  Must(h.WriteFile("/etc/nginx/nginx.conf", kNginxTop), "nginx.conf");
  Must(peers::RunTool({"chroot", h.Root(), "/usr/sbin/nginx", "-t", "-q", "-c", "/etc/nginx/nginx.conf"}), "nginx -t");
  Must(h.Start("nginx", {"/usr/sbin/nginx", "-c", "/etc/nginx/nginx.conf", "-g", "daemon off;"}), "nginx");
}

// A Traefik on the host as the detector finds it: the unit naming its static
// file, which names the folder of dynamic files; each of those a router and
// the certificate it serves. Traefik itself need not run: the scan reads.
void WriteTraefik(HostRoot& h, int certs) {
  Must(h.WriteFile("/etc/systemd/system/traefik.service",
                   "[Service]\nExecStart=/usr/local/bin/traefik --configFile=/etc/traefik/traefik.yml\n"),
       "traefik unit");
  Must(h.WriteFile("/etc/traefik/traefik.yml",
                   "entryPoints:\n  websecure:\n    address: \":8443\"\nproviders:\n  file:\n"
                   "    directory: /etc/traefik/dynamic\n"),
       "traefik.yml");
  for (int i = 0; i < bench::Size(32, 4); i++) {
    const std::string c = fmt::format("/etc/ssl/bench/s{}", i % certs);
    Must(h.WriteFile(fmt::format("/etc/traefik/dynamic/site{}.yml", i),
                     fmt::format("http:\n  routers:\n    site{0}:\n      rule: Host(`site{0}.traefik.bench.test`)\n"
                                 "      tls: {{}}\n      service: site{0}\n  services:\n    site{0}:\n"
                                 "      loadBalancer:\n        servers:\n          - url: http://127.0.0.1:9\n"
                                 "tls:\n  certificates:\n    - certFile: {1}.crt\n      keyFile: {1}.key\n",
                                 i, c)),
         "traefik dynamic file");
  }
}

// N TLS sites over the three daemons, each with its own certificate and port.
Sites StartSites(HostRoot& h, int n) {
  Sites s;
  MakeCerts(h, "/etc/ssl/bench", n);
  std::string nginx, apache, haproxy;
  for (int i = 0; i < n; i++) {
    const int port = peers::FreePort();
    s.tls.push_back(port);
    const std::string c = fmt::format("/etc/ssl/bench/s{}", i);
    switch (i % 3) {
      case 0:
        nginx += fmt::format("server {{ listen {} ssl; server_name site{}.bench.test; ssl_certificate {}.crt; "
                             "ssl_certificate_key {}.key; return 200; }}\n",
                             port, i, c, c);
        break;
      case 1:
        apache += fmt::format("Listen {0}\n<VirtualHost *:{0}>\n  ServerName site{1}.bench.test\n  SSLEngine on\n"
                              "  SSLCertificateFile {2}.crt\n  SSLCertificateKeyFile {2}.key\n</VirtualHost>\n",
                              port, i, c);
        break;
      default:
        haproxy += fmt::format("frontend site{0}\n  bind :{1} ssl crt {2}.pem\n  http-request return status 200\n", i,
                               port, c);
        break;
    }
  }
  for (int i = 0; i < std::max(1, n / 8); i++) {
    const int port = peers::FreePort();
    s.plain.push_back(port);
    nginx += fmt::format("server {{ listen {}; return 200; }}\n", port);
  }
  Must(h.WriteFile("/etc/nginx/sites-enabled/bench", nginx), "nginx sites");
  StartNginx(h);

  std::string mods;
  for (const char* m : {"mpm_event", "authz_core", "socache_shmcb", "ssl"}) {
    mods += fmt::format("LoadModule {0}_module /usr/lib/apache2/modules/mod_{0}.so\n", m);
  }
  Must(h.WriteFile("/etc/apache2/apache2.conf",
                   "DefaultRuntimeDir /run/apache2\nPidFile /run/apache2/apache2.pid\nMutex file:/run/apache2 default\n"
                   "ErrorLog /var/log/apache2/error.log\nUser www-data\nGroup www-data\nServerName bench.test\n"
                   "ServerLimit 1\nStartServers 1\nThreadsPerChild 8\nMaxRequestWorkers 8\n"
                   "MinSpareThreads 1\nMaxSpareThreads 8\n"
                   "IncludeOptional mods-enabled/*.load\nIncludeOptional sites-enabled/*.conf\n"),
       "apache2.conf");
  Must(h.WriteFile("/etc/apache2/mods-enabled/all.load", mods), "modules");
  Must(h.WriteFile("/etc/apache2/sites-enabled/bench.conf", apache), "apache sites");
  std::filesystem::create_directories(h.Real("/var/log/apache2"));
  std::filesystem::create_directories(h.Real("/run/apache2"));
  Must(peers::RunTool({"chroot", h.Root(), "/usr/sbin/apache2", "-d", "/etc/apache2", "-f", "/etc/apache2/apache2.conf",
                       "-t"}),
       "apache2 -t");
  Must(h.Start("apache2", {"/usr/sbin/apache2", "-d", "/etc/apache2", "-f", "/etc/apache2/apache2.conf", "-DFOREGROUND"}),
       "apache2");

  Must(h.WriteFile("/etc/haproxy/haproxy.cfg",
                   "global\n  nbthread 1\ndefaults\n  mode http\n  timeout connect 5s\n  timeout client 30s\n"
                   "  timeout server 30s\n" + haproxy),
       "haproxy.cfg");
  Must(peers::RunTool({"chroot", h.Root(), "/usr/sbin/haproxy", "-c", "-q", "-f", "/etc/haproxy/haproxy.cfg"}),
       "haproxy -c");
  Must(h.Start("haproxy", {"/usr/sbin/haproxy", "-W", "-db", "-f", "/etc/haproxy/haproxy.cfg"}), "haproxy");
  WriteTraefik(h, n);
  return s;
}

// The mail, directory, database and Tomcat services beside the web sites,
// one TLS endpoint each.
struct OtherServices {
  explicit OtherServices(HostRoot& h) : h_(h) {
    (void)Must(discover::hostdaemons::StartMail(h), "mail services");
    const auto cluster = Must(discover::hostdaemons::InitPostgres(h), "postgres cluster");
    const int port = peers::FreePort();
    Must(discover::hostdaemons::WritePostgresConf(h, port, cluster, ""), "postgresql.conf");
    Must(discover::hostdaemons::StartPostgres(h, port), "postgres");
    (void)Must(discover::hostdaemons::StartTomcat(h, discover::hostdaemons::TomcatConnectors::One), "tomcat");
  }
  ~OtherServices() {
    discover::hostdaemons::StopTomcat(h_);
    discover::hostdaemons::StopMail(h_);
  }
  OtherServices(const OtherServices&) = delete;
  OtherServices& operator=(const OtherServices&) = delete;

 private:
  HostRoot& h_;
};

void WaitPorts(HostRoot& h, const Sites& s) {
  for (const auto* list : {&s.tls, &s.plain}) {
    for (int p : *list) {
      if (!peers::WaitTCP(p, std::chrono::seconds(30))) {
        fmt::print(stderr, "port {} does not answer\n{}{}{}", p, h.Log("nginx"), h.Log("apache2"), h.Log("haproxy"));
        std::exit(1);
      }
    }
  }
}

struct Measured {
  double wallMS = 0, cpuMS = 0, rssMiB = 0;
  std::size_t reportBytes = 0, apps = 0;
};

// One full scan in a child process.
Measured ScanInChild(const HostRoot& h) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The agent's own access with its truster, over the host root.
    discover::HostAccess host = discover::HostAccess::Real();
    host.root = h.Root();
    host.path = "/usr/bin:/usr/sbin:/usr/local/bin";
    const discover::Report r = discover::Scan(base::Context::Background(), host);
    const std::string out = fmt::format("{} {}", discover::EncodeReport(r).size(), r.Apps.size());
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(r.Errors.empty() ? 0 : 2);
  }
  ::close(fds[1]);
  std::string got(64, '\0');
  const ssize_t n = ::read(fds[0], got.data(), got.size());
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  Measured m;
  m.wallMS = Since(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || n <= 0) {
    fmt::print(stderr, "the scan failed (status {})\n", status);
    std::exit(1);
  }
  auto cpu = [](const timeval& tv) { return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0; };
  m.cpuMS = cpu(ru.ru_utime) + cpu(ru.ru_stime);
  m.rssMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
  got.resize(static_cast<std::size_t>(n));
  m.reportBytes = std::stoul(got);
  m.apps = std::stoul(got.substr(got.find(' ') + 1));
  return m;
}

// ss, then every listening port through s_client and x509, one after the other.
double Anchor() {
  const auto t0 = std::chrono::steady_clock::now();
  Must(peers::RunTool({"sh", "-c",
                       "for p in $(ss -ltnH | awk '{n=split($4,a,\":\"); print a[n]}' | sort -un); do "
                       "timeout 2 openssl s_client -connect 127.0.0.1:$p </dev/null 2>/dev/null | "
                       "openssl x509 -noout -fingerprint -sha1 >/dev/null 2>&1; done; true"}),
       "anchor");
  return Since(t0);
}

void Report(const std::string& name, const Measured& m, double anchor) {
  fmt::print("figure discover_scan_{}: {:.0f} ms\n", name, m.wallMS);
  fmt::print("figure discover_scan_cpu_{}: {:.0f} ms\n", name, m.cpuMS);
  fmt::print("figure discover_scan_rss_{}: {:.1f} MiB\n", name, m.rssMiB);
  fmt::print("figure discover_report_{}: {:.1f} KiB\n", name, static_cast<double>(m.reportBytes) / 1024.0);
  fmt::print("figure discover_apps_{}: {} apps\n", name, m.apps);
  fmt::print("figure anchor_{}: {:.0f} ms\n", name, anchor);
  fmt::print("ratio discover_vs_anchor_{}: {:.3f}\n", name, m.wallMS / anchor);
}

int Run() {
  const std::vector<int> sizes = bench::Small() ? std::vector<int>{8} : std::vector<int>{16, 64, 256};
  for (int n : sizes) {
    auto h = Must(HostRoot::Make(), "host root");
    const Sites s = StartSites(*h, n);
    WaitPorts(*h, s);
    const OtherServices others(*h);
    const Measured m = ScanInChild(*h);
    const double anchor = Anchor();
    Report(std::to_string(n), m, anchor);
    if (n == 64) fmt::print("ratio discover_vs_anchor_64_vs_goal: {:.3f}\n", m.wallMS / anchor / 0.1);
    if (n == 256) fmt::print("ratio discover_scan_rss_256_vs_goal: {:.3f}\n", m.rssMiB / 64.0);
  }

  // 500 TLS servers of one nginx, each including one 3 MiB file.
  auto h = Must(HostRoot::Make(), "host root");
  MakeCerts(*h, "/etc/ssl/bench", 1);
  std::string padding;
  // Mostly comments, so nginx itself keeps the 500 copies small; a few
  // directives among them.
  const std::size_t padding_bytes = bench::Size<std::size_t>(3 * 1024 * 1024, 64 * 1024);
  for (int line = 0; padding.size() < padding_bytes; line++) {
    padding += line % 512 == 0 ? "add_header X-Bench-" + std::to_string(line) + " on;\n"
                               : "# padding that nginx and the reader both pass over, line after line\n";
  }
  Must(h->WriteFile("/etc/nginx/snippets/big.conf", padding), "big.conf");
  std::string servers;
  Sites s;
  for (int i = 0; i < bench::Size(500, 20); i++) {
    const int port = peers::FreePort();
    s.tls.push_back(port);
    servers += fmt::format("server {{ listen {} ssl; server_name big{}.bench.test; "
                           "ssl_certificate /etc/ssl/bench/s0.crt; ssl_certificate_key /etc/ssl/bench/s0.key; "
                           "include snippets/big.conf; return 200; }}\n",
                           port, i);
  }
  Must(h->WriteFile("/etc/nginx/sites-enabled/bench", servers), "nginx sites");
  StartNginx(*h);
  WaitPorts(*h, s);
  const Measured m = ScanInChild(*h);
  const double anchor = Anchor();
  Report("nginx500", m, anchor);
  fmt::print("ratio discover_scan_rss_nginx500_vs_goal: {:.3f}\n", m.rssMiB / 64.0);
  return 0;
}

}  // namespace
}  // namespace quorvane::discoverbench

int main() {
  if (!quorvane::peers::InHostNamespace()) {
    if (geteuid() != 0) {
      fmt::print(stderr, "the discovery benchmark needs root for its namespaces and mounts\n");
      return 1;
    }
    return quorvane::discoverbench::ReExecInNamespace();
  }
  return quorvane::discoverbench::Run();
}
