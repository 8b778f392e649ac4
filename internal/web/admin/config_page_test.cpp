// The settings frame's section choice and notices, and the configuration
// editor over a real config file: pending marks, saves of each kind of
// field, the proxy password outside the file, the proxy test, the restart
// and the way back, against a server with a real database.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "base/file.h"
#include "base/strings.h"
#include "base/wait_testing.h"
#include "config/settings.h"
#include "html/testing.h"
#include "html/writer.h"
#include "httpd/exchange_testing.h"
#include "httpd/pki_testing.h"
#include "store/audit_repo.h"
#include "web/admin/server_settings.h"
#include "web/admin/settings_internal.h"
#include "web/records_testing.h"
#include "web/views/text.h"

namespace quorvane::web {
namespace {

using testing::RecordsServer;
using testing::RecordsServerOptions;
using testing::TestSession;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kConfig =
    "# test configuration\n"
    "\n"
    "server:\n"
    "  http_addr: \"127.0.0.1:8443\"  # web port\n"
    "  data_dir: /var/lib/quorvane\n"
    "  dns_resolvers:\n"
    "    - cloudflare\n"
    "    - google\n"
    "# the directory\n"
    "auth:\n"
    "  local_admin_user: admin\n"
    "logging:\n"
    "  level: info\n";

struct Answer {
  int Status = 0;
  std::string Body;
  httpd::Headers Header;
};

// What the server program would hand the editor, with the proxy password in
// memory and every proxy test recorded.
struct FakeProgram {
  std::optional<std::string> password;
  bool failPasswordStore = false;
  std::vector<std::string> tested;
  ProxyCheck answer{.OK = true, .Took = std::chrono::microseconds(250400), .Via = "http://proxy.test:3128"};
  std::atomic<int> restarts = 0;
};

class ConfigPageTest : public ::testing::Test {
 protected:
  explicit ConfigPageTest(bool restart = false, config::Environment env = {}) {
    path_ = (dir_.Path() / "config.yaml").string();
    EXPECT_TRUE(base::WriteFileAtomic(path_, kConfig, base::FileMode::OwnerOnly));
    auto view = config::LoadSettings(path_, env);
    EXPECT_TRUE(view) << view.error().Message();
    ConfigDeps deps;
    deps.Path = path_;
    if (view) deps.Running.insert(view->Values.begin(), view->Values.end());
    deps.Env = env;
    if (restart) {
      deps.Restart = [this]() -> Result<void> {
        program_.restarts++;
        return Ok();
      };
    }
    deps.ProxyPassword = [this](const base::Context&) -> Result<base::Secret> {
      return base::Secret(program_.password.value_or(""));
    };
    deps.SaveProxyPassword = [this](const base::Context&, const base::Secret& s) -> Result<void> {
      if (program_.failPasswordStore) return Error("settings table locked");
      program_.password = std::string(s.View());
      return Ok();
    };
    deps.TestProxy = [this](const base::Context&, std::string_view proxy, const std::vector<std::string>& exceptions) {
      program_.tested.push_back(std::string(proxy) + " | " + base::Join(exceptions, ","));
      return program_.answer;
    };
    t_ = std::make_unique<RecordsServer>(RecordsServerOptions{
        .Adjust = [deps = std::move(deps)](ServerOptions& o) mutable { o.config = std::move(deps); }});
    admin_ = t_->Session("ann", "admin");
  }

  Answer Serve(std::string method, std::string target, const Fields& fields = {}, std::string hx_target = "",
               std::string lang = "en") {
    httpd::Values v;
    if (method == "POST") v.Add("csrf_token", admin_.CSRF);
    for (const auto& [k, val] : fields) v.Add(k, val);
    httpd::TestRequest req{.Method = std::move(method), .Target = std::move(target), .Body = v.Encode()};
    req.Header.Set("Host", "certs.example.test");
    req.Header.Set("Accept-Language", lang);
    if (req.Method == "POST") req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    if (!hx_target.empty()) req.Header.Set("HX-Target", hx_target);
    req.Header.Set("Cookie", t_->CookieName() + "=" + admin_.Token);
    auto got = httpd::ServeForTest(t_->Handler(), std::move(req));
    return {.Status = got.Status, .Body = got.Body, .Header = got.Header};
  }

  std::string File() const { return base::ReadFile(path_).value_or(""); }

  std::vector<store::AuditEntry> Audit(std::string_view action) {
    std::vector<store::AuditEntry> out;
    auto listed = t_->audit().List(t_->ctx(), 100).value();
    for (auto& e : listed) {
      if (e.Action == action) out.push_back(e);
    }
    return out;
  }

  base::TempDir dir_ = base::TempDir::Make("config-page").value();
  std::string path_;
  FakeProgram program_;
  std::unique_ptr<RecordsServer> t_;
  TestSession admin_;
};

std::string ActiveSection(const std::string& body) {
  pugi::xml_document doc;
  EXPECT_TRUE(html::ParsePageForTest(body, doc));
  auto href = html::XPathAttribute(doc, "//nav[@class='set-nav']/a[@aria-current='page']", "href");
  return href ? href->substr(std::string_view("/settings?s=").size()) : "";
}

TEST_F(ConfigPageTest, SectionChoiceAndNotices) {
  const struct {
    std::string_view name;
    std::string target;
    std::string section;
    std::string shows;  // a text the open section shows; empty for none
    std::string hides;  // a text it must not show
  } kCases[] = {
      {"no parameters", "/settings", "update", "", ""},
      {"configuration section", "/settings?s=web", "web", "", ""},
      {"IDs compare exactly", "/settings?s=Account", "update", "", ""},
      {"unknown section", "/settings?s=nosuch", "update", "", ""},
      {"two-factor notice", "/settings?2fa=enabled", "account", "Two-factor authentication enabled.", ""},
      {"two-factor error", "/settings?2fa=denied", "account", "Wrong password or two-factor code. Nothing was changed.",
       "Two-factor authentication enabled."},
      {"notice outside its section", "/settings?s=dns&2fa=enabled", "dns", "Two-factor authentication enabled.", ""},
      {"error only in account", "/settings?s=dns&2fa=denied", "dns", "", "Wrong password or two-factor code."},
      {"2fa decides, dns notice shows", "/settings?2fa=x&dns=saved", "account",
       "The DNS servers are saved and apply from the next check on.", ""},
      {"first notice wins", "/settings?s=crl&https=set&dns=invalid", "crl", "Invalid DNS server",
       "The certificate is being set up"},
      {"empty notice picks nothing", "/settings?2fa=", "update", "", ""},
      {"empty notice, next one decides", "/settings?2fa=&dns=saved", "dns",
       "The DNS servers are saved and apply from the next check on.", ""},
      {"https", "/settings?https=invalid", "https", "Unknown certificate.", ""},
      {"crl", "/settings?crl=saved", "crl", "Settings of the revocation lists saved.", ""},
      {"ldap saved", "/settings/ldap?saved=1", "ldap", "Saved. Directory sign-in applies from the next sign-in.", ""},
      {"ldap by s", "/settings?s=ldap&saved=1", "ldap", "Saved. Directory sign-in applies from the next sign-in.", ""},
      {"ldap route, other s", "/settings/ldap?s=crl", "crl", "", ""},
      {"config route default", "/settings/config", "server", "", ""},
      {"config saved", "/settings/config?s=proxy&saved=1", "proxy", "Saved. The changes apply after a restart.", ""},
      {"saved outranks restart", "/settings/config?s=web&saved=1&restart=failed", "web",
       "Saved. The changes apply after a restart.", "cannot restart itself"},
      {"restart failed", "/settings/config?restart=failed", "server",
       "Quorvane does not run as a service and cannot restart itself.", ""},
      {"update carries the editor", "/settings?s=update&saved=1", "update", "Saved. The changes apply after a restart.",
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Serve("GET", c.target, {}, "set-body");
    ASSERT_EQ(got.Status, 200) << got.Body;
    EXPECT_EQ(ActiveSection(got.Body), c.section);
    if (!c.shows.empty()) {
      EXPECT_NE(got.Body.find(c.shows), std::string::npos) << got.Body;
    }
    if (!c.hides.empty()) {
      EXPECT_EQ(got.Body.find(c.hides), std::string::npos);
    }
  }
}

TEST_F(ConfigPageTest, BodyAloneOnlyForSetBody) {
  const struct {
    std::string_view name;
    std::string header;
    bool whole;
  } kCases[] = {{"set-body", "set-body", false}, {"other target", "set-bodyx", true}, {"no header", "", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Serve("GET", "/settings?s=proxy", {}, c.header);
    EXPECT_EQ(got.Status, 200);
    EXPECT_EQ(got.Body.find("<html") != std::string::npos, c.whole);
    std::string vary;
    for (auto v : got.Header.Values("Vary")) vary += std::string(v) + ";";
    EXPECT_NE(vary.find("HX-Target"), std::string::npos) << vary;
  }
}

TEST_F(ConfigPageTest, NoticesInGerman) {
  base::Context de = i18n::WithLang(base::Context::Background(), "de");
  const struct {
    std::string_view target, key;
  } kCases[] = {
      {"/settings?2fa=enabled", "settings.flash.2fa_enabled"},
      {"/settings?2fa=disabled", "settings.flash.2fa_disabled"},
      {"/settings?2fa=wait", "settings.flash.2fa_wait"},
      {"/settings?2fa=denied", "settings.flash.2fa_denied"},
      {"/settings?2fa=expired", "settings.flash.2fa_expired"},
      {"/settings?2fa=invalid", "settings.flash.2fa_invalid"},
      {"/settings?dns=saved", "settings.flash.dns_saved"},
      {"/settings?dns=invalid", "settings.flash.dns_invalid"},
      {"/settings?https=set", "settings.flash.https_set"},
      {"/settings?https=invalid", "settings.flash.https_invalid"},
      {"/settings?s=crl&crl=saved", "settings.flash.crl_saved"},
      {"/settings/ldap?saved=1", "ldap.saved"},
      {"/settings/config?s=web&saved=1", "cfg.saved"},
      {"/settings/config?restart=failed", "cfg.restart_failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    std::string want = views::T(de, c.key);
    ASSERT_NE(want, views::T(i18n::WithLang(base::Context::Background(), "en"), c.key)) << "a German text of its own";
    auto got = Serve("GET", std::string(c.target), {}, "set-body", "de");
    std::string escaped;
    html::AppendEscaped(escaped, want, html::EscapeMode::Text);
    EXPECT_NE(got.Body.find(escaped), std::string::npos) << want;
  }
}

TEST_F(ConfigPageTest, SaveWritesOnlyChangedLinesAndAuditsKeys) {
  auto got = Serve("POST", "/settings/config",
                   {{"s", "web"}, {"server.http_addr:host", "::"}, {"server.http_addr:port", " 443 "},
                    {"auth.session_ttl", " 8h "}});
  ASSERT_EQ(got.Status, 303) << got.Body;
  EXPECT_EQ(got.Header.Get("Location"), "/settings/config?s=web&saved=1");
  std::string file = File();
  EXPECT_NE(file.find("# test configuration\n\nserver:\n"), std::string::npos) << file;
  EXPECT_NE(file.find("[::]:443"), std::string::npos) << file;
  EXPECT_NE(file.find("  # web port"), std::string::npos) << file;
  EXPECT_NE(file.find("# the directory\n"), std::string::npos) << file;
  EXPECT_NE(file.find("  session_ttl: \"8h\"\n"), std::string::npos) << file;
  auto audit = Audit("config_save");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Target, "config.yaml");
  EXPECT_EQ(audit[0].Detail, "auth.session_ttl, server.http_addr");

  auto page = Serve("GET", "/settings/config?s=web", {}, "set-body");
  pugi::xml_document doc;
  ASSERT_TRUE(html::ParsePageForTest(page.Body, doc));
  // Both keys differ from the values the server started with.
  EXPECT_NE(page.Body.find("server.http_addr"), std::string::npos);
  EXPECT_EQ(File(), file);
}

TEST_F(ConfigPageTest, PendingUntilSavedBackToTheStartingValue) {
  auto pending = [&] {
    auto page = Serve("GET", "/settings/config?s=server", {}, "set-body");
    pugi::xml_document doc;
    EXPECT_TRUE(html::ParsePageForTest(page.Body, doc));
    std::vector<std::string> keys;
    for (auto& n : doc.select_nodes("//div[.//span[contains(@class,'text-warn') and contains(@class,'rounded-full')]]"
                                    "[.//input or .//select][not(.//div[.//input])]//*[@name]")) {
      keys.push_back(n.node().attribute("name").value());
    }
    return keys;
  };
  EXPECT_TRUE(pending().empty());
  ASSERT_EQ(Serve("POST", "/settings/config", {{"s", "server"}, {"server.data_dir", "/srv/q"}}).Status, 303);
  EXPECT_EQ(pending(), std::vector<std::string>{"server.data_dir"});
  ASSERT_EQ(Serve("POST", "/settings/config", {{"s", "server"}, {"server.data_dir", "/var/lib/quorvane"}}).Status, 303);
  EXPECT_TRUE(pending().empty());
  // A secret stays pending once saved: its value cannot be compared.
  ASSERT_EQ(Serve("POST", "/settings/config", {{"s", "auth"}, {"server.api_token", "t0k"}}).Status, 303);
  ASSERT_EQ(Serve("POST", "/settings/config", {{"s", "auth"}, {"clear:server.api_token", "1"}}).Status, 303);
  auto page = Serve("GET", "/settings/config?s=auth", {}, "set-body");
  EXPECT_NE(page.Body.find("rounded-full bg-warn-bg"), std::string::npos) << page.Body;
}

TEST_F(ConfigPageTest, NoChangesWritesNothing) {
  const struct {
    std::string_view name;
    Fields fields;
  } kCases[] = {
      {"same values", {{"s", "server"}, {"server.data_dir", "/var/lib/quorvane"}}},
      {"list without the blank", {{"s", "challenge"}, {"server.dns_resolvers", "cloudflare,google"}}},
      {"listen field untouched", {{"s", "web"}, {"server.http_addr:host", "127.0.0.1"}, {"server.http_addr:port", "8443"}}},
      {"secret left empty", {{"s", "auth"}, {"server.api_token", ""}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Serve("POST", "/settings/config", c.fields);
    EXPECT_EQ(got.Status, 200);
    EXPECT_NE(got.Body.find("No changes."), std::string::npos) << got.Body;
    EXPECT_EQ(File(), kConfig);
  }
  EXPECT_TRUE(Audit("config_save").empty());
}

TEST_F(ConfigPageTest, BadInputIsRefusedOrKeptWhole) {
  const struct {
    std::string_view name;
    Fields fields;
    bool refused;
    std::string key;  // read back as value when not refused
    std::string value;
  } kCases[] = {
      {"newline", {{"s", "server"}, {"server.data_dir", "/data\nmaster_key: x"}}, false, "server.data_dir",
       "/data\nmaster_key: x"},
      {"hash and quotes", {{"s", "server"}, {"server.data_dir", "/d #\"x' y"}}, false, "server.data_dir", "/d #\"x' y"},
      {"colon blank", {{"s", "server"}, {"server.data_dir", "a: b"}}, false, "server.data_dir", "a: b"},
      {"anchor", {{"s", "server"}, {"server.data_dir", "&a *a"}}, false, "server.data_dir", "&a *a"},
      {"long text", {{"s", "server"}, {"server.data_dir", std::string(65536, 'x')}}, false, "server.data_dir",
       std::string(65536, 'x')},
      {"select outside options", {{"s", "logging"}, {"logging.level", "loud"}}, true, "", ""},
      {"int that is none", {{"s", "server"}, {"server.deploy_retries", "many"}}, true, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFileAtomic(path_, kConfig, base::FileMode::OwnerOnly));
    auto got = Serve("POST", "/settings/config", c.fields);
    if (c.refused) {
      EXPECT_EQ(got.Status, 200);
      EXPECT_NE(got.Body.find("role=\"alert\""), std::string::npos) << got.Body;
      EXPECT_EQ(File(), kConfig);
      continue;
    }
    EXPECT_EQ(got.Status, 303) << got.Body;
    auto view = config::LoadSettings(path_, {});
    ASSERT_TRUE(view) << view.error().Message();
    EXPECT_EQ(view->Values[c.key], c.value);
    EXPECT_EQ(view->Values["logging.level"], "info") << "no other key changed";
    EXPECT_NE(File().find("# the directory\n"), std::string::npos);
  }
}

// A value the next start could not open is refused with its reason, and the
// file keeps its old value: the server would not come up again otherwise.
TEST_F(ConfigPageTest, RefusesValuesTheNextStartCannotOpen) {
  const httpd::TestPKI& pki = httpd::TestPKI::Shared();
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Path() / "a-file", "x", base::FileMode::Public));
  const std::string cert = pki.ServerCertA.string(), key = pki.ServerKeyA.string();
  const struct {
    std::string_view name;
    Fields fields;
    std::string reason;  // empty: saved
  } kCases[] = {
      {"data folder that cannot be made", {{"s", "server"}, {"server.data_dir", "a-file/data"}},
       "server.data_dir: &quot;" + (dir_.Path() / "a-file").string() + "&quot; is no folder"},
      {"database in a missing folder", {{"s", "server"}, {"database.dsn", "/nonexistent-folder/quorvane.db"}},
       "database.dsn: folder &quot;/nonexistent-folder&quot; does not exist"},
      {"missing certificate", {{"s", "server"}, {"server.tls_cert", "missing.pem"}, {"server.tls_key", key}},
       "server.tls_cert, server.tls_key: open &quot;" + (dir_.Path() / "missing.pem").string() + "&quot;: no such file"},
      {"key that is no key", {{"s", "server"}, {"server.tls_cert", cert}, {"server.tls_key", "a-file"}},
       "server.tls_cert, server.tls_key: tls: private key"},
      {"certificate with its key", {{"s", "server"}, {"server.tls_cert", cert}, {"server.tls_key", key}}, ""},
      {"data folder made by the start", {{"s", "server"}, {"server.data_dir", "data"}}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFileAtomic(path_, kConfig, base::FileMode::OwnerOnly));
    auto got = Serve("POST", "/settings/config", c.fields);
    if (c.reason.empty()) {
      EXPECT_EQ(got.Status, 303) << got.Body;
      continue;
    }
    EXPECT_EQ(got.Status, 200);
    EXPECT_NE(got.Body.find(c.reason), std::string::npos) << got.Body;
    EXPECT_EQ(File(), kConfig);
  }
}

TEST_F(ConfigPageTest, CraftedFormsWriteNothing) {
  const struct {
    std::string_view name;
    Fields fields;
  } kCases[] = {
      {"directory key", {{"s", "server"}, {"auth.ldap.url", "ldap://evil.test"}}},
      {"unknown key", {{"s", "server"}, {"server.master_key", "abc"}}},
      {"section ldap", {{"s", "ldap"}, {"auth.ldap.url", "ldap://evil.test"}}},
      {"key of another section", {{"s", "web"}, {"logging.level", "debug"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Serve("POST", "/settings/config", c.fields);
    EXPECT_EQ(got.Status, 200) << got.Body;
    EXPECT_EQ(File(), kConfig);
  }
}

TEST_F(ConfigPageTest, ProxyPasswordLeavesTheFile) {
  auto got = Serve("POST", "/settings/config", {{"s", "proxy"}, {"proxy.url", "http://u:s3cret@proxy.test:3128"}});
  ASSERT_EQ(got.Status, 303) << got.Body;
  EXPECT_EQ(File().find("s3cret"), std::string::npos) << File();
  EXPECT_NE(File().find("http://u@proxy.test:3128"), std::string::npos) << File();
  EXPECT_EQ(program_.password, "s3cret");
  auto audit = Audit("config_save");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Detail, "proxy.password, proxy.url");

  auto page = Serve("GET", "/settings/config?s=proxy", {}, "set-body");
  EXPECT_EQ(page.Body.find("s3cret"), std::string::npos);

  // Emptying the address clears the stored password too.
  got = Serve("POST", "/settings/config", {{"s", "proxy"}, {"proxy.url", ""}});
  ASSERT_EQ(got.Status, 303) << got.Body;
  EXPECT_EQ(program_.password, "");
  auto listed = t_->audit().List(t_->ctx(), 100).value();
  for (const auto& e : listed) {
    EXPECT_EQ(e.Detail.find("s3cret"), std::string::npos) << e.Action;
    EXPECT_EQ(e.Detail.find("proxy.test"), std::string::npos) << e.Action;
  }
}

TEST_F(ConfigPageTest, FailedPasswordStoreStillAuditsTheWrittenKeys) {
  program_.failPasswordStore = true;
  auto got = Serve("POST", "/settings/config",
                   {{"s", "proxy"}, {"proxy.url", "http://proxy.test:3128"}, {"proxy.password", "pw"}});
  EXPECT_EQ(got.Status, 200);
  EXPECT_NE(got.Body.find("proxy password: settings table locked"), std::string::npos) << got.Body;
  auto audit = Audit("config_save");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Detail, "proxy.url");
}

TEST_F(ConfigPageTest, ProxyTestSendsTheStoredPasswordOnlyToItsProxy) {
  ASSERT_EQ(Serve("POST", "/settings/config", {{"s", "proxy"}, {"proxy.url", "http://u:pw@proxy.test:3128"}}).Status,
            303);
  const struct {
    std::string_view name;
    Fields fields;
    std::string tested;
  } kCases[] = {
      {"unchanged address", {{"s", "proxy"}, {"proxy.url", "http://u@proxy.test:3128"}, {"proxy.no_proxy", "a, b"}},
       "http://u:pw@proxy.test:3128 | a,b"},
      {"changed address", {{"s", "proxy"}, {"proxy.url", "http://u@other.test:3128"}}, "http://u@other.test:3128 | "},
      {"typed password", {{"s", "proxy"}, {"proxy.url", "http://u@other.test:3128"}, {"proxy.password", "new"}},
       "http://u:new@other.test:3128 | "},
      {"direct", {{"s", "proxy"}, {"proxy.url", ""}}, " | "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    program_.tested.clear();
    auto got = Serve("POST", "/settings/config/test-proxy", c.fields);
    EXPECT_EQ(got.Status, 200);
    ASSERT_EQ(program_.tested.size(), 1u);
    EXPECT_EQ(program_.tested[0], c.tested);
    EXPECT_NE(got.Body.find("answered in 250ms via http://proxy.test:3128"), std::string::npos) << got.Body;
  }
  program_.tested.clear();
  auto refused = Serve("POST", "/settings/config/test-proxy", {{"s", "proxy"}, {"proxy.url", "ftp://proxy.test"}});
  EXPECT_EQ(refused.Status, 200);
  EXPECT_TRUE(program_.tested.empty()) << "an invalid address is never tried";
}

TEST(ProxyCheckDetailTest, Texts) {
  base::Context en = i18n::WithLang(base::Context::Background(), "en");
  const struct {
    std::string_view name;
    ProxyCheck check;
    std::string want;
  } kCases[] = {
      {"answered via proxy", {.OK = true, .Took = std::chrono::microseconds(1234400), .Via = "http://p:1"},
       "www.dorvik.de answered in 1.234s via http://p:1"},
      {"answered directly", {.OK = true, .Took = std::chrono::milliseconds(250)},
       "www.dorvik.de answered in 250ms via a direct connection"},
      {"ok without a time", {.OK = true, .Detail = "cached"}, "cached"},
      {"failed without error", {.OK = false, .Detail = "no answer"}, "no answer"},
      {"failed", {.OK = false, .Via = "http://p:1", .Err = Error("connection refused")},
       "connection refused (via http://p:1)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proxyCheckDetail(en, c.check), c.want);
  }
}

TEST(ConfigFormTest, Kinds) {
  using Map = std::map<std::string, std::string>;
  const struct {
    std::string_view name;
    Fields form;
    std::string section;
    Map env;  // key to variable
    Map values;
    Map secrets;
  } kCases[] = {
      {"listen with IPv4", {{"server.http_addr:host", "0.0.0.0"}, {"server.http_addr:port", " 443 "}}, "web", {},
       {{"server.http_addr", "0.0.0.0:443"}}, {}},
      {"listen with ::", {{"server.http_addr:host", "::"}, {"server.http_addr:port", "443"}}, "web", {},
       {{"server.http_addr", "[::]:443"}}, {}},
      {"listen without its port input", {{"server.http_addr:host", "0.0.0.0"}}, "web", {}, {}, {}},
      {"text trimmed, absent left out", {{"auth.session_ttl", " 8h "}}, "web", {}, {{"auth.session_ttl", "8h"}}, {}},
      {"secret typed, cleared, kept",
       {{"server.api_token", "t0k"}, {"agent.enroll_token", ""}, {"clear:agent.enroll_token", "1"}}, "", {},
       {}, {{"server.api_token", "t0k"}, {"agent.enroll_token", ""}}},
      {"secret empty without the box", {{"server.api_token", ""}, {"clear:server.api_token", "yes"}}, "auth", {}, {},
       {}},
      {"other sections unread", {{"auth.session_ttl", "8h"}, {"logging.level", "debug"}}, "logging", {},
       {{"logging.level", "debug"}}, {}},
      {"environment keys skipped", {{"logging.level", "debug"}, {"logging.format", "json"}}, "logging",
       {{"logging.level", "QUORVANE_LOGGING_LEVEL"}}, {{"logging.format", "json"}}, {}},
      {"no section: every group but the directory", {{"auth.ldap.url", "ldap://x"}, {"update.mode", "off"}}, "", {},
       {{"update.mode", "off"}}, {}},
      {"directory page reads its own", {{"auth.ldap.url", " ldap://x "}, {"auth.ldap.start_tls", "true"}}, "ldap",
       {}, {{"auth.ldap.url", "ldap://x"}, {"auth.ldap.start_tls", "true"}, {"auth.ldap.insecure_skip_verify", "false"}},
       {}},
      {"proxy password in its section", {{"proxy.password", "pw"}}, "proxy", {}, {}, {{"proxy.password", "pw"}}},
      {"proxy password without a section", {{"clear:proxy.password", "1"}}, "", {}, {}, {{"proxy.password", ""}}},
      {"proxy password not elsewhere", {{"proxy.password", "pw"}}, "web", {}, {}, {}},
      {"proxy password not when the environment sets the address", {{"proxy.password", "pw"}}, "proxy",
       {{"proxy.url", "HTTPS_PROXY"}}, {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    httpd::Values form;
    for (const auto& [k, v] : c.form) form.Add(k, v);
    config::SettingsView view;
    view.Env = c.env;
    auto got = configForm(form, view, c.section);
    EXPECT_EQ(got.values, c.values);
    EXPECT_EQ(got.secrets, c.secrets);
  }
}

TEST(NormalizeFormTest, Pieces) {
  const struct {
    std::string_view name, in, want;
  } kCases[] = {
      {"blanks and commas", " a, b ,,c\td ", "a,b,c,d"},
      {"empty", " , \t", ""},
      {"one", "x", "x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalizeForm(c.in), c.want);
  }
}

TEST_F(ConfigPageTest, RestartInAConsoleFails) {
  auto got = Serve("POST", "/settings/config/restart");
  EXPECT_EQ(got.Status, 303);
  EXPECT_EQ(got.Header.Get("Location"), "/settings/config?restart=failed");
}

TEST_F(ConfigPageTest, BackRedirectsOnceTheServerIsNewer) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const struct {
    std::string_view name;
    std::string since;
    bool redirect;
  } kCases[] = {
      {"unreadable", "soon", true},
      {"too large", "9223372036854775808", true},
      {"long ago", "1000", true},
      {"after the start", std::to_string(now.count() + 60), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Serve("GET", "/settings/config/back?since=" + c.since);
    EXPECT_EQ(got.Status, 204);
    EXPECT_EQ(got.Header.Get("HX-Redirect"), c.redirect ? "/settings/config" : "");
  }
}

class ServiceConfigPageTest : public ConfigPageTest {
 protected:
  ServiceConfigPageTest() : ConfigPageTest(true, {{"QUORVANE_LOGGING_LEVEL", "debug"}}) {}
};

TEST_F(ServiceConfigPageTest, RestartShowsThePageThenRestarts) {
  auto got = Serve("POST", "/settings/config/restart");
  EXPECT_EQ(got.Status, 200);
  EXPECT_NE(got.Body.find("/settings/config/back?since="), std::string::npos) << got.Body;
  auto audit = Audit("service_restart");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Target, "quorvane-server");
  EXPECT_EQ(audit[0].Detail, "configuration page");
  EXPECT_TRUE(base::testing::Eventually([&] { return program_.restarts.load() == 1; }, "the restart ran"));
}

TEST_F(ServiceConfigPageTest, EnvironmentKeysAreReadOnly) {
  auto page = Serve("GET", "/settings/config?s=logging", {}, "set-body");
  EXPECT_NE(page.Body.find("QUORVANE_LOGGING_LEVEL"), std::string::npos) << page.Body;
  auto got = Serve("POST", "/settings/config", {{"s", "logging"}, {"logging.level", "error"}});
  EXPECT_EQ(got.Status, 200);
  EXPECT_NE(got.Body.find("No changes."), std::string::npos) << got.Body;
  EXPECT_EQ(File(), kConfig);
}

class NoConfigTest : public ::testing::Test {
 protected:
  RecordsServer t_;
  TestSession admin_ = t_.Session("ann", "admin");
};

TEST_F(NoConfigTest, RoutesAnswer404AndTheFrameHidesTheGroups) {
  for (std::string target : {"/settings/config", "/settings/config/back?since=1"}) {
    SCOPED_TRACE(target);
    auto got = t_.Get(admin_, target);
    EXPECT_EQ(got.Status, 404);
    EXPECT_NE(got.Body.find("data-not-found"), std::string::npos) << got.Body;
  }
  for (std::string target : {"/settings/config", "/settings/config/test-proxy", "/settings/config/restart"}) {
    SCOPED_TRACE(target);
    auto got = t_.Post(admin_, target, {{"s", "web"}});
    EXPECT_EQ(got.Status, 404);
    EXPECT_NE(got.Body.find("data-not-found"), std::string::npos) << got.Body;
  }
  auto page = t_.Get(admin_, "/settings?s=web");
  EXPECT_EQ(ActiveSection(page.Body), "update");
  EXPECT_EQ(page.Body.find("/settings?s=proxy"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::web
