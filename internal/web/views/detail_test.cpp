#include "web/views/detail_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <pugixml.hpp>

#include "html/testing.h"
#include "web/views/import_internal.h"
#include "web/views/testing_internal.h"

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

User Operator() { return User{.Username = "olga", .Role = "operator", .CSRF = "tok-9"}; }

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

}  // namespace
}  // namespace quorvane::web::views
