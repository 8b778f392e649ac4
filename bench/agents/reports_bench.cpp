// One enrolled agent sending its discovery report again and again: 100
// reports of about 3.9 MB (under the 4 MiB upload limit, 2,000 applications
// each, all of which the server keeps) through the real web server on
// loopback, with the agent's page viewed once first so that the server keeps
// the decoded report and each upload replaces it. The server runs in a child
// process so that its memory is its own, set up as the server program sets
// up its allocator; its resident size is read from /proc after the reports.
// Goal: under 200 MB after 100 reports.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/memory.h"
#include "httpd/server.h"
#include "ossl/ossl.h"
#include "store/agent_repo.h"
#include "web/testing.h"
#include "../median.h"
#include "../small.h"

namespace quorvane::reportsbench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSecret = "bench-agent-secret-0123456789abcdefghijklmnop";

[[noreturn]] void Fail(std::string_view what) {
  fmt::print(stderr, "reports bench: {}\n", what);
  std::exit(1);
}

void WriteLine(int fd, const std::string& line) {
  std::string l = line + "\n";
  if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::_Exit(3);
}

// A report of apps applications, each with enough hosts and files to make
// the whole about bytes long; scan marks it apart from the others.
std::string Report(int apps, std::size_t bytes, int scan) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  const std::size_t per_app = bytes / static_cast<std::size_t>(apps);
  for (int i = 0; i < apps; i++) {
    nlohmann::ordered_json hosts = nlohmann::ordered_json::array();
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    // Each host name about 30 bytes in the text, listed twice (hosts and
    // the certificate's names), besides some 400 bytes of other members.
    const std::size_t count = per_app > 460 ? (per_app - 400) / 60 : 1;
    for (std::size_t h = 0; h < count; h++) {
      std::string name = fmt::format("h{}-{}.site{}.example.test", h, scan, i);
      hosts.push_back(name);
      names.push_back(std::move(name));
    }
    list.push_back({{"kind", "nginx"},
                    {"name", fmt::format("site{}", i)},
                    {"source", fmt::format("/etc/nginx/sites-enabled/site{}.conf", i)},
                    {"hosts", hosts},
                    {"listen", {"0.0.0.0:443", "[::]:443"}},
                    {"tls", true},
                    {"cert_file", fmt::format("/etc/ssl/site{}/fullchain.pem", i)},
                    {"key_file", fmt::format("/etc/ssl/site{}/privkey.pem", i)},
                    {"cert",
                     {{"subject", fmt::format("CN=site{}.example.test", i)},
                      {"dns_names", names},
                      {"issuer", "CN=Bench CA"},
                      {"not_after", "2027-01-01T00:00:00Z"},
                      {"thumbprint", "0123456789ABCDEF0123456789ABCDEF01234567"}}},
                    {"suggest", {{"type", "nginx"}, {"config", {{"cert_path", "/etc/ssl/{name}/fullchain.pem"}}}}}});
  }
  nlohmann::ordered_json report{{"scanned_at", fmt::format("2026-03-01T12:{:02d}:{:02d}Z", scan / 60 % 60, scan % 60)},
                                {"duration_ms", 1200},
                                {"platform", "linux-amd64"},
                                {"apps", list}};
  return report.dump();
}

// The child: the web server over a database of one agent, until its
// standard input closes. Tells the driver its port, the agent and a
// session cookie.
[[noreturn]] void Serve(int reply_fd) {
  {
    web::testing::TestServer t;
    const auto ctx = base::Context::Background();
    store::Agent a{.Name = "bench", .Hostname = "bench.example.test",
                   .SecretHash = ossl::Hex(ossl::SHA256(kSecret), ossl::HexCase::Lower)};
    if (!t.agents().Create(ctx, a)) Fail("create agent");
    const web::testing::TestSession session = t.Session("admin", "admin");
    // The real server's threads: the default runtime.
    httpd::Runtime runtime;
    auto server = httpd::Server::Listen({.Addr = "127.0.0.1:0", .Handler = t.Handler(), .Runtime = &runtime});
    if (!server) Fail("listen: " + server.error().Message());
    WriteLine(reply_fd, fmt::format("{} {} {}={}", (*server)->Port(), a.ID, t.CookieName(), session.Token));
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    (*server)->Close();
  }
  std::_Exit(0);
}

// Resident and peak resident size of a process in MB.
std::pair<double, double> Memory(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  double rss = 0, peak = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) rss = std::atof(line.c_str() + 6) / 1024;
    if (line.starts_with("VmHWM:")) peak = std::atof(line.c_str() + 6) / 1024;
  }
  return {rss, peak};
}

std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// One request on the driver's connection; the answer's status.
long Send(CURL* curl, const std::string& url, const std::string* body, const curl_slist* headers) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (body != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  if (CURLcode rc = curl_easy_perform(curl); rc != CURLE_OK) Fail(std::string("request: ") + curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

int Main() {
  // As the server program starts, before any thread exists; the server
  // process forked from this one inherits it.
  base::BoundAllocatorArenas();
  const int reports = bench::Size(100, 3);
  constexpr int kApps = 2000;
  constexpr std::size_t kBytes = 3'900'000;
  // Prepared before the server starts: the driver's memory is not measured.
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; i++) bodies.push_back(Report(kApps, kBytes, i));
  if (bodies[0].size() >= (4u << 20)) Fail("a report is over the upload limit");

  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) Fail("pipe");
  const pid_t child = ::fork();
  if (child < 0) Fail("fork");
  if (child == 0) {
    ::dup2(to_child[0], STDIN_FILENO);
    ::close(to_child[1]);
    ::close(from_child[0]);
    Serve(from_child[1]);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  std::string line;
  for (char c; ::read(from_child[0], &c, 1) == 1 && c != '\n';) line += c;
  char id[128] = {}, cookie[256] = {};
  int port = 0;
  if (std::sscanf(line.c_str(), "%d %127s %255s", &port, id, cookie) != 3) Fail("the server did not start: " + line);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  curl_slist* agent = curl_slist_append(nullptr, fmt::format("Authorization: Bearer {}", kSecret).c_str());
  agent = curl_slist_append(agent, "Content-Type: application/json");
  // As through the proxy in front that ends TLS: the agent API takes plain
  // HTTP only from one.
  agent = curl_slist_append(agent, "X-Forwarded-Proto: https");
  curl_slist* browser = curl_slist_append(nullptr, fmt::format("Cookie: {}", cookie).c_str());

  const auto rest = Memory(child);
  const std::string inventory = base + "/api/v1/agents/" + id + "/inventory";
  if (long s = Send(curl, inventory, &bodies[0], agent); s != 200) Fail(fmt::format("first report: {}", s));
  // Viewed once, so the server keeps the agent's decoded report.
  if (long s = Send(curl, base + "/agents/" + id, nullptr, browser); s != 200) Fail(fmt::format("agent page: {}", s));
  std::vector<double> took;
  for (int i = 0; i < reports; i++) {
    const auto start = Clock::now();
    if (long s = Send(curl, inventory, &bodies[static_cast<std::size_t>(i) % bodies.size()], agent); s != 200) {
      Fail(fmt::format("report {}: {}", i, s));
    }
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const auto after = Memory(child);
  curl_slist_free_all(agent);
  curl_slist_free_all(browser);
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  ::close(to_child[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("the server did not end cleanly");

  std::printf("figure agent_reports_report_size: %.2f MB\n", static_cast<double>(bodies[0].size()) / 1e6);
  std::printf("figure agent_reports_server_rss_at_rest: %.1f MB\n", rest.first);
  std::printf("figure agent_reports_server_rss_after_100_reports: %.1f MB\n", after.first);
  std::printf("figure agent_reports_server_peak_rss: %.1f MB\n", after.second);
  std::printf("figure agent_reports_upload_median: %.1f ms\n", bench::Median(took));
  std::printf("ratio agent_reports_rss_to_200mb_goal: %.3f\n", after.first / 200.0);
  return 0;
}

}  // namespace
}  // namespace quorvane::reportsbench

int main() { return quorvane::reportsbench::Main(); }
