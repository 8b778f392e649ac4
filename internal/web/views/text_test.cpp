#include "web/views/text.h"

#include <gtest/gtest.h>

#include "i18n/message.h"
#include "web/views/frame.h"
#include "web/views/testing_internal.h"

namespace quorvane::web::views {
namespace {

using testing::At;
using testing::CatalogOverride;
using testing::Lang;

TEST(UILangTest, FallsBackToEnglish) {
  const struct {
    std::string_view name;
    base::Context ctx;
    std::string want;
  } kCases[] = {
      {.name = "no language in the context", .ctx = base::Context::Background(), .want = "en"},
      {.name = "empty language", .ctx = Lang(""), .want = "en"},
      {.name = "german", .ctx = Lang("de"), .want = "de"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uiLang(c.ctx), c.want);
  }
  EXPECT_EQ(T(base::Context::Background(), "expiry.today"), "expires today");
}

TEST(TTest, FormatsOnlyWithArguments) {
  auto de = Lang("de");
  EXPECT_EQ(T(de, "expiry.days", 3), "in 3 Tagen");
  EXPECT_EQ(T(de, "expiry.days"), "in %d Tagen");
  EXPECT_EQ(T(de, "detail.deploy_failed_retry", "x"), "Fehlgeschlagen, neuer Versuch x: %!s(MISSING)");
  EXPECT_EQ(T(de, "no.such.key"), "no.such.key");
  EXPECT_EQ(T(de, testing::kBadUTF8), testing::kBadUTF8);
  EXPECT_EQ(T(de, testing::kLong, 1), testing::kLong + "%!(EXTRA int=1)");
}

TEST(TOrTest, FallbackChainNeverFormats) {
  CatalogOverride only_en({{"en", {{"test.only_en", "English only"}}}});
  auto de = Lang("de");
  EXPECT_EQ(tOr(de, "test.only_en", "fallback"), "English only");
  EXPECT_EQ(tOr(de, "no.such.key", "fall %d back"), "fall %d back");
  EXPECT_EQ(tOr(de, "expiry.days", "x"), "in %d Tagen");
  EXPECT_EQ(T(de, "test.only_en"), "English only");
}

TEST(LabelTest, PrefixedKeysFallBackToTheWord) {
  CatalogOverride no_label({{"en", {{"audit.action.certificate.renew_failed", std::nullopt}}},
                            {"de", {{"audit.action.certificate.renew_failed", std::nullopt}}}});
  auto de = Lang("de");
  const struct {
    std::string_view name;
    std::string got, want;
  } kCases[] = {
      {.name = "page title known", .got = pageTitle(de, "Dashboard"), .want = std::string(*i18n::Lookup("de", "title.Dashboard"))},
      {.name = "page title unknown", .got = pageTitle(de, "No Such Page"), .want = "No Such Page"},
      {.name = "status unknown", .got = statusLabel(de, "weird"), .want = "weird"},
      {.name = "role unknown", .got = roleLabel(de, "root"), .want = "root"},
      {.name = "history known", .got = historyLabel(de, "issued"), .want = std::string(*i18n::Lookup("de", "history.issued"))},
      {.name = "history unknown", .got = historyLabel(de, "teleported"), .want = "teleported"},
      {.name = "audit action without text",
       .got = AuditActionLabel(de, "certificate.renew_failed"),
       .want = "certificate renew failed"},
      {.name = "audit action with text",
       .got = AuditActionLabel(de, "certificate_create"),
       .want = std::string(*i18n::Lookup("de", "audit.action.certificate_create"))},
      {.name = "invalid UTF-8 action", .got = AuditActionLabel(de, "a_" + testing::kBadUTF8), .want = "a " + testing::kBadUTF8},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(LocalizedTest, StoredMessagesFallBackToThePlainText) {
  auto de = Lang("de");
  std::string stored = i18n::TextOf("expiry.days", 3).Encode();
  std::string unknown = i18n::TextOf("no.such.key", 3).Encode();
  const struct {
    std::string_view name;
    std::string stored, plain, want;
  } kCases[] = {
      {.name = "matching message", .stored = stored, .plain = "in 3 days", .want = "in 3 Tagen"},
      {.name = "english rendering differs", .stored = stored, .plain = "in 4 days", .want = "in 4 days"},
      {.name = "empty", .stored = "", .plain = "plain", .want = "plain"},
      {.name = "not decodable", .stored = "[{\"k\":", .plain = "plain", .want = "plain"},
      {.name = "not a list", .stored = "{\"k\":\"expiry.today\"}", .plain = "plain", .want = "plain"},
      {.name = "unknown key", .stored = unknown, .plain = "no.such.key", .want = "no.such.key"},
      {.name = "invalid UTF-8", .stored = testing::kBadUTF8, .plain = testing::kBadUTF8, .want = testing::kBadUTF8},
      {.name = "long", .stored = testing::kLong, .plain = testing::kLong, .want = testing::kLong},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Localized(de, c.stored, c.plain), c.want);
  }
}

TEST(LocalizedStoredTest, RendersOnlyKnownKeys) {
  auto de = Lang("de");
  EXPECT_EQ(LocalizedStored(de, i18n::TextOf("expiry.today").Encode()), "läuft heute ab");
  std::string unknown = i18n::TextOf("no.such.key").Encode();
  EXPECT_EQ(LocalizedStored(de, unknown), unknown);
  EXPECT_EQ(LocalizedStored(de, "plain words"), "plain words");
  EXPECT_EQ(LocalizedStored(de, testing::kBadUTF8), testing::kBadUTF8);
}

TEST(ErrTextTest, RendersLocalisableErrorsInPlace) {
  auto de = Lang("de");
  Error plain("disk full");
  Error loc = i18n::E("expiry.days", 2);
  Error wrapped = Error::Wrap("save", loc);
  EXPECT_EQ(ErrText(de, nullptr), "");
  EXPECT_EQ(ErrText(de, std::optional<Error>()), "");
  EXPECT_EQ(ErrText(de, &plain), "disk full");
  EXPECT_EQ(ErrText(de, &loc), "in 2 Tagen");
  EXPECT_EQ(ErrText(de, &wrapped), "save: in 2 Tagen");
  EXPECT_EQ(ErrText(Lang("en"), std::optional<Error>(wrapped)), "save: in 2 days");
}

TEST(DateTest, LocalZoneAndLanguageForms) {
  // 23:30 UTC in winter is 00:30 of the next day one hour east.
  auto t = At("2026-01-31T23:30:00Z");
  auto de = Lang("de");
  auto en = Lang("en");
  EXPECT_EQ(dateIn(de, t), "01.02.2026");
  EXPECT_EQ(dateIn(en, t), "2026-02-01");
  EXPECT_EQ(dateTimeIn(de, t), "01.02.2026, 00:30");
  EXPECT_EQ(dateTimeIn(en, t), "2026-02-01 00:30");
  EXPECT_EQ(scanTime(de, t), "01.02.2026, 00:30");
  EXPECT_EQ(scanTime(de, base::Time{}), "\u2013");
}

TEST(StatusTitleTest, FollowsTheHeaderLevel) {
  auto en = Lang("en");
  const struct {
    std::string_view name;
    HeaderStatus status;
    std::string_view level, title;
  } kCases[] = {
      {.name = "errors win over renewals", .status = {.Renewing = 2, .Errored = 1}, .level = "crit",
       .title = "Certificates with errors"},
      {.name = "renewing", .status = {.Renewing = 1}, .level = "warn", .title = "Certificates are being issued or renewed"},
      {.name = "quiet", .status = {.Certificates = 4}, .level = "ok", .title = "All good"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status.Level(), c.level);
    EXPECT_EQ(statusTitle(en, c.status), c.title);
  }
}

TEST(LangSwitchTest, HrefAndCurrent) {
  EXPECT_EQ(langHref("de"), "/lang/de");
  EXPECT_EQ(langCurrent(Lang("de"), "de"), "true");
  EXPECT_EQ(langCurrent(Lang("de"), "en"), "false");
  EXPECT_EQ(langCurrent(base::Context::Background(), "en"), "true");
  EXPECT_EQ(langCurrent(Lang("de"), "DE"), "false");
}

TEST(DeployTextTest, FallbackChain) {
  const std::string own = "deploy.ssh.cert_path.label";
  const std::string shared = "deploy.field.cert_path.label";
  const struct {
    std::string_view name;
    CatalogOverride::Changes changes;
    std::string_view lang, type, field, attribute, fallback;
    std::string want;
  } kCases[] = {
      {.name = "ssh variant uses the ssh field text",
       .changes = {{"de", {{own, "Pfad (ssh)"}, {shared, "Pfad (gemeinsam)"}}}},
       .lang = "de", .type = "nginx-ssh", .field = "cert_path", .attribute = "label", .fallback = "Certificate path",
       .want = "Pfad (ssh)"},
      {.name = "shared field text without an own one",
       .changes = {{"de", {{own, std::nullopt}, {shared, "Pfad (gemeinsam)"}}}, {"en", {{own, std::nullopt}}}},
       .lang = "de", .type = "nginx-ssh", .field = "cert_path", .attribute = "label", .fallback = "Certificate path",
       .want = "Pfad (gemeinsam)"},
      {.name = "english own text before the shared german one",
       .changes = {{"de", {{own, std::nullopt}, {shared, "Pfad (gemeinsam)"}}}, {"en", {{own, "Remote path"}}}},
       .lang = "de", .type = "nginx-ssh", .field = "cert_path", .attribute = "label", .fallback = "Certificate path",
       .want = "Remote path"},
      {.name = "catalogue english label last",
       .changes = {{"de", {{own, std::nullopt}, {shared, std::nullopt}}},
                   {"en", {{own, std::nullopt}, {shared, std::nullopt}}}},
       .lang = "de", .type = "nginx-ssh", .field = "cert_path", .attribute = "label", .fallback = "Certificate path",
       .want = "Certificate path"},
      {.name = "english is the fallback itself",
       .changes = {{"en", {{own, "Remote path"}}}},
       .lang = "en", .type = "nginx-ssh", .field = "cert_path", .attribute = "label", .fallback = "Certificate path",
       .want = "Certificate path"},
      {.name = "empty fallback",
       .changes = {{"de", {{own, "Pfad (ssh)"}}}},
       .lang = "de", .type = "nginx-ssh", .field = "cert_path", .attribute = "label", .fallback = "",
       .want = ""},
      {.name = "type text",
       .changes = {{"de", {{"deploy.iis.desc", "IIS-Text"}}}},
       .lang = "de", .type = "iis", .field = "", .attribute = "desc", .fallback = "IIS text", .want = "IIS-Text"},
      {.name = "unknown type",
       .changes = {},
       .lang = "de", .type = "nosuch", .field = "", .attribute = "label", .fallback = "No such", .want = "No such"},
      {.name = "type without ssh suffix keeps its own field keys",
       .changes = {{"de", {{"deploy.nginx.cert_path.label", "Nginx-Pfad"}, {shared, "Pfad (gemeinsam)"}}}},
       .lang = "de", .type = "nginx", .field = "cert_path", .attribute = "label", .fallback = "Certificate path",
       .want = "Nginx-Pfad"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CatalogOverride o(c.changes);
    EXPECT_EQ(deployText(Lang(c.lang), c.type, c.field, c.attribute, c.fallback), c.want);
  }
}

TEST(BadgeClassTest, StatusAndAudit) {
  const struct {
    std::string_view name, got, want;
  } kCases[] = {
      {.name = "active", .got = statusClass("active"), .want = "bg-ok-bg text-ok ring-ok/25"},
      {.name = "error", .got = statusClass("error"), .want = "bg-crit-bg text-crit ring-crit/25"},
      {.name = "revoked", .got = statusClass("revoked"), .want = "bg-crit-bg text-crit ring-crit/25"},
      {.name = "renewing", .got = statusClass("renewing"), .want = "bg-warn-bg text-warn ring-warn/25"},
      {.name = "unknown status", .got = statusClass("???"), .want = "bg-warn-bg text-warn ring-warn/25"},
      {.name = "failed security", .got = auditBadgeClass("security", "login_failed"), .want = "bg-crit-bg text-crit"},
      {.name = "security", .got = auditBadgeClass("security", "login"), .want = "bg-info-bg text-info"},
      {.name = "credentials", .got = auditBadgeClass("credentials", "credential_create"), .want = "bg-warn-bg text-warn"},
      {.name = "deployments", .got = auditBadgeClass("deployments", "task_create"), .want = "bg-ok-bg text-ok"},
      {.name = "domains", .got = auditBadgeClass("domains", "certificate_create"), .want = "bg-accent/10 text-accent"},
      {.name = "system", .got = auditBadgeClass("system", "restart"), .want = "audit-badge-muted"},
      {.name = "span with actions", .got = tableSpan(true), .want = "6"},
      {.name = "span without actions", .got = tableSpan(false), .want = "5"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(KeyTypeNameTest, KnownCodesAndOthers) {
  EXPECT_EQ(KeyTypeName("ec256"), "ECDSA P-256");
  EXPECT_EQ(KeyTypeName("rsa3072"), "RSA 3072");
  EXPECT_EQ(KeyTypeName("EC256"), "EC256");
  EXPECT_EQ(KeyTypeName(""), "");
}

}  // namespace
}  // namespace quorvane::web::views
