#include "web/views/detail_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "html/testing.h"
#include "web/views/cert_pages.h"
#include "web/views/import_internal.h"
#include "web/views/revocation_internal.h"
#include "web/views/testing_internal.h"
#include "web/views/text.h"

namespace quorvane::web::views {
namespace {

using html::ExpectXPath;
using html::ParsePageForTest;
using html::XPathAttribute;
using html::XPathCheck;
using html::XPathCount;
using html::XPathString;
using testing::At;
using testing::Lang;
using testing::Render;

using testing::Operator;

// A fragment of several roots, parsed under one element.
void Parse(pugi::xml_document& doc, const std::string& out) {
  ASSERT_TRUE(ParsePageForTest("<root>" + out + "</root>", doc));
}

TEST(ImportBadgesTest, BadgesInOrder) {
  struct Case {
    const char* name;
    bool imported, internal, is_ca;
    std::string lang;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"none", false, false, false, "en", {}},
      {"imported CA certificate", true, false, true, "en", {"Imported", "CA"}},
      {"local CA leaf", false, true, false, "en", {"Local CA"}},
      {"all three", true, true, true, "en", {"Imported", "Local CA", "CA"}},
      {"CA in German", true, false, true, "de", {"Importiert", "CA"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertRow cert{.ID = "c1"};
    cert.Imported = c.imported;
    cert.Internal = c.internal;
    cert.IsCA = c.is_ca;
    pugi::xml_document doc;
    Parse(doc, Render(Lang(c.lang), importBadges(Lang(c.lang), cert)));
    std::vector<std::string> texts;
    for (const auto& n : doc.select_nodes("/root/span")) {
      texts.push_back(n.node().text().get());
      EXPECT_FALSE(std::string(n.node().attribute("title").value()).empty());
      EXPECT_NE(std::string(n.node().attribute("class").value()).find("badge"), std::string::npos);
    }
    EXPECT_EQ(texts, c.texts);
  }
  CertRow ca{.ID = "c1", .IsCA = true};
  pugi::xml_document doc;
  Parse(doc, Render(Lang("de"), importBadges(Lang("de"), ca)));
  EXPECT_EQ(XPathAttribute(doc, "/root/span", "title"),
            "CA-Zertifikat, das mit dem Ziel \u201eVertrauensspeicher (CA)\u201c an die Agents verteilt wird");
}

TEST(StepperTest, BadgeByDoneLabelByError) {
  TaskRow ok{.ID = "t1", .LastDeployAt = At("2026-03-01T10:00:00Z")};
  TaskRow failed{.ID = "t2", .LastDeployAt = At("2026-03-01T10:00:00Z"), .LastDeployError = "refused"};
  struct Case {
    const char* name;
    CertDetail detail;
    // Per step: "check", "x" or the number; then the label class.
    std::vector<std::pair<std::string, std::string>> want;
  };
  CertDetail never_issued;
  never_issued.Cert.Status = "error";
  CertDetail active;
  active.Cert.Status = "active";
  active.Cert.NotAfter = At("2026-06-01T00:00:00Z");
  active.Tasks = {ok, failed};
  CertDetail pending;
  pending.Cert.Status = "pending";
  const Case cases[] = {
      {"error before any issuance",
       never_issued,
       {{"check", "text-sm text-ok"}, {"x", "text-sm text-crit"}, {"x", "text-sm text-crit"}, {"4", "text-sm text-slate-400"}}},
      {"active, one delivered and one failed",
       active,
       {{"check", "text-sm text-ok"}, {"check", "text-sm text-ok"}, {"check", "text-sm text-ok"},
        {"check", "text-sm text-crit"}}},
      {"pending",
       pending,
       {{"check", "text-sm text-ok"}, {"2", "text-sm text-slate-400"}, {"3", "text-sm text-slate-400"},
        {"4", "text-sm text-slate-400"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(Render(Lang("en"), stepper(Lang("en"), c.detail.Steps())), doc));
    ASSERT_EQ(XPathCount(doc, "/ol/li"), 4u);
    const char* labels[] = {"Defined", "Issued", "Active", "Deployed"};
    for (std::size_t i = 0; i < 4; i++) {
      SCOPED_TRACE(labels[i]);
      pugi::xml_node li = doc.select_nodes("/ol/li")[i].node();
      pugi::xml_node badge = li.first_child();
      const auto& [mark, label_class] = c.want[i];
      if (mark == "check" || mark == "x") {
        EXPECT_EQ(badge.child("svg").empty(), false);
        std::string want_tone = mark == "check" ? "bg-ok-bg text-ok" : "bg-crit-bg text-crit";
        EXPECT_NE(std::string(badge.attribute("class").value()).find(want_tone), std::string::npos);
      } else {
        EXPECT_EQ(std::string(badge.text().get()), mark);
      }
      pugi::xml_node label = badge.next_sibling();
      EXPECT_EQ(std::string(label.text().get()), labels[i]);
      EXPECT_EQ(std::string(label.attribute("class").value()), label_class);
      EXPECT_EQ(label.next_sibling().empty(), i == 3) << "a connecting line after all but the last";
    }
  }
}

TEST(MetaTest, EmptyValueIsADash) {
  struct Case {
    std::string value, shown;
  };
  for (const Case& c : {Case{"", "\u2014"}, Case{"ec256 & <x>", "ec256 & <x>"}}) {
    pugi::xml_document doc;
    Parse(doc, Render(Lang("en"), meta("Key type", c.value)));
    EXPECT_EQ(XPathString(doc, "/root/dt"), "Key type");
    EXPECT_EQ(XPathString(doc, "/root/dd"), c.shown);
  }
}

TEST(AcmeMetaTest, RowsInOrder) {
  struct Case {
    const char* name;
    std::string http, dns;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      {"without validator label", "", "", {"Challenge", "Account", "Key type", "CA", "DNS provider"}},
      {"with validator label second", "Agent web-01", "", {"Challenge", "HTTP-01 answered by", "Account", "Key type", "CA", "DNS provider"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertDetail d;
    d.Cert.Challenge = "http-01";
    d.HTTPValidation = c.http;
    d.KeyType = "ECDSA P-256";
    d.CADir = "https://acme.invalid/dir";
    pugi::xml_document doc;
    Parse(doc, Render(Lang("en"), acmeMeta(Lang("en"), d)));
    std::vector<std::string> terms;
    for (const auto& n : doc.select_nodes("/root/dt")) terms.push_back(n.node().text().get());
    EXPECT_EQ(terms, c.terms);
    EXPECT_EQ(XPathCount(doc, "/root/dd"), c.terms.size());
    EXPECT_EQ(XPathString(doc, "/root/dt[.='Account']/following-sibling::dd[1]"), "\u2014");
    EXPECT_EQ(XPathString(doc, "/root/dt[.='DNS provider']/following-sibling::dd[1]"), "\u2014");
    EXPECT_EQ(XPathCount(doc, "//img"), 0u);
    if (!c.http.empty()) {
      EXPECT_EQ(XPathString(doc, "/root/dd[2]"), c.http);
    }
  }
  CertDetail d;
  d.Cert.Challenge = "dns-01";
  d.DNS = "hetzner";
  pugi::xml_document doc;
  Parse(doc, Render(Lang("en"), acmeMeta(Lang("en"), d)));
  EXPECT_EQ(XPathAttribute(doc, "/root/dd[last()]/span[@class='logo-chip']/img", "src"), "/logo/hetzner");
  EXPECT_EQ(XPathString(doc, "/root/dd[last()]"), "hetzner");
}

TEST(TaskFormTest, LinkToTheDeployPicker) {
  CertDetail d;
  d.Cert.ID = "c1";
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(Render(Lang("en"), taskForm(Lang("en"), Operator(), d)), doc));
  const XPathCheck checks[] = {
      {.name = "href", .xpath = "/div/a", .attribute = "href", .value = "/certificates/c1/tasks/new"},
      {.name = "whole page", .xpath = "/div/a", .attribute = "hx-boost", .value = "false"},
      {.name = "text", .xpath = "/div/a", .text = "Add deployment"},
  };
  ExpectXPath(doc, checks);
}

TaskRow WithProblem(std::string id, std::string reported_id = "") {
  TaskRow t{.ID = std::move(id), .LastDeployAt = At("2026-03-01T10:00:00Z"), .LastDeployError = "refused"};
  t.Problem = ProblemDialog{.Redacted = "{\n  \"domain\": \"domain-1.tld\"\n}",
                            .Plain = "{\n  \"domain\": \"shop.example.org\"\n}",
                            .ReportedID = std::move(reported_id),
                            .ReportedAt = At("2026-02-27T23:30:00Z")};
  return t;
}

TEST(ProblemButtonTest, ReportedMarkOrButton) {
  struct Case {
    const char* name;
    std::string lang;
    TaskRow task;
    std::size_t marks, buttons;
    std::string title;
  };
  const Case cases[] = {
      {"not reported", "en", WithProblem("t1"), 0, 1, "Report a problem"},
      {"reported", "en", WithProblem("t1", "QV-42"), 1, 0, "Reported on 2026-02-28 as QV-42"},
      {"reported, German date", "de", WithProblem("t1", "QV-42"), 1, 0, "Gemeldet am 28.02.2026 als QV-42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(Render(Lang(c.lang), problemButton(Lang(c.lang), c.task)), doc));
    const XPathCheck checks[] = {
        {.name = "mark", .xpath = "/span[@data-problem-reported][@class='inline-flex text-ok']", .count = c.marks},
        {.name = "button", .xpath = "/button[@type='button'][@data-problem-open='t1'][@onclick]", .count = c.buttons},
        {.name = "title", .xpath = "/*", .attribute = "title", .value = c.title},
        {.name = "label", .xpath = "/*", .attribute = "aria-label", .value = c.title},
        {.name = "icon", .xpath = "/*/*[local-name()='svg']", .count = 1},
    };
    ExpectXPath(doc, checks);
  }
}

TEST(ProblemDialogsTest, OneDialogPerUnreportedProblem) {
  CertDetail d;
  d.Cert.ID = "c1";
  d.Tasks = {WithProblem("t1"), TaskRow{.ID = "t-fine"}, WithProblem("t-done", "QV-1"), WithProblem("t2")};
  d.ProblemReopen = "t2";
  pugi::xml_document doc;
  Parse(doc, Render(Lang("en"), problemDialogs(Lang("en"), Operator(), d)));
  const XPathCheck checks[] = {
      {.name = "two dialogs", .xpath = "/root/dialog", .count = 2},
      {.name = "first id", .xpath = "/root/dialog[1]", .attribute = "id", .value = "problem-t1"},
      {.name = "second id", .xpath = "/root/dialog[2]", .attribute = "id", .value = "problem-t2"},
      {.name = "labelled by its title", .xpath = "/root/dialog[1]", .attribute = "aria-labelledby", .value = "problem-title-t1"},
      {.name = "title id", .xpath = "/root/dialog[1]//h2", .attribute = "id", .value = "problem-title-t1"},
      {.name = "title text", .xpath = "/root/dialog[1]//h2", .text = "Report a problem"},
      {.name = "action dialog class", .xpath = "/root/dialog[1]", .attribute = "class", .value = "act-dlg"},
      {.name = "reopen only the named one", .xpath = "/root/dialog[@data-reopen]", .attribute = "id", .value = "problem-t2"},
      {.name = "first posts to its task", .xpath = "/root/dialog[1]/form", .attribute = "action",
       .value = "/certificates/c1/tasks/t1/problem-report"},
      {.name = "second posts to its task", .xpath = "/root/dialog[2]/form", .attribute = "action",
       .value = "/certificates/c1/tasks/t2/problem-report"},
      {.name = "post", .xpath = "/root/dialog[1]/form", .attribute = "method", .value = "post"},
      {.name = "whole page", .xpath = "/root/dialog[1]/form", .attribute = "hx-boost", .value = "false"},
      {.name = "token", .xpath = "/root/dialog[1]/form/input[@name='csrf_token']", .attribute = "value", .value = "tok-9"},
      {.name = "close button", .xpath = "/root/dialog[1]//button[@title='Close'][@type='button'][@onclick]", .count = 1},
      {.name = "replace box checked", .xpath = "/root/dialog[1]//input[@type='checkbox'][@name='replace'][@value='1']",
       .attribute = "checked", .value = "checked"},
      {.name = "replace swaps", .xpath = "/root/dialog[1]//input[@name='replace']", .attribute = "onchange",
       .value = "var f=this.form;f.querySelector('[data-redacted]').hidden=!this.checked;"
                "f.querySelector('[data-plain]').hidden=this.checked"},
      {.name = "comment label", .xpath = "/root/dialog[1]//label[@for='problem-comment-t1']", .text = "Comment (optional)"},
      {.name = "comment rows", .xpath = "/root/dialog[1]//textarea[@id='problem-comment-t1'][@name='comment']",
       .attribute = "rows", .value = "3"},
      {.name = "comment limit", .xpath = "/root/dialog[1]//textarea", .attribute = "maxlength", .value = "1000"},
      {.name = "comment hint", .xpath = "/root/dialog[1]//textarea", .attribute = "placeholder",
       .value = "What did you change last?"},
      {.name = "redacted shown", .xpath = "/root/dialog[1]//pre[@data-redacted]", .attribute = "hidden", .value = std::nullopt},
      {.name = "redacted text", .xpath = "/root/dialog[1]//pre[@data-redacted]", .text = "{\n  \"domain\": \"domain-1.tld\"\n}"},
      {.name = "plain hidden", .xpath = "/root/dialog[1]//pre[@data-plain]", .attribute = "hidden", .value = "hidden"},
      {.name = "plain text", .xpath = "/root/dialog[1]//pre[@data-plain]", .text = "{\n  \"domain\": \"shop.example.org\"\n}"},
      {.name = "cancel", .xpath = "/root/dialog[1]//button[@type='button'][.='Cancel']", .count = 1},
      {.name = "download", .xpath = "/root/dialog[1]//button[@type='submit'][@name='action'][@value='download']",
       .text = "Save as file"},
      {.name = "send", .xpath = "/root/dialog[1]//button[@type='submit'][@name='action'][@value='send']", .text = "Send"},
      {.name = "reopen script after the dialogs", .xpath = "/root/*[last()][self::script]", .count = 1},
  };
  ExpectXPath(doc, checks);
}

TEST(ProblemDialogsTest, ReopenOnlyWhenAsked) {
  struct Case {
    const char* name;
    std::string reopen;
    std::size_t scripts, marked;
  };
  const Case cases[] = {
      {"not asked", "", 0, 0},
      {"names a reported task", "t-done", 1, 0},
      {"names a task without problem", "t-fine", 1, 0},
      {"names the open problem", "t1", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertDetail d;
    d.Cert.ID = "c1";
    d.Tasks = {WithProblem("t1"), TaskRow{.ID = "t-fine"}, WithProblem("t-done", "QV-1")};
    d.ProblemReopen = c.reopen;
    pugi::xml_document doc;
    Parse(doc, Render(Lang("en"), problemDialogs(Lang("en"), Operator(), d)));
    EXPECT_EQ(XPathCount(doc, "/root/dialog"), 1u);
    EXPECT_EQ(XPathCount(doc, "/root/script"), c.scripts);
    EXPECT_EQ(XPathCount(doc, "/root/dialog[@data-reopen]"), c.marked);
  }
}

TEST(ProblemDialogsTest, HostileReportAndIDsStayText) {
  const std::string hostile = "</pre><script>alert(1)</script> & \u2028" + testing::kBadUTF8 + testing::kLong;
  CertDetail d;
  d.Cert.ID = "\"c'";
  TaskRow t = WithProblem("");
  t.Problem->Redacted = hostile;
  t.Problem->Plain = hostile;
  d.Tasks = {t};
  d.ProblemReopen = "";
  pugi::xml_document doc;
  Parse(doc, Render(Lang("en"), problemDialogs(Lang("en"), Operator(), d)));
  EXPECT_EQ(XPathCount(doc, "//script"), 0u);
  EXPECT_EQ(XPathAttribute(doc, "/root/dialog", "id"), "problem-");
  EXPECT_EQ(XPathCount(doc, "//pre"), 2u);
}

TEST(ImportActionTest, ReplacementWins) {
  struct Case {
    const char* name;
    bool cert, for_ca;
    std::string want;
  };
  const Case cases[] = {
      {"new import", false, false, "/certificates/import"},
      {"into the local CA", false, true, "/ca/certificates/import"},
      {"replacement", true, false, "/certificates/c1/import"},
      {"replacement wins over ForCA", true, true, "/certificates/c1/import"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImportPageData data;
    if (c.cert) data.Cert = CertRow{.ID = "c1"};
    data.ForCA = c.for_ca;
    EXPECT_EQ(importAction(data), c.want);
  }
}


const base::Time kDetailNow = At("2026-03-01T12:00:00Z");

CertDetail AcmeDetail() {
  CertDetail d;
  d.Cert = CertRow{.ID = "c1",
                   .CommonName = "www.example.org",
                   .SANs = {"a.example.org", "b.example.org"},
                   .Status = "active",
                   .Challenge = "dns-01",
                   .NotAfter = kDetailNow + std::chrono::hours(24 * 40)};
  d.Account = "ops@example.org";
  d.KeyType = "ECDSA P-256";
  d.CADir = "https://acme-v02.api.letsencrypt.org/directory";
  d.DNS = "hetzner";
  d.Tasks = {
      TaskRow{.ID = "t1", .Type = "nginx", .Agent = "web-01", .LastDeployAt = kDetailNow - std::chrono::hours(3),
              .Label = "nginx", .Logo = "nginx"},
      TaskRow{.ID = "t2", .Type = "self", .Label = "Quorvane itself", .Logo = "quorvane"},
  };
  d.History = {HistoryRow{.Event = "issued", .Detail = "by ACME", .CreatedAt = kDetailNow - std::chrono::hours(5)},
               HistoryRow{.Event = "created", .CreatedAt = kDetailNow - std::chrono::hours(6)}};
  return d;
}

// The page as the server builds it, or with pieces in place of the local CA's.
pugi::xml_node RenderDetail(pugi::xml_document& doc, const CertDetail& d, const User& user,
                            std::optional<RevocationPieces> pieces = std::nullopt) {
  base::FakeClock clock(kDetailNow);
  auto ctx = Lang("en");
  return testing::RenderMain(
      ctx, pieces ? certificateDetailPage(ctx, clock, d, user, *pieces) : CertificateDetailPage(ctx, clock, d, user),
      doc);
}

User DetailViewer() { return User{.Username = "vic", .Role = "viewer", .CSRF = "tok-v"}; }

TEST(CertificateDetailPageTest, AcmeCertificateForOperatorsAndViewers) {
  struct Case {
    const char* name;
    User user;
    std::size_t op;
  };
  const Case cases[] = {{"operator", Operator(), 1}, {"viewer", DetailViewer(), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertDetail d = AcmeDetail();
    d.Tasks[0].Problem = ProblemDialog{.Redacted = "{}", .Plain = "{}"};
    d.Tasks[0].LastDeployError = "refused";
    pugi::xml_document doc;
    pugi::xml_node main = RenderDetail(doc, d, c.user);
    EXPECT_EQ(XPathString(doc, "/html/head/title"), "www.example.org \u2013 Quorvane");
    const XPathCheck checks[] = {
        {.name = "back link", .xpath = "div[1]//a[@href='/certificates']", .text = "\u2190 Domains"},
        {.name = "heading", .xpath = "div[1]//h1", .text = "www.example.org"},
        {.name = "heading breaks after its dots", .xpath = "div[1]//h1/wbr", .count = 3},
        {.name = "heading's first break", .xpath = "div[1]//h1/wbr[1]/preceding-sibling::text()", .text = "www."},
        {.name = "status badge", .xpath = "div[1]//h1/following-sibling::span[1][contains(@class, 'badge whitespace-nowrap')]",
         .text = "active"},
        {.name = "SANs line", .xpath = "div[1]/div[1]/p", .text = "a.example.org, b.example.org"},
        {.name = "action group", .xpath = "div[1]/div[2]", .count = c.op},
        {.name = "only the edit link",
         .xpath = "div[1]/div[2][count(*)=1]/a[@href='/certificates/c1/edit'][@hx-boost='false']", .count = c.op},
        {.name = "stepper", .xpath = "ol[1]/li", .count = 4},
        {.name = "metadata heading", .xpath = ".//h2[.='Metadata']", .count = 1},
        {.name = "SANs row", .xpath = ".//dl/dt[1][.='SANs']/following-sibling::dd[1]", .text = "a.example.org, b.example.org"},
        {.name = "ACME rows then expiry",
         .xpath = ".//dl/dt[2][.='Challenge']/following-sibling::dt[.='DNS provider']/following-sibling::dt[1][.='Expires']",
         .count = 1},
        {.name = "expiry relative", .xpath = ".//dl/dd[last()]/span[2]", .text = "(in 40 days)"},
        {.name = "tasks in order", .xpath = ".//ul/li[1][@data-task='t1']/following-sibling::li[1][@data-task='t2']",
         .count = 1},
        {.name = "via text", .xpath = ".//li[@data-task='t1']//div[.='via web-01']", .count = 1},
        {.name = "no via without agent", .xpath = ".//li[@data-task='t2']//div[starts-with(., 'via')]", .count = 0},
        {.name = "task logo", .xpath = ".//li[@data-task='t1']//img", .attribute = "src", .value = "/logo/nginx"},
        {.name = "failed badge", .xpath = ".//li[@data-task='t1']//span[contains(@class, 'badge text-xs')]",
         .text = "Failed: refused"},
        {.name = "pending badge", .xpath = ".//li[@data-task='t2']//span[contains(@class, 'badge text-xs')][contains(@class, 'warn')]",
         .text = "Pending"},
        {.name = "problem button", .xpath = ".//li[@data-task='t1']//button[@data-problem-open='t1']", .count = c.op},
        {.name = "redeploy forms", .xpath = ".//form[@action='/certificates/c1/tasks/t1/redeploy']", .count = c.op},
        {.name = "redeploy back", .xpath = ".//form[@action='/certificates/c1/tasks/t1/redeploy']/input[@name='back']",
         .attribute = "value", .value = c.op ? std::optional<std::string_view>("/certificates/c1") : std::nullopt},
        {.name = "edit link", .xpath = ".//a[@href='/certificates/c1/tasks/t1/edit'][@hx-boost='false'][@title='Edit']",
         .count = c.op},
        {.name = "self has no edit link", .xpath = ".//a[@href='/certificates/c1/tasks/t2/edit']", .count = 0},
        {.name = "self removal", .xpath = ".//form[@action='/certificates/c1/tasks/t2/delete']", .count = c.op},
        {.name = "removal confirm", .xpath = ".//form[@action='/certificates/c1/tasks/t1/delete']", .attribute = "data-confirm",
         .value = c.op ? std::optional<std::string_view>("Remove this deployment?") : std::nullopt},
        {.name = "removal csrf", .xpath = ".//form[@action='/certificates/c1/tasks/t1/delete']/input[@name='csrf_token']",
         .attribute = "value", .value = c.op ? std::optional<std::string_view>("tok-9") : std::nullopt},
        {.name = "add deployment", .xpath = ".//a[@href='/certificates/c1/tasks/new'][@hx-boost='false']", .count = c.op},
        {.name = "history entries", .xpath = ".//ol[contains(@class, 'border-l')]/li", .count = 2},
        {.name = "history label", .xpath = ".//ol[contains(@class, 'border-l')]/li[1]/div[1]", .text = "Issued"},
        {.name = "history detail", .xpath = ".//ol[contains(@class, 'border-l')]/li[1]/div[3]", .text = "by ACME"},
        {.name = "no detail line", .xpath = ".//ol[contains(@class, 'border-l')]/li[2]/div", .count = 2},
        {.name = "problem dialog", .xpath = "dialog[@id='problem-t1']", .count = c.op},
        {.name = "no alerts", .xpath = ".//*[@role='alert'][not(@data-form-error)]", .count = 0},
    };
    ExpectXPath(main, checks);
  }
}

TEST(CertificateDetailPageTest, OriginRowsAndHeadLink) {
  struct Case {
    const char* name;
    CertDetail d;
    std::vector<std::string> labels;  // dt texts after SANs, before Expires
    std::vector<std::string> values;
    const char* head_href;
    std::size_t head_boost_off;
  };
  auto with = [](auto change) {
    CertDetail d = AcmeDetail();
    d.Issuer = "CN=Root";
    d.KeyType = "RSA 2048";
    change(d);
    return d;
  };
  const Case cases[] = {
      {"imported with key", with([](CertDetail& d) { d.Cert.Imported = true; d.HasKey = true; }),
       {"Source", "Issuer", "Key type", "Private key"},
       {"Imported (not renewed automatically)", "CN=Root", "RSA 2048", "present (stored encrypted)"},
       "/certificates/c1/import", 1},
      {"imported without key", with([](CertDetail& d) { d.Cert.Imported = true; }),
       {"Source", "Issuer", "Key type", "Private key"},
       {"Imported (not renewed automatically)", "CN=Root", "RSA 2048", "none (certificate only)"},
       "/certificates/c1/import", 1},
      {"local CA certificate of a CA", with([](CertDetail& d) { d.Cert.Internal = true; d.Cert.IsCA = true; d.Cert.LocalCAID = "ca 1"; }),
       {"Source", "Issuer", "Key type"}, {"CA of the local CA (not renewed)", "CN=Root", "RSA 2048"}, "/ca/ca%201", 0},
      {"local CA leaf", with([](CertDetail& d) {
         d.Cert.Internal = true;
         d.Cert.LocalCAID = "ca1";
         d.Purpose = "tls-server";
         d.ValidityDays = 397;
       }),
       {"Source", "Purpose", "Lifetime (days)", "Issuer", "Key type"},
       {"Local CA (renewed automatically)", "TLS server (web servers, services)", "397 days", "CN=Root", "RSA 2048"},
       "/ca/ca1", 0},
      {"unknown purpose shows the key", with([](CertDetail& d) {
         d.Cert.Internal = true;
         d.Cert.LocalCAID = "ca1";
         d.Purpose = "odd";
         d.ValidityDays = 1;
       }),
       {"Source", "Purpose", "Lifetime (days)", "Issuer", "Key type"},
       {"Local CA (renewed automatically)", "localca.purpose.odd", "1 day", "CN=Root", "RSA 2048"}, "/ca/ca1", 0},
      {"revoked local CA leaf", with([](CertDetail& d) {
         d.Cert.Internal = true;
         d.Cert.LocalCAID = "ca1";
         d.Cert.Status = "revoked";
         d.Purpose = "tls-server";
         d.ValidityDays = 397;
       }),
       {"Source", "Purpose", "Lifetime (days)", "Issuer", "Key type"},
       {"Local CA (revoked, no longer renewed)", "TLS server (web servers, services)", "397 days", "CN=Root", "RSA 2048"},
       "/ca/ca1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    pugi::xml_node main = RenderDetail(doc, c.d, Operator());
    std::vector<std::string> labels, values;
    for (auto dt : main.select_nodes(".//dl/dt[position() > 1][not(. = 'Expires')]")) labels.push_back(dt.node().text().get());
    for (auto dd : main.select_nodes(".//dl/dt[position() > 1][not(. = 'Expires')]/following-sibling::dd[1]")) {
      values.push_back(dd.node().text().get());
    }
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(values, c.values);
    // A revoked certificate's days left are no promise of use.
    bool revoked = c.d.Cert.Status == "revoked";
    EXPECT_EQ(XPathString(main, ".//dl/dt[.='Expires']/following-sibling::dd[1]/span[2]"),
              revoked ? "(revoked)" : "(in 40 days)");
    EXPECT_EQ(XPathCount(main, ".//dl/dt[.='Expires']/following-sibling::dd[1]/span[2][contains(@class,'text-crit')]"),
              revoked ? 1u : 0u);
    EXPECT_EQ(XPathAttribute(main, "div[1]/div[2]/a", "href"), c.head_href);
    EXPECT_EQ(XPathCount(main, "div[1]/div[2]/a[@hx-boost='false']"), c.head_boost_off);
    EXPECT_EQ(XPathCount(main, "div[1]/div[2]/a"), 1u);
  }
}

TEST(CertificateDetailPageTest, EmptyListsAlertsAndExpiry) {
  CertDetail d = AcmeDetail();
  d.Cert.SANs.clear();
  d.Cert.NotAfter = {};
  d.Cert.LastError = "rate limited";
  d.Flash = "Report sent.";
  d.Tasks.clear();
  d.History.clear();
  d.Cert.Staging = true;
  for (const User& user : {Operator(), DetailViewer()}) {
    SCOPED_TRACE(user.Role);
    pugi::xml_document doc;
    pugi::xml_node main = RenderDetail(doc, d, user);
    std::size_t op = user.CanOperate() ? 1 : 0;
    const XPathCheck checks[] = {
        {.name = "no SANs line", .xpath = "div[1]/div[1]/p", .count = 0},
        {.name = "SANs row shows the dash", .xpath = ".//dl/dt[1][.='SANs']/following-sibling::dd[1]", .text = "\u2014"},
        {.name = "staging badge", .xpath = "div[1]//span[.='Test certificate (staging)']", .count = 1},
        {.name = "notice", .xpath = "div[2][not(@role)]", .text = "Report sent."},
        {.name = "error alert though active", .xpath = "div[3][@role='alert']", .text = "rate limited"},
        {.name = "no expiry date", .xpath = ".//dl/dd[last()]/span", .count = 1},
        {.name = "dash in the colour for no date", .xpath = ".//dl/dd[last()]/span[@class='text-slate-500']", .text = "\u2014"},
        {.name = "no tasks", .xpath = ".//p[.='No deployment tasks configured.']", .count = 1},
        {.name = "then add deployment",
         .xpath = ".//p[.='No deployment tasks configured.']/following-sibling::div[1]/a[@href='/certificates/c1/tasks/new']",
         .count = op},
        {.name = "no history", .xpath = ".//p[.='No events yet.']", .count = 1},
    };
    ExpectXPath(main, checks);
  }
  d.FlashError = true;
  pugi::xml_document doc;
  pugi::xml_node main = RenderDetail(doc, d, Operator());
  EXPECT_EQ(XPathString(main, "div[2][@role='alert']"), "Report sent.");
}

TEST(CertificateDetailPageTest, FailuresBeforeTheFirstIssueAreFailedIssuances) {
  auto at = [](int hours_ago) { return kDetailNow - std::chrono::hours(hours_ago); };
  const struct {
    std::string_view name;
    bool issued;  // the certificate has an expiry date
    std::vector<HistoryRow> history;
    std::vector<std::string> labels;
  } kCases[] = {
      {.name = "never issued",
       .issued = false,
       .history = {{.Event = "renew_failed", .CreatedAt = at(1)}, {.Event = "renew_failed", .CreatedAt = at(2)},
                   {.Event = "created", .CreatedAt = at(3)}},
       .labels = {"Issuance failed", "Issuance failed", "created"}},
      {.name = "failures on both sides of the first issue",
       .issued = true,
       .history = {{.Event = "renew_failed", .CreatedAt = at(1)}, {.Event = "renewed", .CreatedAt = at(2)},
                   {.Event = "issued", .CreatedAt = at(5)}, {.Event = "renew_failed", .CreatedAt = at(6)}},
       .labels = {"Renewal failed", "Renewed", "Issued", "Issuance failed"}},
      {.name = "issued before the history shown",
       .issued = true,
       .history = {{.Event = "renew_failed", .CreatedAt = at(1)}},
       .labels = {"Renewal failed"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CertDetail d = AcmeDetail();
    if (!c.issued) d.Cert.NotAfter = {};
    d.History = c.history;
    pugi::xml_document doc;
    pugi::xml_node main = RenderDetail(doc, d, DetailViewer());
    std::vector<std::string> labels;
    for (const auto& hit : main.select_nodes(".//ol/li/div[1]")) labels.emplace_back(hit.node().text().get());
    EXPECT_EQ(labels, c.labels);
  }
  CertDetail never = AcmeDetail();
  never.Cert.NotAfter = {};
  never.History = {{.Event = "renew_failed", .CreatedAt = at(1)}};
  auto ctx = Lang("de");
  base::FakeClock clock(kDetailNow);
  pugi::xml_document doc;
  pugi::xml_node main = testing::RenderMain(ctx, CertificateDetailPage(ctx, clock, never, DetailViewer()), doc);
  EXPECT_EQ(XPathString(main, ".//ol/li/div[1]"), T(ctx, "history.issue_failed"));
}

// Pieces that record their calls into calls in place of their bodies.
RevocationPieces RecordingPieces(std::vector<std::string>& calls) {
  RevocationPieces p;
  p.meta = [&calls](const base::Context&, html::Writer& w, const std::optional<CertRevocation>& r) {
    calls.push_back(r ? "meta(" + r->Serial + ")" : "meta(absent)");
    w.Element("dt", {{"data-rec", "meta"}}, "");
  };
  p.sections = [&calls](const base::Context&, html::Writer& w, const User& u, const CertDetail& d) {
    calls.push_back("sections(" + u.Role + "," + d.Cert.ID + ")");
    w.Element("div", {{"data-rec", "sections"}}, "");
  };
  p.actions = [&calls](const base::Context&, html::Writer& w, const User& u, const CertDetail& d) {
    calls.push_back("actions(" + u.Role + "," + d.Cert.ID + ")");
    w.Element("span", {{"data-rec", "actions"}}, "");
  };
  p.dialogs = [&calls](const base::Context&, html::Writer& w, const User& u, const CertDetail& d) {
    calls.push_back("dialogs(" + u.Role + "," + d.Cert.ID + ")");
    w.Element("div", {{"data-rec", "dialogs"}}, "");
  };
  return p;
}

TEST(CertificateDetailPageTest, RevocationPiecesInTheirPlaces) {
  struct Case {
    const char* name;
    bool revocation;
    User user;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"local CA, operator", true, Operator(),
       {"actions(operator,c1)", "meta(0a1b)", "sections(operator,c1)", "dialogs(operator,c1)"}},
      {"local CA, viewer", true, DetailViewer(), {"meta(0a1b)", "sections(viewer,c1)", "dialogs(viewer,c1)"}},
      {"ACME, operator", false, Operator(), {"meta(absent)", "sections(operator,c1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    CertDetail d = AcmeDetail();
    if (c.revocation) {
      d.Cert.Internal = true;
      d.Cert.LocalCAID = "ca1";
      d.Revocation = CertRevocation{.Possible = true, .Serial = "0a1b"};
    }
    pugi::xml_document doc;
    pugi::xml_node main = RenderDetail(doc, d, c.user, RecordingPieces(calls));
    EXPECT_EQ(calls, c.calls);
    const XPathCheck checks[] = {
        {.name = "actions after the head link", .xpath = "div[1]/div[2]/a/following-sibling::span[@data-rec='actions']",
         .count = c.revocation && c.user.CanOperate() ? 1u : 0u},
        {.name = "meta before expiry", .xpath = ".//dl/dt[@data-rec='meta']/following-sibling::dt[1][.='Expires']",
         .count = 1},
        {.name = "sections between facts and tasks",
         .xpath = ".//dl/following-sibling::*[1][@data-rec='sections']/following-sibling::h2[1][.='Deployment tasks']",
         .count = 1},
        {.name = "dialogs after the grid", .xpath = "div[contains(@class, 'grid')]/following-sibling::div[@data-rec='dialogs']",
         .count = c.revocation ? 1u : 0u},
    };
    ExpectXPath(main, checks);
  }
}

}  // namespace
}  // namespace quorvane::web::views
