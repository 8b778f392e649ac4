// Service identification: one HTTPS request to the endpoint's start page,
// the signals of its answer and certificate, and the product rules.

#include <curl/curl.h>
#include <openssl/x509.h>

#include <array>
#include <functional>
#include <mutex>

#include "base/strings.h"
#include "i18n/casefold.h"
#include "netscan/netscan_internal.h"
#include "ossl/ossl.h"
#include "ossl/tls_groups.h"

namespace quorvane::netscan {

bool contains(std::string_view text, std::string_view part) {
  if (part.empty()) return false;
  return i18n::ToLower(text).find(i18n::ToLower(part)) != std::string::npos;
}

namespace {

struct productRule {
  std::string_view name;
  std::function<bool(const signals&)> match;
};

const std::vector<productRule>& productRules() {
  static const std::vector<productRule> rules = {
      {"Microsoft Exchange",
       [](const signals& s) {
         return !s.feServer.empty() || contains(s.location, "/owa/") || contains(s.location, "/ecp/");
       }},
      {"PRTG Network Monitor", [](const signals& s) { return contains(s.server, "PRTG"); }},
      {"ScriptRunner", [](const signals& s) { return contains(s.location, "/ScriptRunner/"); }},
      {"MailStore Server", [](const signals& s) { return contains(s.title, "MailStore"); }},
      {"FortiClient EMS",
       [](const signals& s) {
         return contains(s.subject, "FortiClient Enterprise Management") || contains(s.subject, "FortiClient EMS");
       }},
      {"ELSTER-Transfer", [](const signals& s) { return contains(s.title, "ELSTER-Transfer"); }},
      {"enaio", [](const signals& s) { return contains(s.title, "enaio"); }},
      {"Keycloak", [](const signals& s) { return contains(s.title, "Keycloak"); }},
      {"Grafana", [](const signals& s) { return contains(s.title, "Grafana"); }},
      {"ManageEngine ADAudit Plus", [](const signals& s) { return contains(s.title, "ADAudit Plus"); }},
      {"IRIS", [](const signals& s) { return base::ToUpperASCII(s.title).starts_with("IRIS "); }},
      {"WildFly", [](const signals& s) { return contains(s.title, "WildFly"); }},
      {"VisualSVN Server", [](const signals& s) { return contains(s.wwwAuthenticate, "VisualSVN"); }},
      {"OLMERA", [](const signals& s) { return contains(s.title, "OLMERA"); }},
      {"SOLEX", [](const signals& s) { return contains(s.title, "SOLEX"); }},
      {"CETIS", [](const signals& s) { return contains(s.title, "CETIS"); }},
      {"ZEUS", [](const signals& s) { return contains(s.title, "ZEUS WebServices"); }},
      {"AIDA", [](const signals& s) { return contains(s.server, "AIDA") || contains(s.title, "AIDA WebWorkflow"); }},
      {"ScannerVision", [](const signals& s) { return contains(s.title, "ScannerVision"); }},
      {"Progress OpenEdge", [](const signals& s) { return contains(s.title, "OpenEdge"); }},
      {"Dinob", [](const signals& s) { return contains(s.title, "Dinob"); }},
      {"Apache Tomcat",
       [](const signals& s) { return contains(s.title, "Apache Tomcat") || contains(s.server, "Apache-Coyote"); }},
      {"WSUS", [](const signals& s) { return contains(s.server, "Microsoft-IIS") && contains(s.subject, "wsus"); }},
      {"Microsoft IIS", [](const signals& s) { return contains(s.server, "Microsoft-IIS"); }},
      {"nginx", [](const signals& s) { return contains(s.server, "nginx"); }},
      {"Apache httpd", [](const signals& s) { return contains(s.server, "Apache"); }},
  };
  return rules;
}

constexpr std::size_t kBannerTitleBytes = 60;

// Unicode white space as strings.Fields sees it.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string collapseSpace(std::string_view s) {
  std::string out;
  bool pending = false;
  while (!s.empty()) {
    auto r = base::DecodeUTF8(s);
    const std::size_t n = r ? r->Size : 1;
    if (r && isSpaceRune(r->Rune)) {
      pending = !out.empty();
    } else {
      if (pending) out += ' ';
      pending = false;
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

std::size_t findFold(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); i++) {
    if (base::EqualFoldASCII(hay.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

// Cuts s to at most n bytes without splitting a UTF-8 sequence.
std::string_view cutUTF8(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end--;
  return s.substr(0, end);
}

}  // namespace

std::optional<std::string> findTitle(std::string_view body) {
  // A later "<title" can only match when an earlier one does, so the first
  // start decides: its tag ends at the first ">", its text at the first
  // "</title>" after that.
  const std::size_t open = findFold(body, "<title", 0);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t gt = body.find('>', open + 6);
  if (gt == std::string_view::npos) return std::nullopt;
  const std::size_t close = findFold(body, "</title>", gt + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return collapseSpace(body.substr(gt + 1, close - gt - 1));
}

std::string signals::product() const {
  for (const auto& rule : productRules()) {
    if (rule.match(*this)) return std::string(rule.name);
  }
  return {};
}

std::string signals::banner() const {
  std::vector<std::string> parts;
  if (!server.empty()) parts.push_back(server);
  if (!title.empty()) {
    if (title.size() > kBannerTitleBytes) {
      parts.push_back(std::string(cutUTF8(title, kBannerTitleBytes)) + "\u2026");
    } else {
      parts.push_back(title);
    }
  }
  return base::Join(parts, " \u00B7 ");
}

namespace {

struct request {
  const base::Context* ctx = nullptr;
  Conn* conn = nullptr;
  bool handedOut = false;
  signals got;
  std::string body;
  bool headerSeen[4] = {};
};

curl_socket_t openSocket(void* p, curlsocktype, curl_sockaddr*) {
  auto* r = static_cast<request*>(p);
  if (r->handedOut) return CURL_SOCKET_BAD;
  r->handedOut = true;
  return r->conn->FD();
}

int alreadyConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// The connection is ours: it closes when the request ends.
int keepSocket(void*, curl_socket_t) { return 0; }

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* p) {
  auto* r = static_cast<request*>(p);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after an interim one) starts its headers afresh.
    r->got = signals{};
    std::fill(std::begin(r->headerSeen), std::end(r->headerSeen), false);
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  const std::string_view name = base::TrimSpace(line.substr(0, colon));
  const std::string_view value = base::TrimSpace(line.substr(colon + 1));
  static constexpr std::array<std::string_view, 4> kNames = {"Server", "Location", "WWW-Authenticate", "X-FEServer"};
  std::string* fields[4] = {&r->got.server, &r->got.location, &r->got.wwwAuthenticate, &r->got.feServer};
  for (std::size_t i = 0; i < kNames.size(); i++) {
    if (!r->headerSeen[i] && base::EqualFoldASCII(name, kNames[i])) {
      r->headerSeen[i] = true;
      *fields[i] = std::string(value);
    }
  }
  return size * n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* p) {
  auto* r = static_cast<request*>(p);
  const std::size_t room = kMaxBodyBytes - r->body.size();
  r->body.append(data, std::min(room, size * n));
  // Returning short ends the transfer once the limit is reached.
  return r->body.size() >= kMaxBodyBytes ? 0 : size * n;
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<request*>(p)->ctx->Done() ? 1 : 0;
}

void askStartPage(const base::Context& ctx, const probeEnv& env, const std::string& host, int port,
                  base::Duration limit, request& r) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  auto deadline = std::chrono::steady_clock::now() + limit;
  if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
  // The connection goes through the scan's dialer; curl only speaks on it.
  std::optional<Conn> conn = connectTo(ctx, env, host, port, deadline);
  if (!conn) return;
  r.ctx = &ctx;
  r.conn = &*conn;

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return;
  CURL* c = curl.get();
  const std::string hostport = joinHostPort(host, port);
  const std::string url = "https://" + hostport + "/";
  curl_slist* resolve = nullptr;
  if (!isIPLiteral(host)) {
    const std::string pin = host + ":" + std::to_string(port) + ":" +
                            (conn->Peer().find(':') != std::string::npos ? "[" + conn->Peer() + "]" : conn->Peer());
    resolve = curl_slist_append(nullptr, pin.c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> owned_resolve(resolve, &curl_slist_free_all);
  const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (total.count() <= 0) return;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_EC_CURVES, ossl::kProbeKeyExchangeGroups);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &r);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, &alreadyConnected);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &keepSocket);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &r);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // No answer at all leaves every answer signal empty; a body cut short
  // (our own limit, a time limit) is searched as far as it came.
  if (status == 0) {
    r.got = signals{};
    r.body.clear();
  }
  (void)rc;
}

}  // namespace

identity identify(const base::Context& ctx, const probeEnv& env, const std::string& host, int port,
                  base::Duration timeout, const X509& leaf) {
  request r;
  askStartPage(ctx, env, host, port, timeout + std::chrono::seconds(1), r);
  signals s = std::move(r.got);
  if (auto title = findTitle(r.body)) s.title = std::move(*title);
  s.subject = ossl::CommonName(*X509_get_subject_name(&leaf));
  return identity{.product = s.product(), .banner = s.banner()};
}

}  // namespace quorvane::netscan
