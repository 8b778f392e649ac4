// The channel form's rules without a network: which input becomes which
// key, the checks in their order, masking, and the stored secrets a test
// may use.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "html/testing.h"
#include "httpd/exchange_testing.h"
#include "httpd/request.h"
#include "httpd/values.h"
#include "i18n/catalog.h"
#include "i18n/message.h"
#include "netdiag/errors.h"
#include "notify/explain.h"
#include "notify/status.h"
#include "web/admin/notifications_internal.h"
#include "web/views/notifications.h"

namespace quorvane::web {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A posted form as the handlers see it: parsed, with Accept-Language en.
class PostedForm {
 public:
  explicit PostedForm(const Fields& fields, std::string host = "certs.example.test") {
    httpd::Values v;
    for (const auto& [k, val] : fields) v.Add(k, val);
    httpd::TestRequest req{.Method = "POST", .Target = "/notifications/test", .Body = v.Encode()};
    req.Header.Set("Host", host);
    req.Header.Set("Accept-Language", "en");
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    exchange_ = std::make_unique<httpd::TestExchange>(std::move(req));
    EXPECT_TRUE(exchange_->Req().ParseForm());
  }
  httpd::Request& Req() { return exchange_->Req(); }

 private:
  std::unique_ptr<httpd::TestExchange> exchange_;
};

std::string KeyOf(const Error& e) {
  const Error* first = i18n::FirstLocalized(e);
  const auto* loc = first == nullptr ? nullptr : i18n::AsLocalized(*first);
  return loc == nullptr ? "?" : loc->Key;
}
std::string KeyOf(const Result<void>& r) { return r ? "" : KeyOf(r.error()); }

TEST(ChannelFormTest, EveryFieldKindHasItsInputInTheFormOfItsType) {
  for (const auto& field : fieldKinds()) {
    std::string name = inputName(field);
    SCOPED_TRACE(name);
    // Follows the input "teams.logo" instead of having one.
    if (name == "teams.no_logo") continue;
    views::NotificationsData data;
    data.Form.Type = std::string(field.Type);
    data.Form.Stored[name] = true;
    std::string page;
    html::StringSink sink(page);
    html::Writer w(sink, i18n::WithLang(base::Context::Background(), "en"));
    views::NotificationsPage(base::Context::Background(), views::User{.Role = "admin"}, data)(w);
    ASSERT_TRUE(w.Finish());
    pugi::xml_document doc;
    ASSERT_TRUE(html::ParsePageForTest(page, doc));
    EXPECT_EQ(html::XPathCount(doc, "//section[@data-ntf-type=$t]//*[@name=$n]",
                               {{"t", field.Type}, {"n", name}}),
              1u);
  }
}

TEST(ChannelFormTest, ValidationRunsInOrderAndNamesTheFirstFailure) {
  const channelConfig email{{"host", "mail.example.test"}, {"port", "587"}, {"from", "Quorvane <qv@example.test>"},
                            {"to", "ops@example.test, b@example.test"}};
  auto with = [](channelConfig c, std::string key, std::string value) {
    if (value.empty()) {
      c.erase(key);
    } else {
      c[key] = value;
    }
    return c;
  };
  const struct {
    std::string_view name, type;
    channelConfig cfg;
    std::string want;
  } kCases[] = {
      {"email complete", "email", email, ""},
      {"email no host", "email", with(email, "host", ""), "err.notif.email_host"},
      {"host checked before port", "email", with(with(email, "host", ""), "port", "x"), "err.notif.email_host"},
      {"port empty is fine", "email", with(email, "port", ""), ""},
      {"port 1", "email", with(email, "port", "1"), ""},
      {"port 65535", "email", with(email, "port", "65535"), ""},
      {"port 0", "email", with(email, "port", "0"), "err.notif.email_port"},
      {"port 65536", "email", with(email, "port", "65536"), "err.notif.email_port"},
      {"port +25", "email", with(email, "port", "+25"), "err.notif.email_port"},
      {"port 00025", "email", with(email, "port", "00025"), ""},
      {"port 999999", "email", with(email, "port", "999999"), "err.notif.email_port"},
      {"port text", "email", with(email, "port", "smtp"), "err.notif.email_port"},
      {"from bare address", "email", with(email, "from", "qv@example.test"), ""},
      {"from quoted name", "email", with(email, "from", "\"Cert, Manager\" <qv@example.test>"), ""},
      {"from missing", "email", with(email, "from", ""), "err.notif.email_from"},
      {"from two mailboxes", "email", with(email, "from", "a@example.test, b@example.test"), "err.notif.email_from"},
      {"from without domain", "email", with(email, "from", "qv@"), "err.notif.email_from"},
      {"from with LF", "email", with(email, "from", "qv@example.test\nBcc: x@evil.test"), "err.notif.email_from"},
      {"from with CR", "email", with(email, "from", "Q\r <qv@example.test>"), "err.notif.email_from"},
      {"from with NUL", "email", with(email, "from", std::string("qv@example.test\0x", 17)), "err.notif.email_from"},
      {"to missing", "email", with(email, "to", ""), "err.notif.email_to"},
      {"to only separators", "email", with(email, "to", " ;, "), "err.notif.email_to"},
      {"to one bad", "email", with(email, "to", "a@example.test, nobody"), "err.notif.email_to_invalid"},
      {"to with NUL", "email", with(email, "to", std::string("a@example.test\0", 15)), "err.notif.email_to_invalid"},
      {"teams https", "teams", {{"webhook_url", "https://prod.example.test/workflows/1?sig=x"}}, ""},
      {"teams no address", "teams", {}, "err.notif.teams_url"},
      {"teams javascript", "teams", {{"webhook_url", "javascript:x"}}, "err.notif.teams_url"},
      {"teams no host", "teams", {{"webhook_url", "http://"}}, "err.notif.teams_url"},
      {"teams ftp", "teams", {{"webhook_url", "ftp://example.test/x"}}, "err.notif.teams_url"},
      {"webhook http", "webhook", {{"url", "http://127.0.0.1:9/hook"}}, ""},
      {"webhook upper-case scheme", "webhook", {{"url", "HTTPS://hooks.example.test/x"}}, ""},
      {"webhook relative", "webhook", {{"url", "/hook"}}, "err.notif.url"},
      {"webhook blank inside", "webhook", {{"url", "http://a b/"}}, "err.notif.url"},
      {"telegram complete", "telegram", {{"bot_token", "123:abc"}, {"chat_id", "-100"}}, ""},
      {"telegram no token", "telegram", {{"chat_id", "-100"}}, "err.notif.telegram_token"},
      {"telegram token with blank", "telegram", {{"bot_token", "123 abc"}, {"chat_id", "1"}}, "err.notif.telegram_token"},
      {"telegram token with LF", "telegram", {{"bot_token", "123\nabc"}, {"chat_id", "1"}}, "err.notif.telegram_token"},
      {"telegram no chat", "telegram", {{"bot_token", "123:abc"}}, "err.notif.telegram_chat"},
      {"base url fine", "webhook", {{"url", "http://h/"}, {"base_url", "https://certs.example.test"}}, ""},
      {"base url without scheme", "webhook", {{"url", "http://h/"}, {"base_url", "certs.example.test"}},
       "err.notif.base_url"},
      {"base url before templates", "prtg", {{"base_url", "x"}, {"subject_template", "{{"}}, "err.notif.base_url"},
      {"subject unclosed", "prtg", {{"subject_template", "{{.common_name"}}, "err.notif.template"},
      {"body unclosed", "prtg", {{"body_template", "{{if .x}}"}}, "err.notif.template"},
      {"templates fine", "prtg", {{"subject_template", "{{.common_name}}"}, {"body_template", "{{.message}}"}}, ""},
      {"prtg holds none of the keys", "prtg", {{"pull_key", "x"}}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeyOf(validateTarget(c.type, c.cfg)), c.want);
  }
  // The recipient and the parse error are the arguments.
  auto bad = validateTarget("email", with(email, "to", "a@example.test;nobody"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "nobody is not a valid e-mail address");
  auto tmpl = validateTarget("prtg", {{"body_template", "{{"}});
  ASSERT_FALSE(tmpl);
  EXPECT_TRUE(tmpl.error().Message().starts_with("the template has an error: ")) << tmpl.error().Message();
  EXPECT_GT(tmpl.error().Message().size(), std::string_view("the template has an error: ").size());
}

TEST(ChannelFormTest, MaskShowsSchemeAndHostOnly) {
  const struct {
    std::string_view in, want;
  } kCases[] = {
      {"https://prod.example.test/workflows/abc?sig=secret", "https://prod.example.test/…"},
      {"http://user:pw@hooks.example.test:8080/t/secret", "http://hooks.example.test:8080/…"},
      {"https://[::1]:9443/x", "https://[::1]:9443/…"},
      {"http://", "…"},
      {"javascript:alert(1)", "…"},
      {"not an address", "…"},
      {"", "…"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(maskAddress(c.in), c.want);
  }
}

TEST(ChannelFormTest, ReadingKeepsStoredSecretsAndNeverShowsTypedOnes) {
  const channelConfig stored{{"host", "mail.example.test"}, {"username", "mailer"}, {"password", "stored-pw"},
                             {"from", "qv@example.test"},   {"to", "a@example.test"},  {"tls", "starttls"},
                             {"custom", "kept"}};
  PostedForm keep(Fields{{"name", "  Mail  "}, {"enabled", "on"}, {"language", "de"}, {"base_url", " https://q.test// "},
                   {"email.host", "mail.example.test"}, {"email.from", "qv@example.test"},
                   {"email.to", "a@example.test;b@example.test c@example.test"}, {"email.auth", "true"},
                   {"email.username", "mailer"}, {"email.password", ""}, {"email.tls", "auto"}, {"event", "issued"},
                   {"event", "expiring"}, {"event", "no_such_event"}});
  auto read = readTargetForm(keep.Req(), "c1", "email", stored);
  ASSERT_FALSE(read.Err) << read.Err->Message();
  EXPECT_EQ(read.Form.Name, "Mail");
  EXPECT_TRUE(read.Form.Enabled);
  EXPECT_FALSE(read.Form.New);
  EXPECT_EQ(read.Form.BaseURL, "https://q.test");
  EXPECT_EQ(read.Config.at("password"), "stored-pw");
  EXPECT_EQ(read.Config.at("custom"), "kept");
  EXPECT_EQ(read.Config.at("language"), "de");
  EXPECT_EQ(read.Config.at("base_url"), "https://q.test");
  EXPECT_EQ(read.Config.at("to"), "a@example.test, b@example.test, c@example.test");
  EXPECT_FALSE(read.Config.contains("tls")) << "auto is the absence of the key";
  EXPECT_FALSE(read.Config.contains("provider"));
  EXPECT_TRUE(read.Form.Stored["email.password"]);
  EXPECT_EQ(read.Triggers, (std::vector<std::string>{"expiring", "issued", "renewed"}));

  PostedForm typed(Fields{{"email.host", "mail.example.test"}, {"email.from", "qv@example.test"}, {"email.to", "a@example.test"},
                    {"email.username", "mailer"}, {"email.password", "typed-pw"}, {"email.auth", "true"}});
  read = readTargetForm(typed.Req(), "", "email", {});
  EXPECT_EQ(read.Config.at("password"), "typed-pw");
  for (const auto& [k, v] : read.Form.Values) EXPECT_EQ(v.find("typed-pw"), std::string::npos) << k;
  EXPECT_FALSE(read.Form.Stored["email.password"]);
  EXPECT_TRUE(read.Form.New);
  EXPECT_EQ(read.Form.Name, "E-mail (SMTP)");
  EXPECT_FALSE(read.Config.contains("custom"));

  PostedForm auth_off(Fields{{"email.host", "h.example.test"}, {"email.from", "qv@example.test"}, {"email.to", "a@example.test"},
                       {"email.username", "mailer"}, {"email.password", "typed-pw"}});
  read = readTargetForm(auth_off.Req(), "c1", "email", stored);
  EXPECT_FALSE(read.Config.contains("username"));
  EXPECT_FALSE(read.Config.contains("password"));
  EXPECT_FALSE(read.Form.Stored["email.password"]);
}

TEST(ChannelFormTest, ReadingAddressesSwitchesAndTypeRules) {
  const channelConfig hook{{"url", "https://hooks.example.test/t/s3cret"}, {"secret", "sig-key"},
                           {"header_name", "X-Token"}, {"header_value", "hv"}};
  PostedForm kept(Fields{{"webhook.url", ""}, {"webhook.format", ""}, {"webhook.header_name", "X-Token"}});
  auto read = readTargetForm(kept.Req(), "c1", "webhook", hook);
  EXPECT_EQ(read.Config.at("url"), hook.at("url"));
  EXPECT_FALSE(read.Form.Values.contains("webhook.url"));
  EXPECT_EQ(read.Form.Masks["webhook.url"], "https://hooks.example.test/…");
  EXPECT_EQ(read.Config.at("format"), "generic");
  EXPECT_EQ(read.Config.at("header_value"), "hv");

  PostedForm moved(Fields{{"webhook.url", "ftp://elsewhere.test/x"}, {"webhook.secret_clear", "on"}});
  read = readTargetForm(moved.Req(), "c1", "webhook", hook);
  ASSERT_TRUE(read.Err);
  EXPECT_EQ(KeyOf(*read.Err), "err.notif.url");
  EXPECT_EQ(read.Form.Values["webhook.url"], "ftp://elsewhere.test/x") << "a typed address is shown again";
  EXPECT_FALSE(read.Form.Masks.contains("webhook.url"));
  EXPECT_FALSE(read.Config.contains("secret"));
  EXPECT_FALSE(read.Config.contains("header_value")) << "no header name, no header value";
  EXPECT_FALSE(read.Form.Stored["webhook.secret"]);

  PostedForm teams_off(Fields{{"teams.webhook_url", "https://t.example.test/w"}});
  read = readTargetForm(teams_off.Req(), "", "teams", {});
  EXPECT_EQ(read.Config.at("no_logo"), "true");
  PostedForm teams_on(Fields{{"teams.webhook_url", "https://t.example.test/w"}, {"teams.logo", "true"},
                       {"teams.no_logo", "true"}});
  read = readTargetForm(teams_on.Req(), "", "teams", {{"no_logo", "true"}});
  EXPECT_FALSE(read.Config.contains("no_logo"));
  EXPECT_EQ(read.Form.Values["teams.logo"], "true");

  const std::string key(32, 'a');
  const struct {
    std::string_view name, posted_key;
    bool kept;
  } kKeys[] = {{"valid key stays", key, true},
               {"upper case replaced", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false},
               {"short replaced", "abc", false}};
  for (const auto& c : kKeys) {
    SCOPED_TRACE(c.name);
    PostedForm prtg(Fields{{"prtg.pull_key", std::string(c.posted_key)}, {"prtg.domains", "on"}, {"event", "issued"},
                     {"base_url", "https://x.test"}, {"subject_template", "s"}});
    read = readTargetForm(prtg.Req(), "c1", "prtg",
                          {{"mode", "push"}, {"url", "https://probe.test:5051/tok"}, {"sensor", "s1"}, {"pull_key", key}});
    ASSERT_FALSE(read.Err);
    EXPECT_EQ(read.Config.at("mode"), "pull");
    for (auto gone : {"url", "sensor", "base_url", "subject_template", "body_template"}) {
      EXPECT_FALSE(read.Config.contains(gone)) << gone;
    }
    EXPECT_TRUE(notify::ValidPullKey(read.Config.at("pull_key")));
    EXPECT_EQ(read.Config.at("pull_key") == key, c.kept);
    EXPECT_EQ(read.Form.Values["prtg.pull_key"], read.Config.at("pull_key"));
    EXPECT_EQ(read.Config.at("domains"), "true");
    EXPECT_TRUE(read.Triggers.empty()) << "PRTG channels have no rules";
  }

  PostedForm unknown(Fields{{"name", "x"}});
  read = readTargetForm(unknown.Req(), "", "pager", {});
  ASSERT_TRUE(read.Err);
  EXPECT_EQ(read.Err->Message(), "unknown target type");
}

TEST(ChannelFormTest, StoredFormShowsKeysByKind) {
  views::TargetForm form;
  form.Type = "email";
  fillTargetValues(form, {{"host", "h"}, {"port", "465"}, {"username", "u"}, {"password", "pw"}});
  EXPECT_EQ(form.Values["email.tls"], "implicit");
  EXPECT_EQ(form.Values["email.auth"], "true");
  EXPECT_EQ(form.Values["email.provider"], "other");
  EXPECT_TRUE(form.Stored["email.password"]);
  EXPECT_FALSE(form.Values.contains("email.password"));
  form = {};
  form.Type = "email";
  fillTargetValues(form, {{"tls", "starttls"}});
  EXPECT_EQ(form.Values["email.tls"], "starttls");
  EXPECT_EQ(form.Values["email.port"], "587");

  form = {};
  form.Type = "webhook";
  fillTargetValues(form, {{"url", "https://u:p@h.example.test/path?q=1"}, {"secret", "s"}});
  EXPECT_EQ(form.Masks["webhook.url"], "https://h.example.test/…");
  EXPECT_FALSE(form.Values.contains("webhook.url"));
  EXPECT_EQ(form.Values["webhook.format"], "generic");

  form = {};
  form.Type = "prtg";
  fillTargetValues(form, {{"mode", "push"}, {"pull_key", "XYZ"}});
  EXPECT_EQ(form.Values["prtg.mode"], "push");
  EXPECT_TRUE(notify::ValidPullKey(form.Values["prtg.pull_key"]));
  EXPECT_EQ(form.Values["prtg.warn_days"], "14");
  EXPECT_EQ(form.Values["prtg.error_days"], "7");
}

TEST(ChannelFormTest, BlankFormFollowsTheRequest) {
  PostedForm plain({}, "q.example.test:8443");
  auto f = newTargetForm(plain.Req());
  EXPECT_EQ(f.BaseURL, "http://q.example.test:8443");
  EXPECT_EQ(f.Values["email.port"], "25");
  EXPECT_EQ(f.Values["prtg.domains"], "true");
  EXPECT_EQ(f.Values["teams.logo"], "true");
  EXPECT_TRUE(notify::ValidPullKey(f.Values["prtg.pull_key"]));
  EXPECT_EQ(f.Preset(), "problems");
  plain.Req().MutableHeader().Set("X-Forwarded-Proto", "HTTPS");
  EXPECT_TRUE(requestIsTLS(plain.Req()));
  EXPECT_EQ(newTargetForm(plain.Req()).BaseURL, "https://q.example.test:8443");
  plain.Req().MutableHeader().Set("X-Forwarded-Proto", "http");
  EXPECT_FALSE(requestIsTLS(plain.Req()));
}

TEST(ChannelFormTest, TestsUseStoredSecretsOnlyForTheStoredAddress) {
  const channelConfig mail{{"host", "mail.example.test"}, {"username", "mailer"}, {"password", "pw"}};
  const channelConfig hook{{"url", "https://hooks.example.test/x"}, {"secret", "sig"}, {"header_value", "hv"},
                           {"header_name", "X-T"}};
  const struct {
    std::string_view name, type;
    channelConfig stored;
    Fields posted;
    channelConfig read;
    std::vector<std::string> want_gone;
  } kCases[] = {
      {"same server keeps the password", "email", mail, {}, {{"host", "mail.example.test"}, {"port", "587"},
                                                            {"username", "mailer"}, {"password", "pw"}}, {}},
      {"other host", "email", mail, {}, {{"host", "evil.test"}, {"username", "mailer"}, {"password", "pw"}},
       {"password", "username"}},
      {"other port", "email", mail, {}, {{"host", "mail.example.test"}, {"port", "2525"}, {"username", "mailer"},
                                         {"password", "pw"}}, {"password", "username"}},
      {"other user", "email", mail, {}, {{"host", "mail.example.test"}, {"username", "x"}, {"password", "pw"}},
       {"password", "username"}},
      {"typed password goes anywhere", "email", mail, {{"email.password", "new"}},
       {{"host", "evil.test"}, {"username", "mailer"}, {"password", "new"}}, {}},
      {"same address keeps the secrets", "webhook", hook, {}, hook, {}},
      {"other address", "webhook", hook, {}, {{"url", "https://evil.test/"}, {"secret", "sig"}, {"header_value", "hv"}},
       {"secret", "header_value"}},
      {"other address with a typed secret", "webhook", hook, {{"webhook.secret", "t"}},
       {{"url", "https://evil.test/"}, {"secret", "t"}, {"header_value", "hv"}}, {"header_value"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PostedForm form(c.posted);
    channelConfig cfg = c.read;
    withholdMovedSecrets(form.Req(), c.type, c.stored, cfg);
    for (const auto& [k, v] : c.read) {
      bool gone = std::ranges::find(c.want_gone, k) != c.want_gone.end();
      EXPECT_EQ(cfg.contains(k), !gone) << k;
    }
  }
}

TEST(ChannelFormTest, SendErrorsExplainedByTypeNotByText) {
  auto ctx = i18n::WithLang(base::Context::Background(), "en");
  // A localisable error, also wrapped, speaks for itself.
  auto [text, detail] = explainSendError(ctx, Error::Wrap("send", i18n::E("err.notif.telegram_token")));
  EXPECT_EQ(text, "enter the bot token");
  EXPECT_EQ(detail, "");
  // Words that look like a hint are no hint.
  std::tie(text, detail) = explainSendError(ctx, Error("the endpoint answered 401 Unauthorized"));
  EXPECT_EQ(text, "The test failed.");
  EXPECT_EQ(detail, "the endpoint answered 401 Unauthorized");
  std::tie(text, detail) = explainSendError(ctx, Error::Wrap("webhook", notify::NewStatusError(401, "")));
  EXPECT_EQ(text, i18n::T("en", "notif.err.http_auth"));
  EXPECT_NE(detail.find("401"), std::string::npos);
  // A transport failure below the HTTP client's catalogue step keeps its
  // hint, with the steps as the detail in the reader's language.
  const Error timeout = i18n::Wrap(Error("Operation timed out").Tag(netdiag::ErrTimeout), "err.http.request", "POST",
                                   "http://127.0.0.1:9/…");
  for (const std::string lang : {"en", "de"}) {
    SCOPED_TRACE(lang);
    std::tie(text, detail) = explainSendError(i18n::WithLang(base::Context::Background(), lang), timeout);
    EXPECT_EQ(text, i18n::T(lang, "notif.err.timeout"));
    EXPECT_EQ(detail, i18n::ErrorIn(lang, timeout));
    EXPECT_NE(detail.find("Operation timed out"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvane::web
