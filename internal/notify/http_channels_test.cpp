#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "base/base64.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "crypto/cipher.h"
#include "httpd/pki_testing.h"
#include "httpd/router.h"
#include "httpd/server.h"
#include "logging/logging.h"
#include "notify/channels.h"
#include "notify/dispatcher.h"
#include "notify/explain.h"
#include "notify/http_internal.h"
#include "notify/channels_testing.h"
#include "peers/peer.h"
#include "store/store_testing.h"

namespace quorvane::notify {
namespace {

using nlohmann::json;

struct Received {
  std::string Method, Path, Query, Body, ContentType, Signature, Custom;
};

// Loopback HTTP and HTTPS receivers that keep every request as received,
// with a Bot API stand-in under /bot<token>/<method>.
class HTTPChannelsTest : public PKISuite {
 protected:
  void SetUp() override {
    router_.Handle("/", [this](httpd::Request& req, httpd::Response& res) {
      auto body = req.ReadAllBody();
      Received r{req.Method(), req.Path(), req.RawQuery(), body ? *body : "",
                 std::string(req.Header().Get("Content-Type")), std::string(req.Header().Get("X-Quorvane-Signature")),
                 std::string(req.Header().Get("X-Custom"))};
      {
        std::lock_guard l(mu_);
        received_.push_back(r);
      }
      if (req.Path().starts_with("/bot")) return Telegram(req.Path(), res);
      if (req.Path() == "/status/204") return res.WriteHeader(204);
      if (req.Path() == "/status/400") {
        res.WriteHeader(400);
        return res.Write("  " + std::string(1000, 'p') + "  ");
      }
      if (req.Path().starts_with("/status/404")) return res.WriteHeader(404);
      if (req.Path() == "/ftp") return httpd::Redirect(req, res, "ftp://127.0.0.1/x", 302);
      res.Write("ok");
    });
    auto plain = httpd::Server::Listen({.Addr = "127.0.0.1:0", .Handler = router_.AsHandler(), .Runtime = &runtime_});
    ASSERT_TRUE(plain) << plain.error().Message();
    plain_ = std::move(*plain);
    auto cert = httpd::Certificate::LoadFiles(pki_->ServerCertA, pki_->ServerKeyA);
    ASSERT_TRUE(cert);
    for (const char* addr : {"127.0.0.1:0", "127.0.0.2:0"}) {
      auto s = httpd::Server::Listen({.Addr = addr,
                                      .Handler = router_.AsHandler(),
                                      .TLS = httpd::TLSOptions{.GetCertificate = [c = *cert] { return c; }},
                                      .Runtime = &runtime_});
      ASSERT_TRUE(s) << s.error().Message();
      secure_.push_back(std::move(*s));
    }
    client_ = std::make_shared<httpClient>();
    client_->ExtraRootsPEM = *ca_pem_;
    client_->TelegramAPI = URL("");
  }
  void TearDown() override {
    plain_.reset();
    secure_.clear();
  }

  static void Telegram(const std::string& path, httpd::Response& res) {
    std::string_view p = path;
    p.remove_prefix(4);
    std::string token(p.substr(0, p.find('/')));
    std::string method(p.substr(p.find('/') + 1));
    res.Header().Set("Content-Type", "application/json");
    if (token == "refused") {
      res.WriteHeader(403);
      return res.Write(R"({"ok":false,"error_code":403,"description":"Forbidden: bot was kicked from the group chat"})");
    }
    if (token == "nocode") {
      res.WriteHeader(400);
      return res.Write(R"({"ok":false,"description":"Bad Request: chat not found"})");
    }
    if (token == "garbage") return res.Write("<html>not json</html>");
    if (token == "garbage502") {
      res.WriteHeader(502);
      return res.Write("<html>bad gateway</html>");
    }
    if (token == "huge") return res.Write(R"({"ok":true,"result":")" + std::string((1u << 20) + 10, 'x') + "\"}");
    if (method == "getMe") return res.Write(R"({"ok":true,"result":{"id":1,"first_name":"Cert Bot","username":"cert_bot"}})");
    if (method == "getUpdates") {
      return res.Write(R"({"ok":true,"result":[
        {"update_id":1,"message":{"chat":{"id":-1001234567890123,"type":"supergroup","title":"ops Team"}}},
        {"update_id":2,"message":{"chat":{"id":-1001234567890123,"type":"supergroup","title":"ops Team"}},
                       "my_chat_member":{"chat":{"id":42,"type":"private","first_name":"Anna"}}},
        {"update_id":3,"edited_message":{"chat":{"id":-1001234567890123,"type":"supergroup","title":"ops Team"}}},
        {"update_id":4,"channel_post":{"chat":{"id":-77,"type":"channel","title":"Alerts"}}},
        {"update_id":5,"message":{"chat":{"id":9,"type":"private","username":"zed"}}},
        {"update_id":6,"poll":{"id":"x"}}]})");
    }
    res.Write(R"({"ok":true,"result":{"message_id":7}})");
  }

  std::string URL(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", plain_->Port(), path); }
  std::string SecureURL(std::string_view path, int i = 0) const {
    return fmt::format("https://127.0.0.{}:{}{}", i + 1, secure_[static_cast<std::size_t>(i)]->Port(), path);
  }
  std::vector<Received> Got() {
    std::lock_guard l(mu_);
    return received_;
  }
  void Clear() {
    std::lock_guard l(mu_);
    received_.clear();
  }

  static Message Msg() {
    Message m;
    m.Ev.Trigger = "renew_failed";
    m.Ev.CommonName = "www.example.test";
    m.Lang = "en";
    m.Time = *base::ParseRFC3339("2026-12-03T09:15:46Z");
    m.Severity = "error";
    m.Title = "Renewal failed <b>&</b>";
    m.Text = "Renewal of www.example.test failed.";
    m.Facts = {{"Expires", "19 Dec 2026"}};
    m.Detail = "DNS record not found";
    m.Link = "https://cm.example.test/certificates/1";
    m.OpenLabel = "Open";
    return m;
  }

  Result<void> SendAs(std::string_view type, const Config& cfg, const Message& msg = Msg()) {
    store::NotificationChannel ch;
    ch.Type = std::string(type);
    std::shared_ptr<const Sender> s = type == "teams"      ? newTeamsSender(client_)
                                      : type == "telegram" ? newTelegramSender(client_)
                                                           : newWebhookSender(client_);
    return s->Send(ctx_, Delivery{ch, cfg, msg});
  }

  // The handlers' state outlives the runtime, whose workers are joined first.
  std::mutex mu_;
  std::vector<Received> received_;
  httpd::Runtime runtime_{httpd::RuntimeOptions{.IOThreads = 1, .Workers = 4}};
  httpd::Router router_;
  std::unique_ptr<httpd::Server> plain_;
  std::vector<std::unique_ptr<httpd::Server>> secure_;
  std::shared_ptr<httpClient> client_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(HTTPChannelsTest, JSONIsSortedCompactAndHTMLSafe) {
  json v = {{"b", 1}, {"a", {{"z", "<x> & y"}, {"c", 0.5}}}, {"l", {true, nullptr}}};
  EXPECT_EQ(writeJSON(v), R"({"a":{"c":0.5,"z":"\u003cx\u003e \u0026 y"},"b":1,"l":[true,null]})");
  EXPECT_EQ(writeJSON({{"k", {1}}}, true), "{\n  \"k\": [\n    1\n  ]\n}");
}

TEST_F(HTTPChannelsTest, WebhookFormats) {
  const struct {
    std::string_view name, format;
    std::string want_path;
    std::function<void(const json&)> check;
  } kCases[] = {
      {.name = "generic", .format = "", .want_path = "/hook",
       .check = [](const json& j) {
         EXPECT_EQ(j["product"], "quorvane");
         EXPECT_EQ(j["event"], "renew_failed");
         EXPECT_EQ(j["trigger"], "renew_failed");
         EXPECT_EQ(j["object"]["type"], "certificate");
         EXPECT_FALSE(j["object"].contains("expires"));
         EXPECT_EQ(j["time"], "2026-12-03T09:15:46Z");
         EXPECT_EQ(j["severity"], "error");
         EXPECT_EQ(j["resolved"], false);
         EXPECT_EQ(j["link"], "https://cm.example.test/certificates/1");
         EXPECT_EQ(j["message"].get<std::string>().find("Open:"), std::string::npos);
       }},
      {.name = "unknown is generic", .format = "teams", .want_path = "/hook",
       .check = [](const json& j) { EXPECT_EQ(j["product"], "quorvane"); }},
      {.name = "slack", .format = "slack", .want_path = "/hook",
       .check = [](const json& j) {
         EXPECT_TRUE(j["text"].get<std::string>().starts_with("*Renewal failed <b>&</b>*\nRenewal of"));
         EXPECT_NE(j["text"].get<std::string>().find("Open: https://cm.example.test/certificates/1"), std::string::npos);
       }},
      {.name = "gchat", .format = "gchat", .want_path = "/hook",
       .check = [](const json& j) { EXPECT_TRUE(j["text"].get<std::string>().starts_with("*Renewal failed")); }},
      {.name = "discord", .format = "discord", .want_path = "/hook",
       .check = [](const json& j) { EXPECT_TRUE(j["content"].get<std::string>().starts_with("**Renewal failed <b>&</b>**\n")); }},
      {.name = "ntfy", .format = "ntfy", .want_path = "/",
       .check = [](const json& j) {
         EXPECT_EQ(j["topic"], "hook");
         EXPECT_EQ(j["priority"], 5);
         EXPECT_EQ(j["click"], "https://cm.example.test/certificates/1");
         EXPECT_EQ(j["title"], "Renewal failed <b>&</b>");
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Clear();
    auto r = SendAs("webhook", {{"url", " " + SecureURL("/hook?x=1") + " "}, {"format", std::string(c.format)}});
    ASSERT_TRUE(r) << r.error().Message();
    auto got = Got();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Path, c.want_path);
    EXPECT_EQ(got[0].ContentType, "application/json");
    EXPECT_TRUE(got[0].Signature.empty());
    // The exact bytes: compact, sorted and with < > & escaped.
    EXPECT_EQ(got[0].Body.find_first_of("<>&"), std::string::npos) << got[0].Body;
    auto j = json::parse(got[0].Body);
    EXPECT_EQ(writeJSON(j), got[0].Body);
    c.check(j);
  }
}

TEST_F(HTTPChannelsTest, SignatureMatchesOpenSSLOverTheBytesReceived) {
  const std::string key = "whsec-Planted-81c2";
  auto r = SendAs("webhook", {{"url", URL("/hook")}, {"secret", key}, {"header_name", "x-custom"}, {"header_value", "v1"}});
  ASSERT_TRUE(r) << r.error().Message();
  auto got = Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Custom, "v1");
  auto body_file = dir_->Path() / "signed-body";
  ASSERT_TRUE(base::WriteFileAtomic(body_file, got[0].Body, base::FileMode::OwnerOnly));
  auto out = peers::RunTool({"openssl", "dgst", "-sha256", "-hmac", key, "-r", body_file.string()});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(got[0].Signature, "sha256=" + out->substr(0, 64));

  // A custom header of the signature's name gives way to the signature.
  Clear();
  ASSERT_TRUE(SendAs("webhook", {{"url", URL("/hook")}, {"secret", key}, {"header_name", "x-quorvane-signature"},
                                 {"header_value", "spoof"}}));
  EXPECT_TRUE(Got().at(0).Signature.starts_with("sha256="));
  EXPECT_EQ(Got().at(0).Signature.size(), 7u + 64u);
}

TEST_F(HTTPChannelsTest, DiscordCutCountsCodePoints) {
  const std::string prefix = "**T**\n";  // title "T", empty text
  const struct {
    std::string_view name;
    std::size_t body_points;
    bool cut;
  } kCases[] = {{.name = "exactly 1900", .body_points = 1900 - 6, .cut = false},
                {.name = "1901", .body_points = 1901 - 6, .cut = true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Clear();
    Message m;
    m.Title = "T";
    for (std::size_t i = 0; i < c.body_points; ++i) m.Text += "\xF0\x9F\x94\x92";  // U+1F512, four bytes, one code point
    ASSERT_TRUE(SendAs("webhook", {{"url", URL("/hook")}, {"format", "discord"}}, m));
    std::string content = json::parse(Got().at(0).Body)["content"];
    std::size_t points = 0;
    for (std::size_t i = 0; i < content.size();) {
      i += base::DecodeUTF8(std::string_view(content).substr(i))->Size;
      ++points;
    }
    EXPECT_EQ(points, 1900u);
    EXPECT_EQ(content.ends_with("…"), c.cut);
    EXPECT_TRUE(content.starts_with(prefix));
  }
}

TEST_F(HTTPChannelsTest, NtfyTopicFromThePath) {
  const struct {
    std::string_view name, path;
    std::string want_topic;  // empty: the topic error
  } kCases[] = {
      {.name = "one segment with slash", .path = "/alerts/?auth=x", .want_topic = "alerts"},
      {.name = "two segments", .path = "/a/b", .want_topic = ""},
      {.name = "empty path", .path = "", .want_topic = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Clear();
    Message m = Msg();
    m.Link.clear();
    m.Ev.Resolved = true;
    m.Severity = "ok";
    auto r = SendAs("webhook", {{"url", URL(c.path)}, {"format", "ntfy"}}, m);
    if (c.want_topic.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "ntfy: the address needs the topic as its path, e.g. https://ntfy.sh/my-topic");
      EXPECT_TRUE(Got().empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    auto got = Got();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Path, "/");
    EXPECT_EQ(got[0].Query, "");
    auto j = json::parse(got[0].Body);
    EXPECT_EQ(j["topic"], c.want_topic);
    EXPECT_FALSE(j.contains("click"));
    EXPECT_EQ(j["priority"], 3);
  }
  auto bad = SendAs("webhook", {{"url", "no address"}, {"format", "ntfy"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("webhook url: "));
}

TEST_F(HTTPChannelsTest, AnswersAndTheirErrors) {
  ASSERT_TRUE(SendAs("webhook", {{"url", URL("/status/204")}}));
  auto r = SendAs("webhook", {{"url", URL("/status/400")}});
  ASSERT_FALSE(r);
  const auto* st = r.error().Find<StatusError>();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->Code, 400);
  EXPECT_EQ(st->Body, std::string(298, 'p'));
  EXPECT_EQ(r.error().Message(), "the endpoint answered 400 Bad Request: " + std::string(298, 'p'));
  auto nf = SendAs("teams", {{"webhook_url", URL("/status/404")}});
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().Message(), "the endpoint answered 404 Not Found");
  EXPECT_EQ(Explain(nf.error()), "http_not_found");
  auto ftp = SendAs("webhook", {{"url", URL("/ftp")}});
  EXPECT_FALSE(ftp);
}

TEST_F(HTTPChannelsTest, RequiredAddressesAndHeaderChecks) {
  const struct {
    std::string_view name, type;
    Config cfg;
    std::string want;
  } kCases[] = {
      {.name = "teams without address", .type = "teams", .cfg = {{"webhook_url", "  "}}, .want = "teams channel: webhook_url required"},
      {.name = "webhook without address", .type = "webhook", .cfg = {}, .want = "webhook channel: url required"},
      {.name = "telegram without chat", .type = "telegram", .cfg = {{"bot_token", "t"}}, .want = "telegram channel: bot_token and chat_id required"},
      {.name = "telegram without token", .type = "telegram", .cfg = {{"chat_id", "1"}}, .want = "telegram channel: bot_token required"},
      {.name = "header name not a token", .type = "webhook", .cfg = {{"url", URL("/hook")}, {"header_name", "X Bad"}, {"header_value", "v"}},
       .want = "header \"X Bad\": the name is not an HTTP token"},
      {.name = "header value with a line break", .type = "webhook",
       .cfg = {{"url", URL("/hook")}, {"header_name", "X-Custom"}, {"header_value", "v\r\nX-Evil: 1"}},
       .want = "header \"X-Custom\": the value contains CR, LF or NUL"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = SendAs(c.type, c.cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_TRUE(Got().empty());
}

TEST_F(HTTPChannelsTest, TeamsCard) {
  const struct {
    std::string_view name;
    bool no_logo, custom;
  } kCases[] = {{.name = "with logo", .no_logo = false, .custom = false},
                {.name = "without logo", .no_logo = true, .custom = false},
                {.name = "body template", .no_logo = false, .custom = true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Clear();
    Message m = Msg();
    m.Custom = c.custom;
    ASSERT_TRUE(SendAs("teams", {{"webhook_url", URL("/teams")}, {"no_logo", c.no_logo ? "true" : ""}}, m));
    auto j = json::parse(Got().at(0).Body);
    EXPECT_EQ(j["type"], "message");
    const json& att = j["attachments"][0];
    EXPECT_EQ(att["contentType"], "application/vnd.microsoft.card.adaptive");
    EXPECT_TRUE(att["contentUrl"].is_null());
    const json& card = att["content"];
    EXPECT_EQ(card["version"], "1.4");
    EXPECT_EQ(card["msteams"]["width"], "Full");
    EXPECT_EQ(card["actions"][0]["url"], "https://cm.example.test/certificates/1");
    const json& body = card["body"];
    json title;
    if (c.no_logo) {
      title = body[0];
    } else {
      ASSERT_EQ(body[0]["type"], "ColumnSet");
      const json& image = body[0]["columns"][0]["items"][0];
      EXPECT_EQ(image["width"], "32px");
      std::string url = image["url"];
      ASSERT_TRUE(url.starts_with("data:image/png;base64,"));
      auto png = base::DecodeBase64(url.substr(22));
      ASSERT_TRUE(png);
      ASSERT_GT(png->size(), 24u);
      EXPECT_EQ(png->substr(1, 3), "PNG");
      // Width and height from the IHDR chunk: 48 x 48.
      EXPECT_EQ(static_cast<unsigned char>((*png)[19]), 48);
      EXPECT_EQ(static_cast<unsigned char>((*png)[23]), 48);
      title = body[0]["columns"][1]["items"][0];
    }
    EXPECT_EQ(title["text"], "Renewal failed <b>&</b>");
    EXPECT_EQ(title["color"], "Attention");
    bool has_facts = false, has_detail = false;
    for (const auto& e : body) {
      has_facts = has_facts || e["type"] == "FactSet";
      has_detail = has_detail || (e.contains("fontType") && e["fontType"] == "Monospace");
    }
    EXPECT_EQ(has_facts, !c.custom);
    EXPECT_EQ(has_detail, !c.custom);
  }
}

TEST_F(HTTPChannelsTest, ExampleWebhookJSONMatchesGolden) {
  auto golden = base::ReadFile(std::filesystem::path(QV_PACKAGE_SOURCE_DIR) / "testdata" / "example_webhook.json");
  ASSERT_TRUE(golden);
  EXPECT_EQ(ExampleWebhookJSON(), *golden);
}

TEST_F(HTTPChannelsTest, TelegramCalls) {
  ASSERT_TRUE(SendAs("telegram", {{"bot_token", " ok-token "}, {"chat_id", "-1001234567890123"}}));
  auto got = Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Path, "/botok-token/sendMessage");
  auto j = json::parse(got[0].Body);
  EXPECT_EQ(j["chat_id"], "-1001234567890123");
  EXPECT_EQ(j["disable_web_page_preview"], true);
  EXPECT_TRUE(j["text"].get<std::string>().starts_with("Renewal failed <b>&</b>\n\nRenewal of"));
  EXPECT_FALSE(j.contains("parse_mode"));

  store::testing::TestDB db;
  crypto::Cipher cipher = store::testing::TestCipher();
  Dispatcher d(nullptr, nullptr, cipher, nullptr, {.TelegramAPI = URL("")});
  auto bot = d.TelegramBot(ctx_, "ok-token");
  ASSERT_TRUE(bot) << bot.error().Message();
  EXPECT_EQ(bot->first, "Cert Bot");
  EXPECT_EQ(bot->second, "cert_bot");
  auto chats = d.TelegramChats(ctx_, "ok-token");
  ASSERT_TRUE(chats) << chats.error().Message();
  ASSERT_EQ(chats->size(), 4u);
  EXPECT_EQ((*chats)[0].Title, "Alerts");
  EXPECT_EQ((*chats)[1].Title, "Anna");
  EXPECT_EQ((*chats)[1].ID, "42");
  EXPECT_EQ((*chats)[2].Title, "ops Team");
  EXPECT_EQ((*chats)[2].ID, "-1001234567890123");
  EXPECT_EQ((*chats)[2].Kind, "supergroup");
  EXPECT_EQ((*chats)[3].Title, "zed");

  const struct {
    std::string_view name, token;
    int want_code;  // 0: no TelegramError
    std::string want_text;
  } kCases[] = {
      {.name = "refused", .token = "refused", .want_code = 403, .want_text = "Telegram answered 403: Forbidden: bot was kicked from the group chat"},
      {.name = "no error code", .token = "nocode", .want_code = 400, .want_text = "Telegram answered 400: Bad Request: chat not found"},
      {.name = "garbage", .token = "garbage", .want_code = 0, .want_text = "telegram: unreadable answer: "},
      {.name = "garbage with a bad status", .token = "garbage502", .want_code = 502, .want_text = "Telegram answered 502: Bad Gateway"},
      {.name = "larger than 1 MiB", .token = "huge", .want_code = 0, .want_text = "telegram: unreadable answer: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = d.TelegramBot(ctx_, c.token);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.want_text)) << r.error().Message();
    const auto* tg = r.error().Find<TelegramError>();
    EXPECT_EQ(tg ? tg->Code : 0, c.want_code);
  }
  // A transport failure never shows the token.
  Dispatcher down(nullptr, nullptr, cipher, nullptr, {.TelegramAPI = fmt::format("http://127.0.0.1:{}", peers::FreePort())});
  auto r = down.TelegramBot(ctx_, "123456:Planted-Token");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("telegram: ")) << r.error().Message();
  for (const Error* e = &r.error(); e != nullptr; e = e->Cause()) {
    EXPECT_EQ(e->Message().find("Planted-Token"), std::string::npos) << e->Message();
  }
  EXPECT_EQ(Explain(r.error()), "refused");
}

TEST_F(HTTPChannelsTest, HintsFromRealFailures) {
  ScriptedServer silent(nullptr);
  auto untrusted = std::make_shared<httpClient>();
  const struct {
    std::string_view name;
    std::string url;
    std::shared_ptr<httpClient> client;
    std::string want;
  } kCases[] = {
      {.name = "closed port", .url = fmt::format("http://127.0.0.1:{}/h", peers::FreePort()), .client = client_, .want = "refused"},
      {.name = "silent listener", .url = fmt::format("http://127.0.0.1:{}/h", silent.Port()), .client = client_, .want = "timeout"},
      {.name = "plain http on an https port", .url = fmt::format("https://127.0.0.1:{}/h", plain_->Port()), .client = client_, .want = "tls_protocol"},
      {.name = "untrusted ca", .url = SecureURL("/h"), .client = untrusted, .want = "tls_untrusted"},
      {.name = "wrong name", .url = SecureURL("/h", 1), .client = client_, .want = "tls_untrusted"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Only the silent listener needs the short bound; the others fail on their own.
    auto [ctx, cancel] = base::WithTimeout(ctx_, c.want == "timeout" ? std::chrono::seconds(2) : std::chrono::seconds(60));
    auto r = postJSON(ctx, *c.client, c.url, {{"a", 1}}, {});
    cancel();
    ASSERT_FALSE(r);
    EXPECT_EQ(Explain(r.error()), c.want) << r.error().Message();
  }
}

TEST_F(HTTPChannelsTest, HugeAndResettingReceiversAreBounded) {
  using S = ScriptedServer;
  const struct {
    std::string_view name;
    bool want_ok;
    std::function<void(int)> script;
  } kCases[] = {
      {.name = "1 GB answer", .want_ok = true, .script = [](int fd) {
         S::Await(fd, "\r\n\r\n");
         S::Say(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n");
         std::string chunk(1 << 16, 'z');
         for (int i = 0; i < (1 << 14) && S::Say(fd, chunk); ++i) {
         }
       }},
      {.name = "1 GB error page", .want_ok = false, .script = [](int fd) {
         S::Await(fd, "\r\n\r\n");
         S::Say(fd, "HTTP/1.1 500 Oops\r\nContent-Length: 1073741824\r\n\r\n");
         std::string chunk(1 << 16, 'z');
         for (int i = 0; i < (1 << 14) && S::Say(fd, chunk); ++i) {
         }
       }},
      {.name = "reset", .want_ok = false, .script = [](int fd) {
         S::Await(fd, "\r\n\r\n");
         linger l{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    auto r = SendAs("webhook", {{"url", fmt::format("http://127.0.0.1:{}/h", server.Port())}});
    EXPECT_EQ(r.has_value(), c.want_ok) << (r ? "" : r.error().Message());
    if (!c.want_ok && !r && c.name == "1 GB error page") {
      EXPECT_EQ(r.error().Find<StatusError>()->Body, std::string(300, 'z'));
    }
  }
}

// Secrets planted in every HTTP channel type reach neither the stored error, the database nor the log.
TEST_F(HTTPChannelsTest, SecretsStayOutOfErrorsStoreAndLogs) {
  auto lines = std::make_shared<logging::LineBuffer>(100000);
  auto logger = std::make_shared<logging::Logger>(logging::Level::Debug, logging::Format::Text, lines);
  const int closed = peers::FreePort();
  const struct {
    std::string_view name, type;
    Config cfg;
    std::string planted;
  } kCases[] = {
      {.name = "teams", .type = "teams", .cfg = {{"webhook_url", URL("/status/404/Planted-Teams-Sig?sig=Planted-Teams-Sig")}}, .planted = "Planted-Teams-Sig"},
      {.name = "webhook address", .type = "webhook", .cfg = {{"url", fmt::format("http://u:Planted-Url-Pw@127.0.0.1:{}/Planted-Url-Path", closed)}}, .planted = "Planted-Url"},
      {.name = "webhook secret and header", .type = "webhook",
       .cfg = {{"url", URL("/status/400")}, {"secret", "Planted-Secret"}, {"header_name", "X-Custom"}, {"header_value", "Planted-Header"}},
       .planted = "Planted-"},
      {.name = "telegram", .type = "telegram", .cfg = {{"bot_token", "999:Planted-Bot-Token"}, {"chat_id", "1"}}, .planted = "Planted-Bot-Token"},
  };
  store::testing::TestDB db;
  store::ChannelRepo channels(db.db());
  store::RuleRepo rules(db.db());
  crypto::Cipher cipher = store::testing::TestCipher();
  {
    Dispatcher d(&channels, &rules, cipher, logger,
                 {.TelegramAPI = fmt::format("http://127.0.0.1:{}", closed), .ExtraRootsPEM = *ca_pem_});
    std::vector<std::string> ids;
    for (const auto& c : kCases) {
      store::NotificationChannel ch;
      ch.Name = std::string(c.name);
      ch.Type = std::string(c.type);
      ch.Enabled = true;
      ch.ConfigEnc = *d.EncodeConfig(c.cfg);
      ASSERT_TRUE(channels.Create(db.ctx(), ch));
      ASSERT_TRUE(rules.ReplaceForChannel(db.ctx(), ch.ID, {"renew_failed"}));
      ids.push_back(ch.ID);
    }
    Event ev;
    ev.Trigger = "renew_failed";
    ev.CommonName = "www.example.test";
    d.Dispatch(db.ctx(), ev);
    ASSERT_TRUE(d.WaitIdleForTest(std::chrono::seconds(60)));
    d.Stop();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(kCases[i].name);
      auto ch = **channels.Get(db.ctx(), ids[i]);
      EXPECT_FALSE(ch.LastError.empty());
      EXPECT_EQ(ch.LastError.find(kCases[i].planted), std::string::npos) << ch.LastError;
      auto test = d.SendTest(db.ctx(), store::NotificationChannel{.Name = "t", .Type = ch.Type, .ConfigEnc = ch.ConfigEnc});
      ASSERT_FALSE(test);
      EXPECT_EQ(test.error().Message().find(kCases[i].planted), std::string::npos) << test.error().Message();
    }
  }
  for (const char* suffix : {"", "-wal"}) {
    if (auto bytes = base::ReadFile(db.Path().string() + suffix)) {
      EXPECT_EQ(bytes->find("Planted-"), std::string::npos) << "database file" << suffix;
    }
  }
  for (const auto& line : lines->Lines()) EXPECT_EQ(line.find("Planted-"), std::string::npos) << line;
}

}  // namespace
}  // namespace quorvane::notify
