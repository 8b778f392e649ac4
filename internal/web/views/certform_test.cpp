#include "web/views/certform_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "html/testing.h"
#include "web/views/testing_internal.h"

namespace quorvane::web::views {
namespace {

using html::ExpectXPath;
using html::ParsePageForTest;
using html::XPathAttribute;
using html::XPathCheck;
using html::XPathCount;
using html::XPathString;
using testing::Lang;
using testing::Render;

using testing::Admin;

std::vector<ProjectOption> Projects() {
  return {{.ID = "0123456789abcdef0123456789abcdef", .Name = "Shop", .DNSProvider = "hetzner", .DNSCredentialID = "c1",
           .DNSCredential = "Hetzner main", .CA = "production", .AccountEmail = "ops@example.org"}};
}
std::vector<DNSProviderOption> Providers() { return {{.Code = "hetzner", .Name = "Hetzner", .Keys = {"HETZNER_API_TOKEN"}}}; }
std::vector<CredOption> Creds() { return {{.ID = "c1", .Name = "Hetzner main", .Provider = "hetzner"}}; }
std::vector<HTTPAgentOption> Agents() {
  return {{.ID = "a1", .Name = "web-01", .Supported = true}, {.ID = "a2", .Name = "old-02", .Supported = false}};
}

CertFormValues Edited() {
  return CertFormValues{.ID = "c42",
                        .Title = "*.shop.example.org",
                        .CommonName = "shop.example.org",
                        .SANs = "a.shop.example.org, b.shop.example.org",
                        .Wildcard = true,
                        .KeyType = "rsa2048",
                        .Challenge = "dns-01",
                        .CA = "production",
                        .AccountEmail = "ops@example.org",
                        .DNSProvider = "hetzner",
                        .DNSCredentialID = "project",
                        .HTTPWebroot = "/var/www/</script><script>alert(1)</script>&\u2028",
                        .HTTPAgentID = "a1",
                        .EABKID = "kid-1",
                        .ProjectID = "0123456789abcdef0123456789abcdef"};
}

struct FormArgs {
  CertFormValues values;
  std::vector<ProjectOption> projects = Projects();
  std::vector<HTTPAgentOption> agents = Agents();
};

std::string RenderForm(const FormArgs& a, const base::Context& ctx = Lang("en")) {
  return Render(ctx, createForm(ctx, a.values, Admin(), a.projects, Providers(), Creds(), a.agents));
}

TEST(CreateFormTest, NewAgainstEdit) {
  struct Case {
    const char* name;
    CertFormValues values;
    std::string action;
    std::string button;
    std::size_t islands;
  };
  const Case cases[] = {
      {"new", CertFormValues{}, "/certificates", "Create", 0},
      {"edit", Edited(), "/certificates/c42/edit", "Save and issue again", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(RenderForm({.values = c.values}), doc));
    const XPathCheck checks[] = {
        {.name = "one form", .xpath = "/form", .count = 1},
        {.name = "action", .xpath = "/form", .attribute = "action", .value = c.action},
        {.name = "method", .xpath = "/form", .attribute = "method", .value = "post"},
        {.name = "not boosted", .xpath = "/form", .attribute = "hx-boost", .value = "false"},
        {.name = "sent by the page script", .xpath = "/form", .attribute = "data-fetch-submit", .value = ""},
        {.name = "URL-encoded", .xpath = "/form", .attribute = "enctype", .value = std::nullopt},
        {.name = "token first", .xpath = "/form/*[1][self::input]", .attribute = "value", .value = "tok-1"},
        {.name = "one submit button", .xpath = "//button[@type='submit']", .count = 1},
        {.name = "button text", .xpath = "//button[@type='submit']", .text = c.button},
        {.name = "island", .xpath = "//script[@id='quorvane-cert-prefill']", .count = c.islands},
        {.name = "island type", .xpath = "//script[@id='quorvane-cert-prefill']", .attribute = "type",
         .value = c.islands ? std::optional<std::string_view>("application/json") : std::nullopt},
        // The island and the prefill script are the form's last children,
        // after the section that holds the error box.
        {.name = "island after the error box",
         .xpath = "/form/section[.//*[@data-form-error]]/following-sibling::script[@id='quorvane-cert-prefill']",
         .count = c.islands},
        {.name = "prefill script right after it",
         .xpath = "/form/script[@id='quorvane-cert-prefill']/following-sibling::script[1][not(@id)]", .count = c.islands},
        {.name = "nothing after the prefill script",
         .xpath = "/form/script[@id='quorvane-cert-prefill']/following-sibling::*", .count = c.islands},
        {.name = "text fields without values",
         .xpath = "//input[(@name='common_name' or @name='sans' or @name='account_email' or @name='http_webroot' or "
                  "@name='eab_kid' or @name='eab_hmac') and @value]",
         .count = 0},
        {.name = "no CA marked", .xpath = "//select[@name='ca']/option[@selected]", .count = 0},
        {.name = "no challenge marked", .xpath = "//select[@name='challenge']/option[@selected]", .count = 0},
    };
    ExpectXPath(doc, checks);
  }
}

TEST(CreateFormTest, PrefillIslandHoldsTheThirteenValuesSafely) {
  std::string out = RenderForm({.values = Edited()});
  // Nothing in a value can end the element or the script.
  EXPECT_EQ(out.find("</script><script>alert"), std::string::npos);
  EXPECT_EQ(out.find("\u2028"), std::string::npos);
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(out, doc));
  std::string island = XPathString(doc, "//script[@id='quorvane-cert-prefill']");
  for (std::string_view raw : {"<", ">", "&"}) EXPECT_EQ(island.find(raw), std::string::npos) << raw;
  auto v = nlohmann::ordered_json::parse(island);
  std::vector<std::string> keys;
  for (const auto& item : v.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"common_name", "sans", "wildcard", "key_type", "challenge", "ca", "account_email",
                                            "dns_provider", "dns_credential_id", "http_webroot", "http_agent_id", "eab_kid",
                                            "project_id"}));
  EXPECT_TRUE(v["wildcard"].is_boolean());
  EXPECT_EQ(v["wildcard"], true);
  EXPECT_EQ(v["http_webroot"], "/var/www/</script><script>alert(1)</script>&\u2028");
  EXPECT_EQ(v["dns_credential_id"], "project");

  CertFormValues bad = Edited();
  bad.CommonName = testing::kBadUTF8;
  pugi::xml_document bad_doc;
  ASSERT_TRUE(ParsePageForTest(RenderForm({.values = bad}), bad_doc));
  auto bad_v = nlohmann::ordered_json::parse(XPathString(bad_doc, "//script[@id='quorvane-cert-prefill']"));
  EXPECT_NE(bad_v["common_name"].get<std::string>().find("\uFFFD"), std::string::npos);
}

TEST(CreateFormTest, FragmentsInOrderAndStatesAsWritten) {
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(RenderForm({.values = Edited()}), doc));
  // Each marker in document order: the Nth of them must come after the
  // (N-1)th, which the count of preceding markers shows.
  const char* order[] = {
      "//input[@data-wildcard]",         "//*[@data-sans-field]",        "//select[@data-challenge-select]",
      "//select[@name='key_type']",      "//input[@name='eab_kid']",     "//*[@data-method-fields]/*[@data-challenge-for='http-01-agent']",
      "//*[@data-dns-fields]",           "//select[@data-project-select]", "//*[@data-form-error]",
      "//script[@id='quorvane-cert-prefill']",
  };
  std::vector<std::size_t> positions;
  for (const char* xpath : order) {
    SCOPED_TRACE(xpath);
    pugi::xpath_node node = doc.select_node(xpath);
    ASSERT_TRUE(node);
    positions.push_back(XPathCount(node.node(), "preceding::*"));
  }
  for (std::size_t i = 1; i < positions.size(); i++) EXPECT_LT(positions[i - 1], positions[i]) << order[i];

  const XPathCheck checks[] = {
      {.name = "common name required", .xpath = "//input[@id='common_name' and @name='common_name']", .attribute = "required",
       .value = "required"},
      {.name = "e-mail typed and required", .xpath = "//input[@id='account_email' and @type='email']", .attribute = "required",
       .value = "required"},
      {.name = "CA labels", .xpath = "//select[@id='ca' and @data-ca-select]/option", .count = 4},
      {.name = "first CA", .xpath = "//select[@id='ca']/option[1]", .attribute = "value", .value = "staging"},
      {.name = "first CA label", .xpath = "//select[@id='ca']/option[1]", .text = "Let's Encrypt Staging"},
      {.name = "last CA label", .xpath = "//select[@id='ca']/option[4]", .text = "Google Trust Services (EAB)"},
      {.name = "staging note visible", .xpath = "//p[@data-ca-for='staging' and @data-keep-space and not(contains(@class, 'hidden'))]",
       .count = 1},
      {.name = "staging note text", .xpath = "//p[@data-ca-for='staging']",
       .text = "Testing only: browsers do not trust staging certificates. Choose a production CA for real ones."},
      {.name = "EAB box hidden", .xpath = "//div[@data-ca-for='zerossl google']", .attribute = "class", .value = "hidden"},
      {.name = "EAB closed", .xpath = "//div[@data-ca-for='zerossl google']/details", .attribute = "open", .value = std::nullopt},
      {.name = "EAB summary", .xpath = "//details/summary",
       .text = "External Account Binding (EAB) \u2013 required for ZeroSSL and Google"},
      {.name = "HMAC without autocomplete", .xpath = "//input[@id='eab_hmac']", .attribute = "autocomplete", .value = "off"},
      {.name = "five methods", .xpath = "//select[@id='challenge']/option", .count = 5},
      {.name = "third method", .xpath = "//select[@id='challenge']/option[3]", .attribute = "value", .value = "http-01-agent"},
      {.name = "described", .xpath = "//select[@id='challenge']", .attribute = "aria-describedby", .value = "challenge_desc"},
      {.name = "first description shows", .xpath = "//div[@id='challenge_desc']/p[1]", .attribute = "class", .value = std::nullopt},
      {.name = "the others hidden", .xpath = "//div[@id='challenge_desc']/p[position() > 1 and @class='hidden']", .count = 4},
      {.name = "fifth description", .xpath = "//div[@id='challenge_desc']/p[5]", .attribute = "data-challenge-for",
       .value = "tls-alpn-01"},
      {.name = "agent block hidden", .xpath = "//div[@data-method-fields]/div[@data-challenge-for='http-01-agent']",
       .attribute = "class", .value = "hidden"},
      {.name = "web root block hidden",
       .xpath = "//div[@data-method-fields]/div[@data-challenge-for='http-01-webroot http-01-agent']", .attribute = "class",
       .value = "hidden"},
      {.name = "DNS block hidden", .xpath = "//div[@data-method-fields]/div[@data-challenge-for='dns-01' and contains(@class, 'hidden')]",
       .count = 1},
      {.name = "wildcard box", .xpath = "//label[@data-wildcard-row]/input[@type='checkbox' and @name='wildcard' and @value='1']",
       .count = 1},
      {.name = "wildcard without id", .xpath = "//input[@data-wildcard]", .attribute = "id", .value = std::nullopt},
      {.name = "preview invisible", .xpath = "//*[@data-wildcard-names and @data-keep-space and contains(@class, 'invisible')]",
       .count = 1},
      {.name = "preview label", .xpath = "//*[@data-wildcard-names]", .attribute = "data-l-names",
       .value = "The certificate covers: %s"},
      {.name = "preview paragraphs empty", .xpath = "//*[@data-wildcard-names]/p[(@data-names or @data-dropped) and . = '']",
       .count = 2},
      {.name = "SANs label", .xpath = "//*[@data-sans-field]/label[@for='sans']", .text = "SANs (comma-separated)"},
      {.name = "key type of the values", .xpath = "//select[@id='key_type']/option[@selected]", .attribute = "value",
       .value = "rsa2048"},
      {.name = "key type text", .xpath = "//select[@id='key_type']/option[1]", .text = "ECDSA P-256 (default, fast)"},
      {.name = "stored project marked", .xpath = "//select[@id='project_id']/option[@selected]", .attribute = "value",
       .value = "0123456789abcdef0123456789abcdef"},
  };
  ExpectXPath(doc, checks);
}

// The names a browser would post, in document order, without the DNS
// block's own (written by the DNS fields).
TEST(CreateFormTest, PostedFieldNames) {
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(RenderForm({.values = CertFormValues{}}), doc));
  std::vector<std::string> names;
  for (const auto& n : doc.select_nodes("//*[(self::input or self::select or self::textarea) and @name and "
                                        "not(ancestor::*[@data-dns-fields])]")) {
    names.push_back(n.node().attribute("name").value());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"csrf_token", "common_name", "ca", "wildcard", "sans", "challenge", "key_type",
                                             "eab_kid", "eab_hmac", "http_agent_id", "http_webroot", "project_id",
                                             "account_email"}));
}

TEST(CreateFormTest, KeyTypePreselection) {
  struct Case {
    const char* name;
    std::string selected;
    std::size_t marked;
    std::string value;
  };
  const Case cases[] = {
      {"empty marks the first", "", 1, "ec256"},
      {"a given type", "ec384", 1, "ec384"},
      {"the last", "rsa4096", 1, "rsa4096"},
      {"not offered marks nothing", "rsa3072", 0, ""},
      {"case matters", "EC384", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    base::Context ctx = Lang("en");
    ASSERT_TRUE(ParsePageForTest(Render(ctx, keyTypeSelect(ctx, c.selected)), doc));
    EXPECT_EQ(XPathCount(doc, "//select[@id='key_type']/option"), 4u);
    EXPECT_EQ(XPathCount(doc, "//option[@selected]"), c.marked);
    EXPECT_EQ(XPathAttribute(doc, "//option[@selected]", "value").value_or(""), c.value);
  }
}

TEST(CreateFormTest, AgentChoice) {
  struct Case {
    const char* name;
    std::vector<HTTPAgentOption> agents;
    std::size_t selects;
    std::size_t warnings;
    std::size_t disabled;
  };
  const Case cases[] = {
      {"no agents", {}, 0, 1, 0},
      {"one current, one outdated", Agents(), 1, 0, 1},
      {"all outdated", {{.ID = "a2", .Name = "old-02"}, {.ID = "a3", .Name = "old-03"}}, 1, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(RenderForm({.values = CertFormValues{}, .agents = c.agents}), doc));
    const char* block = "//div[@data-challenge-for='http-01-agent']";
    EXPECT_EQ(XPathCount(doc, "//*[@name='http_agent_id']"), c.selects);
    EXPECT_EQ(XPathCount(doc, "//div[@data-challenge-for='http-01-agent']/label[@for='http_agent_id']"), 1u);
    EXPECT_EQ(XPathCount(doc, "//div[@data-challenge-for='http-01-agent']/p[contains(@class, 'text-warn')]"), c.warnings);
    if (c.warnings > 0) {
      EXPECT_EQ(XPathString(doc, "//div[@data-challenge-for='http-01-agent']/p"),
                "No agents registered yet. Install an agent on the web server host first.");
    }
    EXPECT_EQ(XPathCount(doc, "//select[@id='http_agent_id']/option[@disabled]"), c.disabled);
    EXPECT_EQ(XPathCount(doc, "//select[@id='http_agent_id']/option[@selected]"), 0u) << block;
  }
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(RenderForm({.values = CertFormValues{}}), doc));
  EXPECT_EQ(XPathString(doc, "//select[@id='http_agent_id']/option[@value='a1']"), "web-01 ");
  EXPECT_EQ(XPathString(doc, "//select[@id='http_agent_id']/option[@value='a2']"), "old-02 (update the agent)");
}

TEST(CreateFormTest, LastRowByProjects) {
  struct Case {
    const char* name;
    std::vector<ProjectOption> projects;
    std::size_t fields;
    std::string grid;
    std::optional<std::string_view> button_cell;
  };
  const Case cases[] = {
      {"no projects", {}, 0, "lg:grid-cols-[minmax(0,1fr)_auto]", std::nullopt},
      {"projects", Projects(), 1, "lg:grid-cols-[minmax(0,1fr)_minmax(0,1fr)_auto]", "sm:col-span-2 lg:col-span-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(RenderForm({.values = CertFormValues{}, .projects = c.projects}), doc));
    std::string grid = XPathAttribute(doc, "/form/section/div[1]", "class").value_or("");
    EXPECT_NE((" " + grid + " ").find(" " + c.grid + " "), std::string::npos) << grid;
    const XPathCheck checks[] = {
        {.name = "project field", .xpath = "//*[@name='project_id']", .count = c.fields},
        {.name = "projects island", .xpath = "//script[@id='quorvane-projects']", .count = c.fields},
        {.name = "scripts besides the DNS fields'",
         .xpath = "//script[not(@type) and not(ancestor::*[@data-dns-fields])]", .count = c.fields},
        {.name = "button cell", .xpath = "/form/section/div[1]/div[button]", .attribute = "class", .value = c.button_cell},
        {.name = "error box below the row", .xpath = "/form/section/div[1]/following-sibling::div[@data-form-error]", .count = 1},
    };
    ExpectXPath(doc, checks);
  }
}

TEST(CreateFormTest, SansFieldTakesLabelAndValue) {
  base::Context ctx = Lang("de");
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(Render(ctx, sansField("Weitere Namen", "a.example.org, <b>")), doc));
  const XPathCheck checks[] = {
      {.name = "label", .xpath = "/div[@data-sans-field]/label[@for='sans']", .text = "Weitere Namen"},
      {.name = "value", .xpath = "//input[@id='sans' and @name='sans']", .attribute = "value", .value = "a.example.org, <b>"},
      {.name = "two example names", .xpath = "//input[@id='sans']", .attribute = "placeholder",
       .value = "www.example.com, api.example.com"},
  };
  ExpectXPath(doc, checks);

}

TEST(CreateFormTest, CAChoicesOfferAStoredDirectoryOfItsOwn) {
  const std::string own = "https://ca.internal.example/acme/directory";
  struct Case {
    const char* name;
    std::string ca;
    std::vector<std::string> options;
  };
  const std::vector<std::string> four = {"staging", "production", "zerossl", "google"};
  const Case cases[] = {
      {"new certificate", "", four},
      {"one of the four", "zerossl", four},
      {"a directory of its own, last", own, {"staging", "production", "zerossl", "google", own}},
      {"a hostile one stays text", "x\"><script>", {"staging", "production", "zerossl", "google", "x\"><script>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertFormValues values = Edited();
    values.CA = c.ca;
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(RenderForm({.values = values}), doc));
    std::vector<std::string> got;
    for (const auto& node : doc.select_nodes("//select[@name='ca']/option")) got.emplace_back(node.node().attribute("value").value());
    EXPECT_EQ(got, c.options);
    // Shown as the detail page shows it: the address itself.
    if (c.options.size() == 5) {
      EXPECT_EQ(XPathString(doc, "//select[@name='ca']/option[5]"), c.ca);
    }
  }
}

TEST(CreateFormTest, EachNameFieldHasAPlaceForItsRefusal) {
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(RenderForm({.values = Edited()}), doc));
  for (const std::string field : {"common_name", "sans"}) {
    SCOPED_TRACE(field);
    const std::string input = "//input[@name='" + field + "']";
    const std::string place = input + "/following-sibling::*[1][@data-field-error='" + field + "']";
    const std::string hidden = place + "[contains(concat(' ', @class, ' '), ' hidden ')][not(node())]";
    const std::string id = field + "-error";
    const XPathCheck checks[] = {
        {.name = "right after the field", .xpath = place.c_str(), .count = 1},
        {.name = "hidden and empty until a refusal", .xpath = hidden.c_str(), .count = 1},
        {.name = "read out when shown", .xpath = place.c_str(), .attribute = "role", .value = "alert"},
        {.name = "its id", .xpath = place.c_str(), .attribute = "id", .value = id},
        {.name = "the field points at it", .xpath = input.c_str(), .attribute = "aria-describedby", .value = id},
    };
    ExpectXPath(doc, checks);
  }
}

TEST(CreateFormTest, CancelledRequestWritesNothing) {
  auto [ctx, cancel] = base::WithCancel(Lang("en"));
  cancel();
  auto out = html::RenderToString(ctx, createForm(ctx, Edited(), Admin(), Projects(), Providers(), Creds(), Agents()));
  EXPECT_FALSE(out.has_value());
}

}  // namespace
}  // namespace quorvane::web::views
