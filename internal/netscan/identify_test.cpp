#include <gtest/gtest.h>

#include "netscan/netscan_internal.h"

namespace quorvane::netscan {
namespace {

TEST(ProductTest, RulesInTableOrder) {
  const struct {
    std::string_view name;
    signals in;
    std::string_view want;
  } kCases[] = {
      {.name = "redirect under owa", .in = {.location = "https://mail.corp/owa/auth"}, .want = "Microsoft Exchange"},
      {.name = "redirect under ecp", .in = {.location = "/ECP/"}, .want = "Microsoft Exchange"},
      {.name = "any X-FEServer", .in = {.server = "Microsoft-IIS/10.0", .feServer = "x"}, .want = "Microsoft Exchange"},
      {.name = "IIS redirecting to owa", .in = {.server = "Microsoft-IIS/10.0", .location = "/owa/"},
       .want = "Microsoft Exchange"},
      {.name = "PRTG", .in = {.server = "PRTG/23.1"}, .want = "PRTG Network Monitor"},
      {.name = "ScriptRunner", .in = {.location = "/scriptrunner/portal"}, .want = "ScriptRunner"},
      {.name = "MailStore", .in = {.title = "MailStore Server Login"}, .want = "MailStore Server"},
      {.name = "FortiClient by subject alone", .in = {.subject = "FortiClient Enterprise Management Server"},
       .want = "FortiClient EMS"},
      {.name = "FortiClient short", .in = {.subject = "fortiCLIENT ems"}, .want = "FortiClient EMS"},
      {.name = "ELSTER", .in = {.title = "ELSTER-Transfer"}, .want = "ELSTER-Transfer"},
      {.name = "enaio", .in = {.title = "ENAIO webclient"}, .want = "enaio"},
      {.name = "Keycloak", .in = {.title = "Welcome to Keycloak"}, .want = "Keycloak"},
      {.name = "Grafana behind nginx", .in = {.server = "nginx", .title = "Grafana"}, .want = "Grafana"},
      {.name = "no title behind nginx", .in = {.server = "nginx/1.22.1"}, .want = "nginx"},
      {.name = "ADAudit", .in = {.title = "ADAudit Plus"}, .want = "ManageEngine ADAudit Plus"},
      {.name = "iris in lower case", .in = {.title = "iris login"}, .want = "IRIS"},
      {.name = "Iris without the blank", .in = {.title = "Iris"}, .want = ""},
      {.name = "WildFly", .in = {.title = "Welcome to WildFly"}, .want = "WildFly"},
      {.name = "VisualSVN", .in = {.wwwAuthenticate = "Basic realm=\"VisualSVN Server\""}, .want = "VisualSVN Server"},
      {.name = "OLMERA", .in = {.title = "olmera"}, .want = "OLMERA"},
      {.name = "SOLEX", .in = {.title = "SOLEX"}, .want = "SOLEX"},
      {.name = "CETIS", .in = {.title = "CETIS portal"}, .want = "CETIS"},
      {.name = "ZEUS", .in = {.title = "ZEUS WebServices"}, .want = "ZEUS"},
      {.name = "AIDA by server", .in = {.server = "AIDA/1"}, .want = "AIDA"},
      {.name = "AIDA by title", .in = {.title = "AIDA WebWorkflow"}, .want = "AIDA"},
      {.name = "ScannerVision", .in = {.title = "ScannerVision"}, .want = "ScannerVision"},
      {.name = "OpenEdge", .in = {.title = "Progress OpenEdge"}, .want = "Progress OpenEdge"},
      {.name = "Dinob", .in = {.title = "Dinob"}, .want = "Dinob"},
      {.name = "Tomcat by Coyote", .in = {.server = "Apache-Coyote/1.1"}, .want = "Apache Tomcat"},
      {.name = "Tomcat by title", .in = {.server = "Apache", .title = "Apache Tomcat/10.1"}, .want = "Apache Tomcat"},
      {.name = "WSUS in any case", .in = {.server = "Microsoft-IIS/10.0", .subject = "WsUs01.corp.example"},
       .want = "WSUS"},
      {.name = "IIS with another certificate", .in = {.server = "Microsoft-IIS/10.0", .subject = "www.example"},
       .want = "Microsoft IIS"},
      {.name = "wsus subject without IIS", .in = {.server = "nginx", .subject = "wsus"}, .want = "nginx"},
      {.name = "Apache httpd", .in = {.server = "Apache/2.4.57 (Debian)"}, .want = "Apache httpd"},
      {.name = "nothing", .in = {}, .want = ""},
      {.name = "TLS without HTTP", .in = {.subject = "printer.local"}, .want = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.in.product(), c.want);
  }
}

TEST(BannerTest, ServerAndShortenedTitle) {
  const std::string seventy(70, 't');
  const struct {
    std::string_view name;
    signals in;
    std::string want;
  } kCases[] = {
      {.name = "neither", .in = {}, .want = ""},
      {.name = "server only", .in = {.server = "nginx"}, .want = "nginx"},
      {.name = "title only", .in = {.title = "Grafana"}, .want = "Grafana"},
      {.name = "both", .in = {.server = "Apache", .title = "Home"}, .want = "Apache \u00B7 Home"},
      {.name = "title of 70 bytes", .in = {.server = "Apache", .title = seventy},
       .want = "Apache \u00B7 " + std::string(60, 't') + "\u2026"},
      {.name = "title of exactly 60 bytes stays", .in = {.title = std::string(60, 'x')}, .want = std::string(60, 'x')},
      // 59 ASCII bytes and a two-byte letter: the cut keeps whole letters.
      {.name = "cut before a split letter", .in = {.title = std::string(59, 'a') + "\u00E9\u00E9"},
       .want = std::string(59, 'a') + "\u2026"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.in.banner(), c.want);
  }
}

TEST(TitleTest, ShortestInnerTextAcrossLines) {
  const std::string never_closed = "<title>" + std::string(96 * 1024, 'x');
  const struct {
    std::string_view name;
    std::string body;
    std::optional<std::string> want;
  } kCases[] = {
      {.name = "plain", .body = "<html><title>Grafana</title></html>", .want = "Grafana"},
      {.name = "any case with attributes", .body = "<TITLE lang=\"de\">Anmeldung</Title>", .want = "Anmeldung"},
      {.name = "over several lines",
       .body = "<title>\n    PRTG\n\t  Network   Monitor\r\n</title>",
       .want = "PRTG Network Monitor"},
      {.name = "first of two", .body = "<title>one</title><title>two</title>", .want = "one"},
      {.name = "entities and tags stay", .body = "<title>a &amp; <b>b</b></title>", .want = "a &amp; <b>b</b>"},
      {.name = "tag name prefix counts", .body = "<titles>x</title>", .want = "x"},
      {.name = "unicode blanks", .body = "<title>\u00A0a\u2003b\u3000</title>", .want = "a b"},
      {.name = "empty", .body = "<title></title>", .want = ""},
      {.name = "never closed", .body = never_closed, .want = std::nullopt},
      {.name = "tag never ends", .body = "<title", .want = std::nullopt},
      {.name = "none", .body = "<h1>Welcome</h1>", .want = std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findTitle(c.body), c.want);
  }
}

TEST(ContainsTest, CaseInsensitiveAndEmptyPart) {
  EXPECT_FALSE(contains("anything", ""));
  EXPECT_FALSE(contains("", ""));
  EXPECT_FALSE(contains("", "nginx"));
  EXPECT_TRUE(contains("NGINX/1.22", "nginx"));
  EXPECT_TRUE(contains("GRÜNE Seite", "grüne"));
  EXPECT_FALSE(contains("Apache", "Apache-Coyote"));
}

}  // namespace
}  // namespace quorvane::netscan
