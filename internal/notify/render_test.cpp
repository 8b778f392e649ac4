#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "base/timefmt.h"
#include "base/zone_testing.h"
#include "deploy/catalog.h"
#include "i18n/catalog.h"
#include "i18n/message.h"
#include "notify/message.h"
#include "notify/render_internal.h"

namespace quorvane::notify {
namespace {

using Facts = std::vector<std::pair<std::string, std::string>>;

// 23:30 UTC is already the next day in Berlin, which shows the local zone.
constexpr std::string_view kExpiry = "2026-03-01T23:30:00Z";
constexpr std::string_view kSeen = "2026-03-01T07:05:00Z";

class RenderTest : public ::testing::Test {
 protected:
  base::testing::ZoneForTest zone_{"Europe/Berlin"};
  base::Time now_ = *base::ParseRFC3339("2026-02-15T10:00:00Z");
};

Event Cert(std::string trigger, bool resolved = false, std::map<std::string, std::string> facts = {}) {
  Event ev;
  ev.Trigger = std::move(trigger);
  ev.Resolved = resolved;
  ev.CommonName = "shop.example.org";
  ev.Facts = std::move(facts);
  ev.Link = "/certificates/c1";
  return ev;
}

Event Agent(bool resolved) {
  Event ev;
  ev.Trigger = "agent_offline";
  ev.Resolved = resolved;
  ev.Subject = "agent";
  ev.CommonName = "web01";
  if (!resolved) ev.Facts = {{"last_seen", std::string(kSeen)}};
  ev.Link = "/agents/a1";
  return ev;
}

Event Server(std::string trigger, std::string cn, std::map<std::string, std::string> facts = {}) {
  Event ev;
  ev.Trigger = std::move(trigger);
  ev.Subject = "server";
  ev.CommonName = std::move(cn);
  ev.Facts = std::move(facts);
  return ev;
}

Facts FactsOf(const Message& m) {
  Facts out;
  for (const auto& f : m.Facts) out.emplace_back(f.Label, f.Value);
  return out;
}

TEST_F(RenderTest, DefaultTextsForEveryTrigger) {
  const std::map<std::string, std::string> exp = {{"expires_at", std::string(kExpiry)}};
  const std::map<std::string, std::string> deploy = {{"target_type", "nginx"}, {"agent", "web01"}};
  const struct {
    std::string name;
    Event ev;
    std::string lang, title, severity, text, label;
    Facts facts;
  } kCases[] = {
      {"issued en", Cert("issued", false, exp), "en", "Quorvane: certificate issued for shop.example.org", "ok", "",
       "Certificate issued", {{"Certificate", "shop.example.org"}, {"Valid until", "2026-03-02"}}},
      {"issued de", Cert("issued", false, exp), "de", "Quorvane: Zertifikat für shop.example.org ausgestellt", "ok", "",
       "Zertifikat ausgestellt", {{"Zertifikat", "shop.example.org"}, {"Gültig bis", "02.03.2026"}}},
      {"renewed en", Cert("renewed", false, exp), "en", "Quorvane: certificate renewed for shop.example.org", "ok", "",
       "Certificate renewed", {{"Certificate", "shop.example.org"}, {"Valid until", "2026-03-02"}}},
      {"renewed de", Cert("renewed", false, exp), "de", "Quorvane: Zertifikat für shop.example.org erneuert", "ok", "",
       "Zertifikat erneuert", {{"Zertifikat", "shop.example.org"}, {"Gültig bis", "02.03.2026"}}},
      {"renew_failed en", Cert("renew_failed", false, exp), "en", "Quorvane: renewal failed for shop.example.org",
       "error", "Quorvane tries again by itself. The next message comes when the renewal works again.",
       "Renewal failed", {{"Certificate", "shop.example.org"}, {"Valid until", "2026-03-02"}}},
      {"renew_failed de", Cert("renew_failed", false, exp), "de", "Quorvane: Erneuerung für shop.example.org fehlgeschlagen",
       "error", "Quorvane versucht es von selbst erneut. Die nächste Nachricht kommt, wenn die Erneuerung wieder funktioniert.",
       "Erneuerung fehlgeschlagen", {{"Zertifikat", "shop.example.org"}, {"Gültig bis", "02.03.2026"}}},
      {"renew_failed resolved en", Cert("renew_failed", true, exp), "en", "Quorvane: renewal works again for shop.example.org",
       "ok", "", "Renewal failed (resolved)", {{"Certificate", "shop.example.org"}, {"Valid until", "2026-03-02"}}},
      {"renew_failed resolved de", Cert("renew_failed", true, exp), "de",
       "Quorvane: Erneuerung für shop.example.org funktioniert wieder", "ok", "", "Erneuerung fehlgeschlagen (behoben)",
       {{"Zertifikat", "shop.example.org"}, {"Gültig bis", "02.03.2026"}}},
      {"expiring 14 en", Cert("expiring", false, {{"expires_at", std::string(kExpiry)}, {"days_left", "14"}}), "en",
       "Quorvane: certificate for shop.example.org expires in 14 days", "warning",
       "The certificate has not been renewed or replaced so far.", "Expiring soon",
       {{"Certificate", "shop.example.org"}, {"Valid until", "2026-03-02"}}},
      {"expiring 14 de", Cert("expiring", false, {{"days_left", "14"}}), "de",
       "Quorvane: Zertifikat für shop.example.org läuft in 14 Tagen ab", "warning",
       "Das Zertifikat wurde bisher weder erneuert noch ersetzt.", "Läuft bald ab", {{"Zertifikat", "shop.example.org"}}},
      {"expiring one en", Cert("expiring", false, {{"days_left", "1"}}), "en",
       "Quorvane: certificate for shop.example.org expires tomorrow", "warning",
       "The certificate has not been renewed or replaced so far.", "Expiring soon", {{"Certificate", "shop.example.org"}}},
      {"expiring one de", Cert("expiring", false, {{"days_left", "1"}}), "de",
       "Quorvane: Zertifikat für shop.example.org läuft morgen ab", "warning",
       "Das Zertifikat wurde bisher weder erneuert noch ersetzt.", "Läuft bald ab", {{"Zertifikat", "shop.example.org"}}},
      {"expiring today en", Cert("expiring", false, {{"days_left", "0"}}), "en",
       "Quorvane: certificate for shop.example.org expires today", "warning",
       "The certificate has not been renewed or replaced so far.", "Expiring soon", {{"Certificate", "shop.example.org"}}},
      {"expiring unreadable days count as today", Cert("expiring", false, {{"days_left", "soon"}}), "en",
       "Quorvane: certificate for shop.example.org expires today", "warning",
       "The certificate has not been renewed or replaced so far.", "Expiring soon", {{"Certificate", "shop.example.org"}}},
      {"expiring absent days count as today de", Cert("expiring"), "de",
       "Quorvane: Zertifikat für shop.example.org läuft heute ab", "warning",
       "Das Zertifikat wurde bisher weder erneuert noch ersetzt.", "Läuft bald ab", {{"Zertifikat", "shop.example.org"}}},
      {"expiring past en", Cert("expiring", false, {{"days_left", "-3"}}), "en",
       "Quorvane: certificate for shop.example.org has expired", "warning",
       "The certificate has not been renewed or replaced so far.", "Expiring soon", {{"Certificate", "shop.example.org"}}},
      {"expiring past de", Cert("expiring", false, {{"days_left", "-3"}}), "de",
       "Quorvane: Zertifikat für shop.example.org ist abgelaufen", "warning",
       "Das Zertifikat wurde bisher weder erneuert noch ersetzt.", "Läuft bald ab", {{"Zertifikat", "shop.example.org"}}},
      {"deploy_failed en", Cert("deploy_failed", false, deploy), "en", "Quorvane: deployment failed for shop.example.org",
       "error", "The new certificate did not reach its target. The next message comes when the deployment works again.",
       "Deployment failed", {{"Certificate", "shop.example.org"}, {"Target", "NGINX (local)"}, {"Agent", "web01"}}},
      {"deploy_failed de", Cert("deploy_failed", false, deploy), "de",
       "Quorvane: Bereitstellung für shop.example.org fehlgeschlagen", "error",
       "Das neue Zertifikat hat sein Ziel nicht erreicht. Die nächste Nachricht kommt, wenn die Bereitstellung wieder "
       "funktioniert.",
       "Bereitstellung fehlgeschlagen", {{"Zertifikat", "shop.example.org"}, {"Ziel", "NGINX (lokal)"}, {"Agent", "web01"}}},
      {"deploy_failed resolved en", Cert("deploy_failed", true, deploy), "en",
       "Quorvane: deployment works again for shop.example.org", "ok", "", "Deployment failed (resolved)",
       {{"Certificate", "shop.example.org"}, {"Target", "NGINX (local)"}, {"Agent", "web01"}}},
      {"deploy_failed resolved de", Cert("deploy_failed", true, deploy), "de",
       "Quorvane: Bereitstellung für shop.example.org funktioniert wieder", "ok", "", "Bereitstellung fehlgeschlagen (behoben)",
       {{"Zertifikat", "shop.example.org"}, {"Ziel", "NGINX (lokal)"}, {"Agent", "web01"}}},
      {"crl_failed en", Server("crl_failed", "Root CA"), "en", "Quorvane: revocation list failing: Root CA", "error", "",
       "Revocation list failing", {}},
      {"crl_failed de", Server("crl_failed", "Root CA"), "de", "Quorvane: Sperrliste gestört: Root CA", "error", "",
       "Sperrliste gestört", {}},
      {"agent_offline en", Agent(false), "en", "Quorvane: agent web01 is not reachable", "warning",
       "The agent has not reported for a while. Deployments on its system wait until it is back.", "Agent not reachable",
       {{"Agent", "web01"}, {"Last contact", "2026-03-01 08:05"}}},
      {"agent_offline de", Agent(false), "de", "Quorvane: Agent web01 ist nicht erreichbar", "warning",
       "Der Agent hat sich eine Weile nicht gemeldet. Bereitstellungen auf seinem System warten, bis er wieder da ist.",
       "Agent nicht erreichbar", {{"Agent", "web01"}, {"Letzter Kontakt", "01.03.2026, 08:05"}}},
      {"agent_offline resolved en", Agent(true), "en", "Quorvane: agent web01 is reachable again", "ok", "",
       "Agent not reachable (resolved)", {{"Agent", "web01"}}},
      {"agent_offline resolved de", Agent(true), "de", "Quorvane: Agent web01 ist wieder erreichbar", "ok", "",
       "Agent nicht erreichbar (behoben)", {{"Agent", "web01"}}},
      {"update_failed en", Server("update_failed", "1.2.3-45", {{"version", "1.2.2-40"}}), "en",
       "Quorvane: update to 1.2.3-45 failed", "error",
       "The new version did not start properly. Quorvane keeps running with version 1.2.2-40.", "Update failed", {}},
      {"update_failed de", Server("update_failed", "1.2.3-45", {{"version", "1.2.2-40"}}), "de",
       "Quorvane: Update auf 1.2.3-45 fehlgeschlagen", "error",
       "Die neue Version ist nicht richtig gestartet. Quorvane läuft mit Version 1.2.2-40 weiter.", "Update fehlgeschlagen",
       {}},
      {"unknown trigger shows its key", Cert("mystery"), "en", "notif.msg.subject.mystery", "info", "",
       "notif.trigger.mystery", {{"Certificate", "shop.example.org"}}},
      {"unreadable expiry leaves the fact out", Cert("issued", false, {{"expires_at", "next week"}}), "en",
       "Quorvane: certificate issued for shop.example.org", "ok", "", "Certificate issued",
       {{"Certificate", "shop.example.org"}}},
      {"unreadable last contact leaves the fact out", [] { auto e = Agent(false); e.Facts["last_seen"] = "x"; return e; }(),
       "en", "Quorvane: agent web01 is not reachable", "warning",
       "The agent has not reported for a while. Deployments on its system wait until it is back.", "Agent not reachable",
       {{"Agent", "web01"}}},
      {"unknown target type shows its key", Cert("deploy_failed", false, {{"target_type", "no-such-type"}}), "en",
       "Quorvane: deployment failed for shop.example.org", "error",
       "The new certificate did not reach its target. The next message comes when the deployment works again.",
       "Deployment failed", {{"Certificate", "shop.example.org"}, {"Target", "no-such-type"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Message m = render({{"language", c.lang}}, now_, c.ev);
    EXPECT_EQ(m.Lang, c.lang);
    EXPECT_EQ(m.Title, c.title);
    EXPECT_EQ(m.Severity, c.severity);
    EXPECT_EQ(m.Text, c.text);
    EXPECT_EQ(m.TriggerLabel, c.label);
    EXPECT_EQ(FactsOf(m), c.facts);
    EXPECT_FALSE(m.Custom);
  }
}

TEST_F(RenderTest, TestEventInBothLanguages) {
  Event ev = testEvent(now_);
  EXPECT_EQ(ev.Facts.at("days_left"), "14");
  EXPECT_EQ(ev.Facts.at("expires_at"), "2026-03-01T10:00:00Z");
  Message en = render({}, now_, ev);
  EXPECT_EQ(en.Title, "Quorvane: test message");
  EXPECT_EQ(en.Severity, "info");
  EXPECT_EQ(en.TriggerLabel, "Expiring soon");
  EXPECT_EQ(FactsOf(en), (Facts{{"Certificate", "www.example.com"}, {"Event", "Expiring soon"}, {"Valid until", "2026-03-01"}}));
  EXPECT_EQ(en.Body(),
            "This message tests the target. A real message looks like this example.\n\nCertificate: www.example.com\n"
            "Event: Expiring soon\nValid until: 2026-03-01");
  Message de = render({{"language", "de"}, {"base_url", "https://q.example"}}, now_, ev);
  EXPECT_EQ(de.Title, "Quorvane: Testnachricht");
  EXPECT_EQ(FactsOf(de), (Facts{{"Zertifikat", "www.example.com"}, {"Ereignis", "Läuft bald ab"}, {"Gültig bis", "01.03.2026"}}));
  EXPECT_EQ(de.Body(),
            "Diese Nachricht testet das Ziel. Eine echte Nachricht sieht aus wie dieses Beispiel.\n\n"
            "Zertifikat: www.example.com\nEreignis: Läuft bald ab\nGültig bis: 01.03.2026\n\nIn Quorvane öffnen: https://q.example/");
}

TEST_F(RenderTest, BodyLinkAndLanguage) {
  Event ev = Cert("renew_failed", false, {{"expires_at", std::string(kExpiry)}});
  ev.Detail = "  acme: order failed  ";
  const struct {
    std::string name;
    Config cfg;
    std::string lang, link, body;
  } kCases[] = {
      {"several slashes join with one", {{"base_url", " https://q.example/// "}}, "en", "https://q.example/certificates/c1",
       "Quorvane tries again by itself. The next message comes when the renewal works again.\n\n"
       "Certificate: shop.example.org\nValid until: 2026-03-02\n\nacme: order failed\n\n"
       "Open in Quorvane: https://q.example/certificates/c1"},
      {"no base url, no link line", {{"language", "fr"}}, "en", "",
       "Quorvane tries again by itself. The next message comes when the renewal works again.\n\n"
       "Certificate: shop.example.org\nValid until: 2026-03-02\n\nacme: order failed"},
      {"blank base url", {{"base_url", " / "}, {"language", "EN"}}, "en", "",
       "Quorvane tries again by itself. The next message comes when the renewal works again.\n\n"
       "Certificate: shop.example.org\nValid until: 2026-03-02\n\nacme: order failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Message m = render(c.cfg, now_, ev);
    EXPECT_EQ(m.Lang, c.lang);
    EXPECT_EQ(m.Link, c.link);
    EXPECT_EQ(m.Body(), c.body);
    EXPECT_EQ(templateData(m).at("link"), c.link);
  }
  // A server event without text, facts or detail leaves no blank lines.
  Message bare = render({}, now_, Server("crl_failed", "Root CA"));
  EXPECT_EQ(bare.Body(), "");
}

TEST_F(RenderTest, DetailInTheChannelsLanguageWhenItAgrees) {
  Event ev = Cert("renew_failed");
  ev.Detail = "notif.msg.open";
  ev.DetailText = "not json";
  EXPECT_EQ(render({{"language", "de"}}, now_, ev).Detail, "notif.msg.open");
  ev.Detail = "Open in Quorvane";
  ev.DetailText = i18n::TextOf("notif.msg.open").Encode();
  Message m = render({{"language", "de"}}, now_, ev);
  EXPECT_EQ(m.Detail, "In Quorvane öffnen");
  ev.Detail = "something else";
  EXPECT_EQ(render({{"language", "de"}}, now_, ev).Detail, "something else");
}

TEST_F(RenderTest, Templates) {
  Event ev = Cert("expiring", false, {{"expires_at", std::string(kExpiry)}, {"days_left", "5"}});
  ev.Detail = "d";
  const Config base = {{"base_url", "https://q.example"}};
  const std::string default_body =
      "The certificate has not been renewed or replaced so far.\n\nCertificate: shop.example.org\n"
      "Valid until: 2026-03-02\n\nd\n\nOpen in Quorvane: https://q.example/certificates/c1";
  const struct {
    std::string name, subject_tmpl, body_tmpl, title, body;
    bool custom;
  } kCases[] = {
      {"suggestion", "Quorvane: {{.common_name}} {{.trigger_label}}", "", "Quorvane: shop.example.org Expiring soon",
       default_body, false},
      {"message reproduces default; link once more", "", "{{.message}}",
       "Quorvane: certificate for shop.example.org expires in 5 days",
       default_body + "\n\nOpen in Quorvane: https://q.example/certificates/c1", true},
      {"missing key gives empty subject", "  {{.nope}} ", "", "", default_body, false},
      {"unclosed placeholder sent as its text", " Hi {{.common_name ", "", "Hi {{.common_name", default_body, false},
      {"unknown function sent as its text", "", "{{upper .x}}", "Quorvane: certificate for shop.example.org expires in 5 days",
       "{{upper .x}}\n\nOpen in Quorvane: https://q.example/certificates/c1", true},
      {"values and local date", "{{.days_left}}|{{.expires_at}}|{{.severity}}|{{.trigger}}|{{.subject}}", "",
       "5|2026-03-02|warning|expiring|Quorvane: certificate for shop.example.org expires in 5 days", default_body, false},
      {"conditions", "{{if .detail}}D{{else}}-{{end}}{{if .agent}}A{{end}}", "", "D", default_body, false},
      {"no escaping", "", "<b>{{.common_name}}</b> & co",
       "Quorvane: certificate for shop.example.org expires in 5 days",
       "<b>shop.example.org</b> & co\n\nOpen in Quorvane: https://q.example/certificates/c1", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Config cfg = base;
    if (!c.subject_tmpl.empty()) cfg["subject_template"] = c.subject_tmpl;
    if (!c.body_tmpl.empty()) cfg["body_template"] = c.body_tmpl;
    Message m = render(cfg, now_, ev);
    EXPECT_EQ(m.Title, c.title);
    EXPECT_EQ(m.Body(), c.body);
    EXPECT_EQ(m.Custom, c.custom);
  }
  // A 1 MB body template is refused by the engine and sent as its own text.
  std::string huge(1 << 20, 'x');
  huge += "{{.common_name}}";
  EXPECT_EQ(render({{"body_template", huge}}, now_, ev).Text, huge);
  // An unreadable expiry stays raw for templates.
  Event odd = Cert("issued", false, {{"expires_at", "soon"}});
  EXPECT_EQ(templateData(render({}, now_, odd)).at("expires_at"), "soon");
}

TEST_F(RenderTest, CheckTemplate) {
  EXPECT_TRUE(CheckTemplate(""));
  EXPECT_TRUE(CheckTemplate("Quorvane: {{.common_name}} {{- if .detail}} {{.detail}}{{end}}"));
  const struct {
    std::string name, tmpl, want;
  } kCases[] = {
      {"unclosed", "{{.common_name", "template: notify:1: unclosed action"},
      {"unknown function", "{{printf \"%s\" .x}}", "template: notify:1: function \"printf\" not defined"},
      {"large", std::string((1 << 20) + 1, 'a'), "template: notify: larger than 1048576 bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = CheckTemplate(c.tmpl);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST_F(RenderTest, InvalidUTF8AndMissingCatalogueKey) {
  Event ev = Cert("deploy_failed", false, {{"agent", "we\xff\xfe"}});
  ev.CommonName = "bad\xc3";
  Message m = render({}, now_, ev);
  EXPECT_EQ(m.Title, "Quorvane: deployment failed for bad\xc3");
  EXPECT_EQ(FactsOf(m).back(), (std::pair<std::string, std::string>{"Agent", "we\xff\xfe"}));

  // A key the German catalogue lacks falls back to English; one neither has shows itself.
  i18n::Catalogs saved = i18n::Loaded();
  i18n::Catalogs changed = saved;
  changed.ByLang["de"].erase("notif.msg.subject.renewed");
  changed.ByLang["de"].erase("notif.msg.open");
  changed.ByLang["en"].erase("notif.msg.open");
  changed.ByLang["de"].erase("deploy.nginx.label");
  changed.ByLang["en"].erase("deploy.nginx.label");
  i18n::ReplaceCatalogsForTest(changed);
  Message de = render({{"language", "de"}, {"base_url", "https://q"}}, now_, Cert("renewed"));
  std::string type_label = deployLabel("de", "nginx");
  i18n::ReplaceCatalogsForTest(saved);
  std::string want_label;
  for (const auto& info : deploy::Catalog()) {
    if (info.Type == "nginx") want_label = info.Label;
  }
  EXPECT_EQ(type_label, want_label);
  EXPECT_EQ(de.Title, "Quorvane: certificate renewed for shop.example.org");
  EXPECT_EQ(de.OpenLabel, "notif.msg.open");
  EXPECT_EQ(de.Body(), "Zertifikat: shop.example.org\n\nnotif.msg.open: https://q/certificates/c1");
}

TEST(DeployLabelTest, CatalogueThenTypeListThenKey) {
  EXPECT_EQ(deployLabel("de", "nginx"), "NGINX (lokal)");
  EXPECT_EQ(deployLabel("en", "nginx"), "NGINX (local)");
  EXPECT_EQ(deployLabel("en", "no-such-type"), "no-such-type");
}

}  // namespace
}  // namespace quorvane::notify
