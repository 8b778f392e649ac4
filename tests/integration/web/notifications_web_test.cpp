// The notification channel handlers on a loopback listener, signed in as
// administrator with the form's CSRF token: saving, editing and deleting
// channels, the test message against aiosmtpd and a loopback webhook
// receiver, and the Telegram chat lookup against a Bot API stand-in.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "crypto/cipher.h"
#include "html/testing.h"
#include "httpc/client.h"
#include "httpd/router.h"
#include "httpd/server.h"
#include "httpd/values.h"
#include "i18n/catalog.h"
#include "logging/logging.h"
#include "notify/dispatcher.h"
#include "notify/status.h"
#include "peers/peer.h"
#include "peers/smtp_sink.h"
#include "store/audit_repo.h"
#include "store/channel_repo.h"
#include "store/rule_repo.h"
#include "web/testing.h"
#include "web/views/notify.h"

namespace quorvane::web {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;
using testing::TestServerOptions;
using testing::TestSession;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Received {
  std::string Path, Body, Signature, Custom;
};

struct Answer {
  int Status = 0;
  std::string Location, ContentType, Body;
};

// A webhook receiver and a Bot API stand-in (under /bot<token>/<method>)
// on one loopback listener, keeping every request.
class Receiver {
 public:
  explicit Receiver(httpd::Runtime& runtime) {
    router_.Handle("/", [this](httpd::Request& req, httpd::Response& res) {
      auto body = req.ReadAllBody();
      {
        std::lock_guard l(mu_);
        got_.push_back({req.Path(), body ? *body : "", std::string(req.Header().Get("X-Quorvane-Signature")),
                        std::string(req.Header().Get("X-Token"))});
      }
      if (req.Path().starts_with("/bot")) return Telegram(req.Path(), res);
      if (req.Path() == "/refuse") return res.WriteHeader(401);
      res.Write("ok");
    });
    auto l = httpd::Server::Listen({.Addr = "127.0.0.1:0", .Handler = router_.AsHandler(), .Runtime = &runtime});
    QV_CHECK(l.has_value(), "a loopback port is free");
    server_ = std::move(*l);
  }
  std::string URL(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", server_->Port(), path); }
  std::vector<Received> Got() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  static void Telegram(std::string_view path, httpd::Response& res) {
    path.remove_prefix(4);
    std::string token(path.substr(0, path.find('/')));
    std::string method(path.substr(path.find('/') + 1));
    res.Header().Set("Content-Type", "application/json");
    if (token != "123:good-token") {
      res.WriteHeader(401);
      return res.Write(R"({"ok":false,"error_code":401,"description":"Unauthorized"})");
    }
    if (method == "getMe") return res.Write(R"({"ok":true,"result":{"id":1,"first_name":"Cert Bot","username":"cert_bot"}})");
    if (method == "getUpdates") {
      return res.Write(R"({"ok":true,"result":[
        {"update_id":1,"message":{"chat":{"id":-1001,"type":"supergroup","title":"Ops"}}},
        {"update_id":2,"channel_post":{"chat":{"id":-77,"type":"channel","title":"Alerts"}}},
        {"update_id":3,"message":{"chat":{"id":42,"type":"private","first_name":"Anna"}}}]})");
    }
    res.Write(R"({"ok":true,"result":{"message_id":7}})");
  }

  // What the handlers touch outlives the server, whose end waits for them.
  std::mutex mu_;
  std::vector<Received> got_;
  httpd::Router router_;
  std::unique_ptr<httpd::Server> server_;
};

class NotificationsWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    receiver_ = std::make_unique<Receiver>(runtime_);
    log_ = std::make_shared<logging::LineBuffer>(100000);
    auto logger = std::make_shared<logging::Logger>(logging::Level::Debug, logging::Format::Text, log_);
    t_ = std::make_unique<TestServer>(TestServerOptions{
        .Notifier = true,
        .TelegramAPI = receiver_->URL(""),
        .NotifierLogger = logger,
        .Adjust = [logger](ServerOptions& o) { o.logger = logger; }});
    auto l = httpd::Server::Listen({.Addr = "127.0.0.1:0", .Handler = t_->Handler(), .Runtime = &runtime_});
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    admin_ = t_->Session("ann", "admin");
    rules_ = std::make_unique<store::RuleRepo>(t_->db());
    // The state PRTG channels report, read from the store as the server does.
    t_->notifier().SetStatusSource([this](const base::Context& c) {
      return notify::RepoStatus{.Certs = &t_->certs(), .Agents = &t_->agents()}.Status(c);
    });
  }
  void TearDown() override {
    listener_.reset();
    t_.reset();
  }

  Answer Send(std::string_view method, std::string_view path, std::string body, const TestSession* s,
              std::vector<std::pair<std::string, std::string>> extra = {}) {
    httpc::Request req{.Method = std::string(method),
                       .URL = fmt::format("http://127.0.0.1:{}{}", listener_->Port(), path),
                       .Body = std::move(body),
                       .Timeout = 60s,
                       .MaxRedirects = 0};
    req.Header = {{"Accept-Language", "en"}, {"Content-Type", "application/x-www-form-urlencoded"}};
    if (s != nullptr) req.Header.emplace_back("Cookie", t_->CookieName() + "=" + s->Token);
    for (auto& h : extra) req.Header.push_back(std::move(h));
    auto got = httpc::Do(base::Context::Background(), req);
    EXPECT_TRUE(got) << got.error().Message();
    if (!got) return {};
    return {static_cast<int>(got->Status), std::string(got->Get("Location")), std::string(got->Get("Content-Type")),
            got->Body};
  }
  Answer Post(std::string_view path, const Fields& fields, const TestSession* s = nullptr) {
    if (s == nullptr) s = &admin_;
    httpd::Values v;
    v.Add("csrf_token", s->CSRF);
    for (const auto& [k, val] : fields) v.Add(k, val);
    return Send("POST", path, v.Encode(), s);
  }
  Answer Get(std::string_view path, std::vector<std::pair<std::string, std::string>> extra = {}) {
    return Send("GET", path, "", &admin_, std::move(extra));
  }

  std::vector<store::NotificationChannel> Channels() { return t_->channels().List(ctx_).value(); }
  std::optional<store::NotificationChannel> ChannelNamed(std::string_view name) {
    for (auto& ch : Channels()) {
      if (ch.Name == name) return ch;
    }
    return std::nullopt;
  }
  std::map<std::string, std::string> Config(const store::NotificationChannel& ch) {
    return t_->notifier().DecodeConfig(ch.ConfigEnc).value();
  }
  std::vector<std::string> Triggers(std::string_view id) {
    std::vector<std::string> out;
    auto rules = rules_->List(ctx_).value();
    for (const auto& r : rules) {
      if (r.ChannelID == id) out.push_back(r.Trigger);
    }
    std::ranges::sort(out);
    return out;
  }
  std::vector<store::AuditEntry> Audit(std::string_view action) {
    std::vector<store::AuditEntry> out;
    auto entries = t_->audit().List(ctx_, 1000).value();
    for (auto& e : entries) {
      if (e.Action == action) out.push_back(std::move(e));
    }
    return out;
  }
  // The ID of a channel saved through the form, from the redirect.
  std::string SavedID(const Answer& a) {
    EXPECT_EQ(a.Status, 303) << a.Body;
    const std::string prefix = "/notifications?saved=1&edit=";
    EXPECT_TRUE(a.Location.starts_with(prefix)) << a.Location;
    return a.Location.starts_with(prefix) ? a.Location.substr(prefix.size()) : "";
  }
  std::string Create(const Fields& fields) { return SavedID(Post("/notifications/channels", fields)); }

  // The text of the fragment's result box.
  static std::string FragmentText(const Answer& a) {
    pugi::xml_document doc;
    EXPECT_TRUE(html::ParsePageForTest(a.Body, doc));
    return html::XPathString(doc, "(//span)[1]");
  }
  static std::string PageError(const Answer& a) {
    pugi::xml_document doc;
    EXPECT_TRUE(html::ParsePageForTest(a.Body, doc));
    return html::XPathString(doc, "//form[@id='ntf-form']//div[contains(@class,'text-crit')]");
  }

  static Fields EmailForm(int port, Fields more = {}) {
    Fields f{{"type", "email"},
             {"name", "Mail"},
             {"enabled", "on"},
             {"language", "en"},
             {"email.host", "127.0.0.1"},
             {"email.port", std::to_string(port)},
             {"email.tls", "auto"},
             {"email.from", "Quorvane <qv@example.test>"},
             {"email.to", "ops@example.test"},
             {"event", "renew_failed"}};
    // Every input but "event" is given once: a later value replaces the earlier.
    for (auto& [k, v] : more) {
      auto it = std::ranges::find_if(f, [&](const auto& field) { return field.first == k; });
      if (k == "event" || it == f.end()) {
        f.emplace_back(k, std::move(v));
      } else {
        it->second = std::move(v);
      }
    }
    return f;
  }

  httpd::Runtime runtime_{httpd::RuntimeOptions{.IOThreads = 2, .Workers = 8}};
  std::unique_ptr<Receiver> receiver_;
  std::shared_ptr<logging::LineBuffer> log_;
  std::unique_ptr<TestServer> t_;
  std::unique_ptr<httpd::Server> listener_;
  std::unique_ptr<store::RuleRepo> rules_;
  TestSession admin_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(NotificationsWebTest, CreateEditAndDeleteAChannel) {
  std::string id = Create(EmailForm(2525, {{"name", ""},
                                           {"email.auth", "on"},
                                           {"email.username", "mailer"},
                                           {"email.password", "first-pw"},
                                           {"event", "issued"},
                                           {"event", "expiring"}}));
  ASSERT_FALSE(id.empty());
  auto ch = t_->channels().Get(ctx_, id).value();
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->Name, "E-mail (SMTP)") << "an empty name becomes the type's label";
  EXPECT_EQ(ch->Type, "email");
  EXPECT_TRUE(ch->Enabled);
  EXPECT_EQ(Config(*ch).at("password"), "first-pw");
  EXPECT_EQ(Triggers(id), (std::vector<std::string>{"expiring", "issued", "renew_failed", "renewed"}));
  auto created = Audit("channel_create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].Target, "E-mail (SMTP)");
  EXPECT_EQ(created[0].Detail, "email");
  EXPECT_EQ(created[0].Actor, "ann");

  // The edit form shows the placeholder of the stored password, not the password.
  auto page = Get("/notifications?edit=" + id + "&saved=1");
  ASSERT_EQ(page.Status, 200);
  EXPECT_EQ(page.Body.find("first-pw"), std::string::npos);
  pugi::xml_document doc;
  ASSERT_TRUE(html::ParsePageForTest(page.Body, doc));
  EXPECT_EQ(html::XPathAttribute(doc, "//input[@name='email.password']", "value"), std::nullopt);
  EXPECT_EQ(html::XPathAttribute(doc, "//input[@name='email.username']", "value"), "mailer");
  EXPECT_NE(page.Body.find("Target saved."), std::string::npos);

  // An empty password input keeps the stored one; a stored channel keeps its type.
  EXPECT_EQ(SavedID(Post("/notifications/channels/" + id,
                         EmailForm(2526, {{"type", "webhook"}, {"name", "Mail"}, {"email.auth", "on"}, {"email.username", "mailer"},
                                          {"email.password", ""}}))),
            id);
  ch = t_->channels().Get(ctx_, id).value();
  EXPECT_EQ(ch->Type, "email");
  EXPECT_EQ(ch->Name, "Mail");
  EXPECT_EQ(Config(*ch).at("password"), "first-pw");
  EXPECT_EQ(Config(*ch).at("port"), "2526");
  EXPECT_EQ(Triggers(id), (std::vector<std::string>{"renew_failed"}));
  auto updated = Audit("channel_update");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].Target, "Mail");
  EXPECT_EQ(updated[0].Detail, "email");

  // Sign-in off removes user and password, though one was typed.
  SavedID(Post("/notifications/channels/" + id, EmailForm(2526, {{"email.username", "x"}, {"email.password", "typed"}})));
  auto cfg = Config(*t_->channels().Get(ctx_, id).value());
  EXPECT_FALSE(cfg.contains("username"));
  EXPECT_FALSE(cfg.contains("password"));

  auto gone = Post("/notifications/channels/" + id + "/delete", {});
  EXPECT_EQ(gone.Status, 303);
  EXPECT_EQ(gone.Location, "/notifications");
  EXPECT_FALSE(t_->channels().Get(ctx_, id).value());
  EXPECT_TRUE(Triggers(id).empty());
  auto deleted = Audit("channel_delete");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].Target, "Mail");
  EXPECT_EQ(deleted[0].Detail, "");
}

TEST_F(NotificationsWebTest, ListShowsPresetsAndPullChannels) {
  Fields problems{{"type", "webhook"}, {"webhook.url", receiver_->URL("/hook")}};
  for (auto e : views::kProblemEvents) problems.emplace_back("event", std::string(e));
  Fields all = problems;
  all.emplace_back("event", "issued");
  all.emplace_back("name", "Everything");
  problems.emplace_back("name", "Problems");
  Create(problems);
  Create(all);
  Create({{"type", "prtg"}, {"name", "Monitor"}, {"enabled", "on"}, {"event", "issued"}});
  auto page = Get("/notifications");
  ASSERT_EQ(page.Status, 200);
  pugi::xml_document doc;
  ASSERT_TRUE(html::ParsePageForTest(page.Body, doc));
  auto row = [&](std::string_view name) {
    return html::XPathString(doc, "//a[.//*[normalize-space()=$n]]", {{"n", name}});
  };
  EXPECT_NE(row("Everything").find(i18n::T("en", "notif.preset.all")), std::string::npos) << row("Everything");
  EXPECT_NE(row("Problems").find(i18n::T("en", "notif.preset.problems")), std::string::npos) << row("Problems");
  EXPECT_NE(row("Monitor").find(i18n::T("en", "notif.state.never_fetched")), std::string::npos) << row("Monitor");
  auto monitor = ChannelNamed("Monitor");
  ASSERT_TRUE(monitor);
  EXPECT_TRUE(Triggers(monitor->ID).empty());
  EXPECT_EQ(Config(*monitor).at("mode"), "pull");

  // Behind a proxy that says HTTPS, the pull address is an https one.
  auto proxied = Get("/notifications?edit=" + monitor->ID, {{"X-Forwarded-Proto", "HTTPS"}});
  std::string want = fmt::format("https://127.0.0.1:{}/prtg/{}", listener_->Port(), Config(*monitor).at("pull_key"));
  EXPECT_NE(proxied.Body.find(want), std::string::npos);
}

TEST_F(NotificationsWebTest, PushChannelBecomesPullChannelWhenSaved) {
  const std::string key(32, 'c');
  for (const auto& [name, stored_key, kept] :
       {std::tuple{"valid key", key, true}, std::tuple{"invalid key", std::string("ABC"), false}}) {
    SCOPED_TRACE(name);
    store::NotificationChannel ch{.Name = name, .Type = "prtg", .Enabled = true};
    ch.ConfigEnc = t_->notifier()
                       .EncodeConfig({{"mode", "push"}, {"url", "https://probe.test:5051/t"}, {"sensor", "x"},
                                      {"pull_key", stored_key}})
                       .value();
    ASSERT_TRUE(t_->channels().Create(ctx_, ch));
    // The form shows a push channel as one until it is saved.
    auto page = Get("/notifications?edit=" + ch.ID);
    pugi::xml_document doc;
    ASSERT_TRUE(html::ParsePageForTest(page.Body, doc));
    std::string shown = html::XPathAttribute(doc, "//input[@name='prtg.pull_key']", "value").value_or("");
    EXPECT_EQ(shown == key, kept);
    SavedID(Post("/notifications/channels/" + ch.ID, {{"name", name}, {"prtg.pull_key", stored_key}, {"prtg.domains", "on"}}));
    auto cfg = Config(*t_->channels().Get(ctx_, ch.ID).value());
    EXPECT_EQ(cfg.at("mode"), "pull");
    EXPECT_FALSE(cfg.contains("url"));
    EXPECT_FALSE(cfg.contains("sensor"));
    EXPECT_EQ(cfg.at("pull_key") == key, kept);
    EXPECT_TRUE(notify::ValidPullKey(cfg.at("pull_key")));
  }
}

TEST_F(NotificationsWebTest, RefusedSavesShowThePageAgainAndStoreNothing) {
  Create({{"type", "webhook"}, {"name", "Taken"}, {"webhook.url", receiver_->URL("/hook")}});
  const std::size_t before = Channels().size();
  const std::string long_name(10 * 1024, 'n');
  const std::string huge_template = "{{" + std::string(1000 * 1000, 'x');
  const struct {
    std::string_view name;
    Fields fields;
    int status;
    std::string text;
  } kCases[] = {
      {"no host", EmailForm(25, {{"email.host", ""}}), 422, "enter the address of the mail server"},
      {"port 0", EmailForm(0), 422, "the port must be a number from 1 to 65535"},
      {"port 65536", EmailForm(65536), 422, "the port must be a number from 1 to 65535"},
      {"port +25", {{"type", "email"}, {"email.host", "h"}, {"email.port", "+25"}}, 422,
       "the port must be a number from 1 to 65535"},
      {"sender with line break", EmailForm(25, {{"email.from", "a@example.test\r\nBcc: x@e.test"}}),
       422, "the sender is not a valid e-mail address"},
      {"no recipient", {{"type", "email"}, {"email.host", "h"}, {"email.from", "a@example.test"}}, 422,
       "enter at least one recipient"},
      {"bad recipient", EmailForm(25, {{"email.to", "ok@example.test, nobody"}}), 422,
       "nobody is not a valid e-mail address"},
      {"teams javascript", {{"type", "teams"}, {"teams.webhook_url", "javascript:x"}}, 422,
       "enter the workflow address from Teams (https://…)"},
      {"webhook without host", {{"type", "webhook"}, {"webhook.url", "http://"}}, 422,
       "enter the address (http:// or https://)"},
      {"telegram no token", {{"type", "telegram"}, {"telegram.chat_id", "1"}}, 422, "enter the bot token"},
      {"telegram token with line break", {{"type", "telegram"}, {"telegram.bot_token", "1:a\nb"}, {"telegram.chat_id", "1"}},
       422, "enter the bot token"},
      {"telegram no chat", {{"type", "telegram"}, {"telegram.bot_token", "1:a"}}, 422, "choose a chat or enter its ID"},
      {"base url", {{"type", "prtg"}, {"base_url", "ftp://x"}}, 200, ""},
      {"webhook base url", {{"type", "webhook"}, {"webhook.url", "http://h/"}, {"base_url", "ftp://x"}}, 422,
       "the address of Quorvane must begin with http:// or https://"},
      {"unclosed template", {{"type", "webhook"}, {"webhook.url", "http://h/"}, {"body_template", "{{.message"}}, 422,
       "the template has an error: "},
      {"duplicate name", {{"type", "webhook"}, {"name", "Taken"}, {"webhook.url", "http://h/"}}, 422,
       "a target named Taken exists already"},
      {"unknown type", {{"type", "pager"}}, 422, "unknown target type"},
      {"no type", {{"name", "x"}}, 422, "unknown target type"},
      {"10 KB name", {{"type", "webhook"}, {"name", long_name}, {"webhook.url", "http://h/"}}, 400, "invalid form"},
      {"name with control character", {{"type", "webhook"}, {"name", "a\x01"}, {"webhook.url", "http://h/"}}, 400,
       "invalid form"},
      {"invalid UTF-8", {{"type", "webhook"}, {"name", "caf\xe9"}, {"webhook.url", "http://h/"}}, 400, "invalid form"},
      {"1 MB unclosed template", {{"type", "webhook"}, {"webhook.url", "http://h/"}, {"body_template", huge_template}},
       422, "the template has an error: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Post("/notifications/channels", c.fields);
    if (c.status == 200) {
      // PRTG keeps no base address, so it passes.
      EXPECT_EQ(got.Status, 303);
      auto made = ChannelNamed("PRTG");
      ASSERT_TRUE(made);
      ASSERT_TRUE(t_->channels().Delete(ctx_, made->ID));
      continue;
    }
    EXPECT_EQ(got.Status, c.status) << got.Body.substr(0, 300);
    if (c.status == 422) {
      EXPECT_EQ(got.ContentType, "text/html; charset=utf-8");
      EXPECT_TRUE(PageError(got).starts_with(c.text)) << PageError(got);
    } else {
      EXPECT_EQ(got.Body, c.text + "\n");
    }
    EXPECT_EQ(Channels().size(), before);
  }
  // A typed address is shown again after a refusal, a typed secret is not.
  auto again = Post("/notifications/channels", {{"type", "webhook"}, {"webhook.url", "http://typed.example.test/p"},
                                               {"webhook.secret", "typed-secret"}, {"body_template", "{{"}});
  EXPECT_EQ(again.Status, 422);
  EXPECT_NE(again.Body.find("http://typed.example.test/p"), std::string::npos);
  EXPECT_EQ(again.Body.find("typed-secret"), std::string::npos);
}

TEST_F(NotificationsWebTest, LargeButValidFormsAndSilentReceivers) {
  std::string many;
  for (int i = 0; i < 1000; i++) many += fmt::format("r{}@example.test, ", i);
  std::string id = Create(EmailForm(25, {{"email.to", many}}));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(base::Split(Config(*t_->channels().Get(ctx_, id).value()).at("to"), ", ").size(), 1000u);

  // A receiver that takes the connection and never answers: the test ends
  // at the dispatcher's time limit with its hint.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  auto silent = Post("/notifications/test",
                     {{"type", "webhook"}, {"webhook.url", fmt::format("http://127.0.0.1:{}/hook", ntohs(a.sin_port))}});
  ::close(fd);
  EXPECT_EQ(silent.Status, 200);
  EXPECT_EQ(FragmentText(silent), i18n::T("en", "notif.err.timeout")) << silent.Body;
}

TEST_F(NotificationsWebTest, BadAddressesAndMissingServices) {
  const std::string big(10 * 1024, '1');
  for (std::string id : {big, std::string("..%2F..%2Fx"), std::string("%00"), std::string("nope")}) {
    SCOPED_TRACE(id.substr(0, 20));
    auto save = Post("/notifications/channels/" + id, {{"name", "x"}});
    EXPECT_EQ(save.Status, 404);
    EXPECT_EQ(save.Body, "channel not found\n");
    EXPECT_EQ(Get("/notifications?edit=" + id).Status, 200) << "an unknown channel gives the blank form";
  }
  EXPECT_TRUE(Channels().empty());
  // An ID naming no channel is deleted as asked: the audit entry names the ID.
  EXPECT_EQ(Post("/notifications/channels/nope/delete", {}).Status, 303);
  auto deleted = Audit("channel_delete");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].Target, "nope");

  // A delete the store refuses answers as a failure and is not audited.
  std::string id = Create({{"type", "webhook"}, {"name", "Kept"}, {"webhook.url", receiver_->URL("/hook")}});
  ASSERT_TRUE(t_->db().Exec(ctx_, "CREATE TEMP TRIGGER keep BEFORE DELETE ON notification_channels "
                                  "BEGIN SELECT RAISE(ABORT, 'kept'); END"));
  auto refused = Post("/notifications/channels/" + id + "/delete", {});
  EXPECT_EQ(refused.Status, 500);
  EXPECT_EQ(refused.Body, "internal error\n");
  EXPECT_TRUE(t_->channels().Get(ctx_, id).value());
  EXPECT_EQ(Audit("channel_delete").size(), 1u);
}

// A channel is saved with its rules and its audit entry, and deleted with
// its audit entry, or not at all: the audit entry, written last, failing
// leaves the channels and rules as they were.
TEST_F(NotificationsWebTest, AFailingAuditEntryLeavesTheChannelsAsTheyWere) {
  std::string id = Create({{"type", "webhook"}, {"name", "Kept"}, {"webhook.url", receiver_->URL("/hook")},
                           {"event", "issued"}});
  ASSERT_FALSE(id.empty());
  const auto triggers = Triggers(id);
  ASSERT_TRUE(t_->db().Exec(ctx_, "CREATE TEMP TRIGGER refuse_audit BEFORE INSERT ON audit_log "
                                  "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  auto created = Post("/notifications/channels",
                      {{"type", "webhook"}, {"name", "Other"}, {"webhook.url", receiver_->URL("/other")}});
  EXPECT_NE(created.Status, 303);
  auto changed = Post("/notifications/channels/" + id, {{"name", "Renamed"}, {"webhook.url", receiver_->URL("/hook")},
                                                         {"event", "expiring"}});
  EXPECT_NE(changed.Status, 303);
  EXPECT_EQ(Post("/notifications/channels/" + id + "/delete", {}).Status, 500);
  auto channels = Channels();
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(channels[0].Name, "Kept");
  EXPECT_EQ(Triggers(id), triggers);
  EXPECT_EQ(Audit("channel_create").size(), 1u);
}

TEST_F(NotificationsWebTest, WithoutNotificationsNothingIsSaved) {
  t_.reset();
  t_ = std::make_unique<TestServer>(TestServerOptions{});
  auto l = httpd::Server::Listen({.Addr = "127.0.0.1:0", .Handler = t_->Handler(), .Runtime = &runtime_});
  ASSERT_TRUE(l);
  listener_ = std::move(*l);
  admin_ = t_->Session("ann", "admin");
  auto save = Post("/notifications/channels", {{"type", "webhook"}});
  EXPECT_EQ(save.Status, 503);
  EXPECT_EQ(save.Body, "notifications unavailable\n");
  EXPECT_EQ(Post("/notifications/channels/x/delete", {}).Status, 503);
  auto test = Post("/notifications/test", {{"type", "webhook"}});
  EXPECT_EQ(test.Status, 200);
  EXPECT_EQ(FragmentText(test), "notifications unavailable");
  EXPECT_EQ(Get("/notifications").Status, 200);
}

TEST_F(NotificationsWebTest, OnlyAdministratorsWithTheTokenChangeChannels) {
  auto viewer = t_->Session("vic", "viewer");
  auto op = t_->Session("otto", "operator");
  Fields hook{{"type", "webhook"}, {"name", "Hook"}, {"webhook.url", receiver_->URL("/hook")}};
  EXPECT_EQ(Post("/notifications/channels", hook, &viewer).Status, 403);
  EXPECT_EQ(Post("/notifications/channels", hook, &op).Status, 403);
  httpd::Values v;
  for (const auto& [k, val] : hook) v.Add(k, val);
  EXPECT_EQ(Send("POST", "/notifications/channels", v.Encode(), &admin_).Status, 403) << "no CSRF token";
  EXPECT_EQ(Send("POST", "/notifications/test", v.Encode(), &admin_).Status, 403);
  EXPECT_TRUE(Channels().empty());
  EXPECT_TRUE(receiver_->Got().empty());
}

TEST_F(NotificationsWebTest, ThePageReadsChannelsAndRulesOnce) {
  auto count = [&] {
    std::size_t n = 0;
    std::mutex mu;
    t_->db().TraceForTest([&](std::string_view) {
      std::lock_guard l(mu);
      ++n;
    });
    EXPECT_EQ(Get("/notifications").Status, 200);
    t_->db().TraceForTest(nullptr);
    return n;
  };
  auto add = [&](int i) {
    Create({{"type", "webhook"}, {"name", fmt::format("hook {}", i)}, {"webhook.url", receiver_->URL("/hook")},
            {"event", "issued"}, {"event", "expiring"}});
  };
  for (int i = 0; i < 2; i++) add(i);
  std::size_t two = count();
  for (int i = 2; i < 50; i++) add(i);
  EXPECT_EQ(count(), two);
}

TEST_F(NotificationsWebTest, EmailTestReachesThePlainSinkAndChangesNoChannel) {
  if (!peers::HaveProgram("python3")) GTEST_SKIP() << "python3 with aiosmtpd is needed";
  auto sink = peers::SMTPSink::Start({});
  ASSERT_TRUE(sink) << sink.error().Message();
  std::string id = Create(EmailForm((*sink)->Port()));
  auto before = t_->channels().Get(ctx_, id).value().value();

  // Changed inputs, not saved: the test uses them.
  auto got = Post("/notifications/test", EmailForm((*sink)->Port(), {{"id", id}, {"email.to", "changed@example.test"}}));
  EXPECT_EQ(got.Status, 200);
  EXPECT_EQ(got.ContentType, "text/html; charset=utf-8");
  EXPECT_EQ(FragmentText(got), i18n::T("en", "notif.test_ok.email"));
  auto mail = (*sink)->Messages().value();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].MailFrom, "qv@example.test");
  EXPECT_EQ(mail[0].RcptTo, std::vector<std::string>{"changed@example.test"});
  auto after = t_->channels().Get(ctx_, id).value().value();
  EXPECT_EQ(after.LastSentAt, before.LastSentAt);
  EXPECT_EQ(after.LastError, before.LastError);
  EXPECT_EQ(Config(after).at("to"), "ops@example.test");
  auto tests = Audit("channel_test");
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_EQ(tests[0].Target, "Mail");
  EXPECT_EQ(tests[0].Detail, "ok");
}

TEST_F(NotificationsWebTest, FailedTestsShowHintsFromRealFailures) {
  if (!peers::HaveProgram("python3")) GTEST_SKIP() << "python3 with aiosmtpd is needed";
  auto auth = peers::SMTPSink::Start({.Auth = true, .AuthRequireTLS = false});
  ASSERT_TRUE(auth) << auth.error().Message();
  auto plain = peers::SMTPSink::Start({});
  ASSERT_TRUE(plain) << plain.error().Message();
  // A port nothing listens on: one just freed.
  int closed = 0;
  {
    auto probe = httpd::Server::Listen({.Addr = "127.0.0.1:0", .Handler = [](httpd::Request&, httpd::Response&) {},
                                        .Runtime = &runtime_});
    ASSERT_TRUE(probe);
    closed = (*probe)->Port();
  }
  std::string id = Create(EmailForm((*auth)->Port(), {{"email.auth", "on"}, {"email.username", "sender"},
                                                      {"email.password", "sender-pw"}}));
  const struct {
    std::string_view name;
    Fields fields;
    std::string text;
  } kCases[] = {
      {"closed port", EmailForm(closed, {{"name", "Closed"}}), i18n::T("en", "notif.err.refused")},
      {"wrong password", EmailForm((*auth)->Port(), {{"email.auth", "on"}, {"email.username", "sender"},
                                                     {"email.password", "wrong-pw"}}),
       i18n::T("en", "notif.err.smtp_auth")},
      {"refusing receiver", {{"type", "webhook"}, {"webhook.url", receiver_->URL("/refuse")}},
       i18n::T("en", "notif.err.http_auth")},
      {"unknown bot token", {{"type", "telegram"}, {"telegram.bot_token", "9:bad"}, {"telegram.chat_id", "1"}},
       i18n::T("en", "notif.err.telegram_token")},
      {"invalid form value", {{"type", "email"}, {"email.host", ""}}, "enter the address of the mail server"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Post("/notifications/test", c.fields);
    EXPECT_EQ(got.Status, 200);
    EXPECT_EQ(FragmentText(got), c.text) << got.Body;
  }
  EXPECT_TRUE((*auth)->Messages().value().empty());

  // The stored password signs in where it is stored...
  auto ok = Post("/notifications/test", EmailForm((*auth)->Port(), {{"id", id}, {"email.auth", "on"},
                                                                    {"email.username", "sender"}}));
  EXPECT_EQ(FragmentText(ok), i18n::T("en", "notif.test_ok.email")) << ok.Body;
  auto signed_in = (*auth)->Messages().value();
  ASSERT_EQ(signed_in.size(), 1u);
  EXPECT_EQ(signed_in[0].Auth, "sender");
  // ...but goes nowhere else: aimed at the other sink, no sign-in is tried.
  auto moved = Post("/notifications/test", EmailForm((*plain)->Port(), {{"id", id}, {"email.auth", "on"},
                                                                       {"email.username", "sender"}}));
  EXPECT_EQ(FragmentText(moved), i18n::T("en", "notif.test_ok.email")) << moved.Body;
  auto elsewhere = (*plain)->Messages().value();
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(elsewhere[0].Auth, "");
  EXPECT_EQ((*plain)->Log().find("auth mechanism"), std::string::npos) << (*plain)->Log();

  auto failed = Audit("channel_test");
  EXPECT_EQ(std::ranges::count_if(failed, [](const auto& e) { return e.Detail.starts_with("failed: "); }), 4);
  EXPECT_EQ(t_->channels().Get(ctx_, id).value()->LastError, "");
}

TEST_F(NotificationsWebTest, WebhookTestIsSignedAndStoredSecretsStayWithTheirAddress) {
  if (!peers::HaveProgram("openssl")) GTEST_SKIP() << "openssl is needed";
  std::string id = Create({{"type", "webhook"}, {"name", "Hook"}, {"webhook.url", receiver_->URL("/hook")},
                           {"webhook.secret", "sig-key"}, {"webhook.header_name", "X-Token"},
                           {"webhook.header_value", "hv-1"}});
  auto got = Post("/notifications/test", {{"id", id}, {"webhook.header_name", "X-Token"}});
  EXPECT_EQ(FragmentText(got), i18n::T("en", "notif.test_ok.webhook")) << got.Body;
  auto hits = receiver_->Got();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Path, "/hook");
  EXPECT_EQ(hits[0].Custom, "hv-1");
  auto dgst = base::RunCommand(ctx_, {.Args = {"openssl", "dgst", "-sha256", "-hmac", "sig-key", "-r"},
                                      .Stdin = hits[0].Body, .Timeout = 10s});
  ASSERT_TRUE(dgst && dgst->ExitCode == 0);
  std::string hex(base::TrimSpace(dgst->Output).substr(0, 64));
  EXPECT_EQ(hits[0].Signature, "sha256=" + hex);

  // Aimed at another address, the stored secret and header value stay home.
  auto moved = Post("/notifications/test", {{"id", id}, {"webhook.url", receiver_->URL("/other")},
                                            {"webhook.header_name", "X-Token"}});
  EXPECT_EQ(FragmentText(moved), i18n::T("en", "notif.test_ok.webhook"));
  hits = receiver_->Got();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[1].Path, "/other");
  EXPECT_EQ(hits[1].Signature, "");
  EXPECT_EQ(hits[1].Custom, "");
}

TEST_F(NotificationsWebTest, PRTGTestReadsTheStateOnly) {
  auto got = Post("/notifications/test", {{"type", "prtg"}, {"name", "Monitor"}});
  EXPECT_EQ(got.Status, 200);
  EXPECT_EQ(FragmentText(got), "The state can be read. PRTG fetches it from the address above.");
  EXPECT_TRUE(receiver_->Got().empty());
  EXPECT_TRUE(Channels().empty());
}

TEST_F(NotificationsWebTest, TelegramLookupUsesTheStoredToken) {
  std::string id = Create({{"type", "telegram"}, {"name", "Bot"}, {"telegram.bot_token", "123:good-token"},
                           {"telegram.chat_id", "42"}});
  auto got = Post("/notifications/telegram/chats", {{"id", id}, {"telegram.bot_token", ""}});
  EXPECT_EQ(got.Status, 200);
  EXPECT_EQ(got.ContentType, "text/html; charset=utf-8");
  pugi::xml_document doc;
  ASSERT_TRUE(html::ParsePageForTest(got.Body, doc));
  EXPECT_NE(got.Body.find("Cert Bot (@cert_bot)"), std::string::npos) << got.Body;
  EXPECT_EQ(html::XPathCount(doc, "//button[@data-chat-id]"), 3u) << got.Body;
  EXPECT_EQ(html::XPathString(doc, "//button[@data-chat-id='-1001']/span[contains(@class,'badge')]"),
            i18n::T("en", "notif.telegram.kind.group"))
      << "a supergroup is listed as a group";
  EXPECT_EQ(got.Body.find("good-token"), std::string::npos);

  const struct {
    std::string_view name;
    Fields fields;
    std::string text;
  } kCases[] = {
      {"no token anywhere", {{"id", ""}}, "enter the bot token"},
      {"unknown channel", {{"id", "nope"}}, "enter the bot token"},
      {"refused token", {{"telegram.bot_token", "9:bad"}}, i18n::T("en", "notif.err.telegram_token")},
      {"token with a blank", {{"telegram.bot_token", "9 bad"}}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto a = Post("/notifications/telegram/chats", c.fields);
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.ContentType, "text/html; charset=utf-8");
    pugi::xml_document d;
    ASSERT_TRUE(html::ParsePageForTest(a.Body, d));
    EXPECT_EQ(html::XPathCount(d, "//button[@data-chat-id]"), 0u);
    if (!c.text.empty()) {
      EXPECT_NE(a.Body.find(c.text), std::string::npos) << a.Body;
    }
  }
}

TEST_F(NotificationsWebTest, PlantedSecretsAppearNowhere) {
  if (!peers::HaveProgram("python3")) GTEST_SKIP() << "python3 with aiosmtpd is needed";
  auto sink = peers::SMTPSink::Start({.Auth = true, .AuthRequireTLS = false});
  ASSERT_TRUE(sink) << sink.error().Message();
  const std::vector<std::string> secrets = {"pw-PLANTED-1", "hook-PLANTED-2", "tok-PLANTED-3", "sig-PLANTED-4",
                                            "hv-PLANTED-5"};
  const std::vector<Fields> forms = {
      EmailForm((*sink)->Port(), {{"name", "Mail"}, {"email.auth", "on"}, {"email.username", "sender"},
                                  {"email.password", secrets[0]}}),
      {{"type", "teams"}, {"name", "Teams"}, {"teams.webhook_url", receiver_->URL("/workflows/" + secrets[1])}},
      {{"type", "telegram"}, {"name", "Tele"}, {"telegram.bot_token", "1:" + secrets[2]}, {"telegram.chat_id", "1"}},
      {{"type", "webhook"}, {"name", "Hook"}, {"webhook.url", receiver_->URL("/refuse?k=" + secrets[1])},
       {"webhook.secret", secrets[3]}, {"webhook.header_name", "X-Token"}, {"webhook.header_value", secrets[4]}},
  };
  std::vector<std::string> shown;
  for (const auto& f : forms) {
    std::string id = Create(f);
    shown.push_back(Get("/notifications?edit=" + id).Body);
    Fields test = f;
    test.emplace_back("id", id);
    shown.push_back(Post("/notifications/test", test).Body);
    shown.push_back(Post("/notifications/telegram/chats", {{"id", id}}).Body);
    // Refused with the secrets typed again and the stored addresses kept:
    // the page shows neither (a typed address would be shown again).
    Fields refused;
    for (const auto& [k, v] : f) {
      bool address = k == "teams.webhook_url" || k == "webhook.url";
      refused.emplace_back(k, address ? "" : v);
    }
    refused.emplace_back("body_template", "{{");
    auto page = Post("/notifications/channels/" + id, refused);
    EXPECT_EQ(page.Status, 422);
    shown.push_back(page.Body);
  }
  auto entries = t_->audit().List(ctx_, 1000).value();
  for (const auto& e : entries) shown.push_back(e.Target + e.Detail + e.DetailMsg);
  for (const auto& line : log_->Lines()) shown.push_back(line);
  // The database file and its write-ahead log as they lie on disk.
  for (const std::string& file : {t_->DatabasePath(), t_->DatabasePath() + "-wal"}) {
    if (std::filesystem::exists(file)) shown.push_back(base::ReadFile(file).value_or(""));
  }
  EXPECT_FALSE(shown.back().empty());
  for (const auto& text : shown) {
    for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << s << " in " << text.substr(0, 400);
  }
}

}  // namespace
}  // namespace quorvane::web
