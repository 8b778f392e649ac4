// The nginx reader: tokens, statements, includes, the server search and
// its applications, the Windows candidates and reload commands, and input
// that is broken, deep, huge or self-including.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/strings.h"
#include "deploy/shell.h"
#include "discover/containers_internal.h"
#include "discover/nginx_internal.h"
#include "discover/scan_internal.h"
#include "discover/scan_testing.h"

namespace quorvane::discover {
namespace {

using testing::ScanKinds;
using testing::TestRoot;
using Strings = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

std::vector<ngxTok> W(std::initializer_list<std::string_view> parts) {
  std::vector<ngxTok> out;
  for (auto p : parts) {
    const bool punct = p == "{" || p == "}" || p == ";";
    out.push_back({std::string(p), !punct});
  }
  return out;
}

TEST(NginxTokensTest, Table) {
  const struct {
    std::string_view name, in;
    std::vector<ngxTok> want;
  } kCases[] = {
      {"words, punctuation and comments", "a#b c; # all of this\nd{}", W({"a#b", "c", ";", "d", "{", "}"})},
      {"escapes inside quotes", R"("x\"y\\" 'a b')", W({"x\"y\\", "a b"})},
      {"two quotes give an empty word", "\"\" ;", W({"", ";"})},
      {"quoted text inside a word", "pre\"q r\"post;", W({"preq rpost", ";"})},
      {"a variable in braces", "${host}x {", W({"${host}x", "{"})},
      {"a dollar alone does not open a variable", "$ {", W({"$", "{"})},
      {"an unterminated quote runs to the end", "a \"b ; c", W({"a", "b ; c"})},
      {"a variable in braces keeps what it holds", "a x${b ; }", W({"a", "x${b ; }"})},
      {"an unterminated variable runs to the end", "a x${b ;", W({"a", "x${b ;"})},
      {"a backslash outside quotes is literal", "a\\;b", W({"a\\", ";", "b"})},
      {"a backslash ending the text inside quotes", "\"a\\", W({"a\\"})},
      {"carriage returns and tabs separate", "a\r\n\tb", W({"a", "b"})},
      {"NUL and high bytes are word bytes", std::string_view("a\0\xff;", 4), W({std::string_view("a\0\xff", 3), ";"})},
      {"empty", "", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ngxTokens(c.in), c.want);
  }
}

Suggestion NginxSuggestion(std::string cert, std::string key) {
  return Suggestion{.Type = "nginx", .Config = {{"cert_path", std::move(cert)}, {"key_path", std::move(key)}}};
}

TEST(NginxScanTest, ServersAndTheirApplications) {
  const struct {
    std::string_view name;
    Files files;
    std::vector<App> want;
  } kCases[] = {
      {"listen forms and server names",
       {{"/etc/nginx/nginx.conf",
         "http { server { listen 443 ssl http2; listen [::]:443 quic; listen 127.0.0.1; listen 8080;\n"
         "listen unix:/run/n.sock; server_name _ ~^w\\d+ .example.com *.example.org;\n"
         "ssl_certificate c.pem; ssl_certificate_key /etc/ssl/k.pem; } }"}},
       {App{.Kind = "nginx", .Name = "example.com", .Source = "/etc/nginx/nginx.conf",
            .Hosts = {"example.com", "*.example.org"}, .Listen = {"443", "80", "8080", "unix:/run/n.sock"},
            .TLS = true, .CertFile = "/etc/nginx/c.pem", .KeyFile = "/etc/ssl/k.pem",
            .Suggest = NginxSuggestion("/etc/nginx/c.pem", "/etc/ssl/k.pem")}}},
      {"a certificate of http serves the TLS server only",
       {{"/etc/nginx/nginx.conf",
         "http { ssl_certificate /etc/ssl/h.pem; ssl_certificate_key /etc/ssl/h.key;\n"
         "server { listen 443 ssl; } server { listen 80; } }"}},
       {App{.Kind = "nginx", .Source = "/etc/nginx/nginx.conf", .Listen = {"443"}, .TLS = true,
            .CertFile = "/etc/ssl/h.pem", .KeyFile = "/etc/ssl/h.key",
            .Suggest = NginxSuggestion("/etc/ssl/h.pem", "/etc/ssl/h.key")},
        App{.Kind = "nginx", .Source = "/etc/nginx/nginx.conf", .Listen = {"80"}}}},
      {"a certificate without a key names one combined file",
       {{"/etc/nginx/nginx.conf", "http { server { listen 443 ssl; ssl_certificate /etc/ssl/both.pem; } }"}},
       {App{.Kind = "nginx", .Source = "/etc/nginx/nginx.conf", .Listen = {"443"}, .TLS = true,
            .CertFile = "/etc/ssl/both.pem", .KeyFile = "/etc/ssl/both.pem",
            .Suggest = NginxSuggestion("/etc/ssl/both.pem", "/etc/ssl/both.pem")}}},
      {"included servers in sorted order, relative paths from the main folder",
       {{"/etc/nginx/nginx.conf", "events { } http { include sites/*.conf; include a b; }"},
        {"/etc/nginx/sites/b.conf", "server { listen 80; server_name b.test; }"},
        {"/etc/nginx/sites/a.conf",
         "server { listen 443 ssl; server_name a.test; ssl_certificate certs/a.pem; ssl_certificate_key certs/a.key; }"}},
       {App{.Kind = "nginx", .Name = "a.test", .Source = "/etc/nginx/sites/a.conf", .Hosts = {"a.test"},
            .Listen = {"443"}, .TLS = true, .CertFile = "/etc/nginx/certs/a.pem", .KeyFile = "/etc/nginx/certs/a.key",
            .Suggest = NginxSuggestion("/etc/nginx/certs/a.pem", "/etc/nginx/certs/a.key")},
        App{.Kind = "nginx", .Name = "b.test", .Source = "/etc/nginx/sites/b.conf", .Hosts = {"b.test"},
            .Listen = {"80"}}}},
      {"no server gives the bare installation",
       {{"/etc/nginx/nginx.conf", "events { } http { upstream u { server 10.0.0.1; } }"}},
       {App{.Kind = "nginx", .Source = "/etc/nginx/nginx.conf"}}},
      {"a quoted path with a blank, a variable path dropped from the suggestion",
       {{"/etc/nginx/nginx.conf",
         "http { server { listen 443 ssl; ssl_certificate \"/etc/ssl/my cert.pem\"; ssl_certificate_key a\\b; }\n"
         "server { listen 8443 ssl; ssl_certificate /etc/ssl/$ssl_server_name.crt; ssl_certificate_key /k; } }"}},
       {App{.Kind = "nginx", .Source = "/etc/nginx/nginx.conf", .Listen = {"443"}, .TLS = true,
            .CertFile = "/etc/ssl/my cert.pem", .KeyFile = "/etc/nginx/a\\b",
            .Suggest = NginxSuggestion("/etc/ssl/my cert.pem", "/etc/nginx/a\\b")},
        App{.Kind = "nginx", .Source = "/etc/nginx/nginx.conf", .Listen = {"8443"}, .TLS = true,
            .CertFile = "/etc/ssl/$ssl_server_name.crt", .KeyFile = "/k",
            .Suggest = Suggestion{.Type = "nginx", .Config = {{"key_path", "/k"}}}}}},
      {"ssl on, and directives inside location are not the server's",
       {{"/etc/nginx/nginx.conf",
         "http { server { ssl on; location / { ssl_certificate /x.pem; listen 9999; server_name no.test; } } }"}},
       {App{.Kind = "nginx", .Source = "/etc/nginx/nginx.conf", .TLS = true}}},
      {"a handed-down value wins over the inner level; one set later in the level still counts",
       {{"/etc/nginx/nginx.conf",
         "ssl_certificate /top.pem; http { server { listen 443 ssl; } ssl_certificate /http.pem;"
         " ssl_certificate_key /http.key; stream { server { listen 853 ssl; } } }"}},
       {App{.Kind = "nginx", .Source = "/etc/nginx/nginx.conf", .Listen = {"443"}, .TLS = true,
            .CertFile = "/top.pem", .KeyFile = "/http.key", .Suggest = NginxSuggestion("/top.pem", "/http.key")},
        App{.Kind = "nginx", .Source = "/etc/nginx/nginx.conf", .Listen = {"853"}, .TLS = true,
            .CertFile = "/top.pem", .KeyFile = "/http.key", .Suggest = NginxSuggestion("/top.pem", "/http.key")}}},
      {"servers in events, mail and nested in a server are not searched; an unnamed block is",
       {{"/usr/local/nginx/conf/nginx.conf",
         "events { server { listen 1; } } mail { server { listen 2; } }\n"
         "{ server { listen 3; server { listen 4; } } }"}},
       {App{.Kind = "nginx", .Source = "/usr/local/nginx/conf/nginx.conf", .Listen = {"3"}}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestRoot root;
    for (const auto& [path, text] : c.files) root.File(path, text);
    env e = root.Env();
    Report r = ScanKinds(e, {"nginx"});
    EXPECT_TRUE(r.Errors.empty());
    EXPECT_EQ(r.Apps, c.want);
  }
}

TEST(NginxScanTest, SelfIncludesStopAtTheDepthAndTheReadLimits) {
  TestRoot root;
  root.File("/etc/nginx/nginx.conf", "include nginx.conf; server { listen 80; }");
  root.File("/etc/nginx/twice.conf", "include twice.conf; include twice.conf; server { listen 81; }");
  env e = root.Env();
  ngxParser once(base::Context::Background(), e, "/etc/nginx");
  once.file("/etc/nginx/nginx.conf", 0);
  EXPECT_EQ(once.filesRead().size(), 11u) << "depths 0 to 10";
  EXPECT_EQ(nginxServers(once.stmts()).size(), 11u) << "every copy is spliced in";

  ngxParser twice(base::Context::Background(), e, "/etc/nginx");
  twice.file("/etc/nginx/twice.conf", 0);
  EXPECT_GT(twice.attempts(), 2000);
  EXPECT_LE(twice.filesRead().size(), 2000u);
  EXPECT_EQ(nginxServers(twice.stmts()).size(), twice.filesRead().size());

  const auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  ngxParser stopped(ctx, e, "/etc/nginx");
  stopped.file("/etc/nginx/nginx.conf", 0);
  EXPECT_TRUE(stopped.filesRead().empty()) << "an ended scan reads no file";
}

TEST(NginxScanTest, BrokenDeepAndHugeInput) {
  const std::string deep = std::string(100000, '{') + "server { listen 1; }";
  std::string deepServers;
  for (int i = 0; i < 100000; i++) deepServers += "server {";
  const std::string longLine = "server { listen 2; server_name " + std::string(4 * 1024 * 1024, 'a');
  const std::string garbage("\0\xff{\0;}\x01server{listen\0 3;}", 26);
  const struct {
    std::string_view name;
    std::string text;
    std::vector<Strings> listens;  // of each server found
  } kCases[] = {
      {"an unterminated quote swallows the rest", "server { listen 1; } server { listen \"2; }", {{"1"}, {}}},
      {"an unterminated variable swallows the rest", "server { listen 1; server_name ${a; }", {{"1"}}},
      {"an unmatched brace ends the file", "server { listen 1; } } server { listen 2; }", {{"1"}}},
      {"a directive without a semicolon at the end is dropped", "server { listen 1; listen 2", {{"1"}}},
      {"blocks nested 100,000 deep", deep, {{"1"}}},
      {"servers nested 100,000 deep", deepServers, {{}}},
      {"a 4 MiB line without a line feed", longLine, {{"2"}}},
      {"binary garbage with NUL bytes", garbage, {}},
  };
  TestRoot root;
  env e = root.Env();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ngxParser p(base::Context::Background(), e, "/etc/nginx");
    p.text(c.text, "/etc/nginx/nginx.conf", 0);
    std::vector<Strings> got;
    for (const auto& s : nginxServers(p.stmts())) got.push_back(s.listen);
    EXPECT_EQ(got, c.listens);
  }
}

// Random configurations over a few files that include each other, with the
// directives the search reads, blocks it skips, and broken syntax.
class ConfigMaker {
 public:
  explicit ConfigMaker(unsigned seed) : rnd_(seed) {}

  std::string File(int files) {
    std::string out;
    int open = 0;
    const int n = Pick(40);
    for (int i = 0; i < n; i++) {
      switch (Pick(16)) {
        case 0: out += Pick(2) ? "http {" : "stream {"; open++; break;
        case 1: out += "server {"; open++; break;
        case 2: out += Pick(2) ? "{" : "location / {"; open++; break;
        case 3: out += Pick(2) ? "events {" : "upstream u { server a;"; open++; break;
        case 4: if (open > 0 || Pick(4) == 0) { out += "}"; open--; } break;
        case 5: out += "listen " + Port() + (Pick(2) ? " ssl" : "") + (Pick(3) == 0 ? " quic" : "") + ";"; break;
        case 6: out += "server_name " + Name() + " " + Name() + ";"; break;
        case 7: out += "ssl_certificate c" + std::to_string(Pick(4)) + ".pem;"; break;
        case 8: out += "ssl_certificate_key k" + std::to_string(Pick(4)) + ".key;"; break;
        case 9: out += Pick(2) ? "ssl on;" : "ssl off;"; break;
        case 10: if (Pick(3) == 0) out += "include f" + std::to_string(Pick(files)) + (Pick(2) ? ".conf;" : "*;"); break;
        case 11: out += "include a b;"; break;
        case 12: out += "ssl_certificate;"; break;
        case 13: out += "return 200 \"x;{}\";"; break;
        case 14: out += "# a comment }\n"; break;
        default: out += "gzip on;"; break;
      }
      out += Pick(2) ? "\n" : " ";
    }
    if (Pick(8) == 0) out += "listen 9";  // a directive without its semicolon
    return out;
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rnd_); }
  std::string Port() {
    const char* forms[] = {"443", "[::]:8443", "127.0.0.1", "10.0.0.1:80", "unix:/s"};
    return forms[Pick(5)];
  }
  std::string Name() {
    const char* forms[] = {"_", "a.test", ".b.test", "*.c.test", "~^x"};
    return forms[Pick(5)];
  }
  std::mt19937 rnd_;
};

TEST(NginxScanTest, KeepingOnlyWhatTheSearchReadsFindsWhatKeepingEverythingFinds) {
  int withServers = 0;
  for (unsigned seed = 1; seed <= 300; seed++) {
    SCOPED_TRACE(seed);
    TestRoot root;
    ConfigMaker make(seed);
    constexpr int kFiles = 4;
    for (int i = 0; i < kFiles; i++) root.File("/etc/nginx/f" + std::to_string(i) + ".conf", make.File(kFiles));
    env e = root.Env();
    ngxParser kept(base::Context::Background(), e, "/etc/nginx");
    ngxParser all(base::Context::Background(), e, "/etc/nginx", true);
    kept.file("/etc/nginx/f0.conf", 0);
    all.file("/etc/nginx/f0.conf", 0);
    const auto want = nginxServers(all.stmts());
    EXPECT_EQ(nginxServers(kept.stmts()), want);
    EXPECT_EQ(kept.filesRead(), all.filesRead());
    EXPECT_EQ(kept.attempts(), all.attempts());
    EXPECT_LE(kept.stmts().size(), all.stmts().size());
    withServers += !want.empty();
  }
  EXPECT_GT(withServers, 50) << "the generator makes servers";
}

// A truster that refuses every program named nginx.exe.
class NoNginxExe final : public truster {
 public:
  std::optional<distrust> check(env&, std::string_view path, const std::vector<std::string>&) override {
    if (path.ends_with("nginx.exe")) return distrust{i18n::TextOf("msg.scan.untrusted.owner", path, "x")};
    return std::nullopt;
  }
  std::string owner(env&, std::string_view) override { return ""; }
  std::pair<std::string, bool> process(env&, const listener&) override { return {"", false}; }
};

TEST(NginxScanTest, WindowsCandidatesAndReloadCommands) {
  TestRoot root;
  const std::string site = "http { server { listen 443 ssl; ssl_certificate ..\\ssl\\a.pem; ssl_certificate_key b.key; } }";
  root.File("/C/nginx/conf/nginx.conf", site);
  root.File("/C/nginx/nginx.exe", "MZ");
  root.File("/C/nginx-1.26/conf/nginx.conf", site);
  // The NSSM-wrapped service of the registry fixture, without its program.
  root.File("/D/Tools/nginx/conf/nginx.conf", site);
  auto sys = simWinSys::Load(base::ReadFile(std::string(QV_PACKAGE_SOURCE_DIR) + "/testdata/host.reg").value(),
                             std::string(QV_PACKAGE_SOURCE_DIR) + "/testdata/stores");
  ASSERT_TRUE(sys) << sys.error().Message();
  HostAccess host{.root = root.Root(), .goos = "windows", .win = std::shared_ptr<winSys>(std::move(*sys))};
  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted);
    env e = newEnv(host);
    if (!trusted) e.trust = std::make_shared<NoNginxExe>();
    auto r = scanNginx(base::Context::Background(), e);
    ASSERT_EQ(r.apps.size(), 3u);
    Strings sources, reloads, certs, services;
    for (const auto& f : r.apps) {
      sources.push_back(f.app.Source);
      certs.push_back(f.app.CertFile + "|" + f.app.KeyFile);
      const auto& config = f.app.Suggest.value().Config;
      reloads.push_back(config.contains("reload_command") ? config.at("reload_command") : "");
      services.push_back(f.tr.service);
    }
    // Matches of a pattern come back with the simulated host's forward slashes.
    EXPECT_EQ(sources, (Strings{"C:\\nginx\\conf\\nginx.conf", "C:/nginx-1.26/conf/nginx.conf",
                                "D:\\Tools\\nginx\\conf\\nginx.conf"}));
    EXPECT_EQ(certs, (Strings{"C:\\nginx\\ssl\\a.pem|C:\\nginx\\conf\\b.key",
                              "C:\\nginx-1.26\\ssl\\a.pem|C:\\nginx-1.26\\conf\\b.key",
                              "D:\\Tools\\nginx\\ssl\\a.pem|D:\\Tools\\nginx\\conf\\b.key"}));
    EXPECT_EQ(reloads, (Strings{trusted ? deploy::NginxWindowsReload("C:\\nginx") : "", "",
                                "Restart-Service -Name 'nginx'"}));
    EXPECT_EQ(services, (Strings{"", "", "nginx"}));
  }
}

}  // namespace
}  // namespace quorvane::discover
