// The notifications page on the page test host: channel fixtures, and
// stand-ins for the handlers that answer the form's test button and chat
// search, so the browser tests see what each request sends.

#include "fixtures_notify.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "html/writer.h"
#include "httpd/response.h"
#include "i18n/catalog.h"
#include "web/views/notifications.h"
#include "web/views/text.h"
#include "page_writing.h"

namespace quorvane::e2e {
namespace {

namespace views = web::views;

constexpr std::string_view kChannelID = "0123456789abcdef0123456789abcdef";

base::Time FixtureTime(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339).value_or(base::Time{}); }

// Every case of the state line, in the order of its rules.
std::vector<views::TargetRow> FixtureTargets() {
  base::Time sent = FixtureTime("2026-03-01T12:05:00Z");
  base::Time failed = FixtureTime("2026-03-02T08:30:00Z");
  return {
      {.ID = "a1", .Name = "Paused", .Type = "email", .Enabled = false, .Preset = "all", .LastError = "ignored",
       .LastErrorAt = failed},
      {.ID = "a2", .Name = "Failing <hook>", .Type = "webhook", .Enabled = true, .Preset = "custom", .Events = 3,
       .LastSent = sent, .LastError = "dial tcp: connection refused \"<x>\"", .LastErrorAt = failed},
      {.ID = "a3", .Name = "Fetched", .Type = "prtg", .Enabled = true, .Preset = "custom", .LastSent = sent, .Pull = true},
      {.ID = "a4", .Name = "Sent", .Type = "teams", .Enabled = true, .Preset = "problems", .LastSent = sent},
      {.ID = "a5", .Name = "Never fetched", .Type = "prtg", .Enabled = true, .Preset = "custom", .Pull = true},
      {.ID = std::string(kChannelID), .Name = "Never sent", .Type = "telegram", .Enabled = true, .Preset = "custom"},
  };
}

std::optional<views::NotificationsData> FixtureData(const base::Context& ctx, std::string_view name) {
  views::NotificationsData d;
  d.Targets = FixtureTargets();
  d.Form = views::NewTargetForm(ctx, false, "127.0.0.1", "pullkey0123");
  d.BaseURLExample = "http://127.0.0.1";
  d.WebhookExample = "{\"event\": \"test\"}";
  d.PullURL = "http://127.0.0.1/prtg/pullkey0123";
  if (name == "new") return d;
  static constexpr std::string_view kTypes[] = {"email", "teams", "telegram", "webhook", "prtg"};
  std::string type = name == "prtg-push" ? "prtg" : std::string(name);
  if (std::find(std::begin(kTypes), std::end(kTypes), type) == std::end(kTypes)) return std::nullopt;
  views::TargetForm& f = d.Form;
  f.New = false;
  f.ID = std::string(kChannelID);
  f.Type = type;
  f.Name = "Saved " + type;
  f.Events["issued"] = true;
  if (type == "email") {
    f.Values["email.host"] = "mail.example.test";
    f.Values["email.auth"] = "true";
    f.Values["email.username"] = "ops";
    f.Stored["email.password"] = true;
  } else if (type == "webhook") {
    f.Values["webhook.format"] = "slack";
    f.Stored["webhook.url"] = true;
    f.Masks["webhook.url"] = "https://hooks.example.test/\u2026";
    f.Stored["webhook.secret"] = true;
  } else if (type == "teams") {
    f.Stored["teams.webhook_url"] = true;
    f.Masks["teams.webhook_url"] = "https://prod.logic.azure.com/\u2026";
  } else if (type == "telegram") {
    f.Stored["telegram.bot_token"] = true;
    f.Values["telegram.chat_id"] = "-1001";
  }
  if (name == "prtg-push") f.Values["prtg.mode"] = "push";
  return d;
}

// The fields each stand-in saw last.
class Recorder {
 public:
  void Keep(std::string_view route, const httpd::Values& fields) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& [key, values] : fields) j[key] = values;
    std::lock_guard lock(mu_);
    last_[std::string(route)] = std::move(j);
  }
  std::string Last(std::string_view route) {
    std::lock_guard lock(mu_);
    auto it = last_.find(std::string(route));
    return it == last_.end() ? "null" : it->second.dump();
  }

 private:
  std::mutex mu_;
  std::map<std::string, nlohmann::ordered_json> last_;
};

std::vector<views::TelegramChatRow> HostileChats() {
  return {
      {.ID = "-1001", .Title = "<img src=x onerror=alert(1)> \"Ops\" & 'Dev'", .Kind = "group"},
      {.ID = "42", .Title = "Ann </script><script>alert(2)</script>", .Kind = "private"},
      {.ID = "-1002", .Title = "News ${x} %s $&", .Kind = "channel"},
  };
}

}  // namespace

void AddNotifyRoutes(httpd::Router& router, PageUserFunc user) {
  auto recorder = std::make_shared<Recorder>();
  router.Handle("GET /test/notify/{fixture}", [user](httpd::Request& r, httpd::Response& w) {
    base::Context ctx = RequestLang(r);
    auto data = FixtureData(ctx, r.PathValue("fixture"));
    if (!data) {
      httpd::TextError(w, "no such fixture", 404);
      return;
    }
    WriteHTML(w, ctx, views::NotificationsPage(ctx, user(r), std::move(*data)));
  });
  router.Handle("POST /notifications/test", [recorder](httpd::Request& r, httpd::Response& w) {
    if (!r.ParseForm()) {
      httpd::TextError(w, "bad form", 400);
      return;
    }
    recorder->Keep("test", r.PostForm());
    base::Context ctx = RequestLang(r);
    std::string type(r.PostForm().Get("type"));
    if (r.PostForm().Get("name").find("fail") != std::string_view::npos) {
      WriteHTML(w, ctx, views::ChannelTestResult(false, views::T(ctx, "notif.test_failed"), "dial tcp 127.0.0.1:25: <refused> & \"gone\""));
      return;
    }
    WriteHTML(w, ctx, views::ChannelTestResult(true, views::T(ctx, "notif.test_ok." + type), "not shown"));
  });
  router.Handle("POST /notifications/telegram/chats", [recorder](httpd::Request& r, httpd::Response& w) {
    if (!r.ParseForm()) {
      httpd::TextError(w, "bad form", 400);
      return;
    }
    recorder->Keep("chats", r.PostForm());
    base::Context ctx = RequestLang(r);
    std::string_view token = r.PostForm().Get("telegram.bot_token");
    if (token == "bad") {
      WriteHTML(w, ctx, views::TelegramChatResults(ctx, views::T(ctx, "notif.err.telegram_token"), "401 Unauthorized", "", {}));
      return;
    }
    std::vector<views::TelegramChatRow> chats;
    if (token != "none") chats = HostileChats();
    WriteHTML(w, ctx, views::TelegramChatResults(ctx, "", "", "Alerts (@alerts_bot)", std::move(chats)));
  });
  auto echo = [recorder](std::string route) {
    return [recorder, route](httpd::Request& r, httpd::Response& w) {
      if (!r.ParseForm()) {
        httpd::TextError(w, "bad form", 400);
        return;
      }
      recorder->Keep(route, r.PostForm());
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(200);
      w.Write("<p id=\"echoed\">saved</p>");
    };
  };
  router.Handle("POST /notifications/channels", echo("save"));
  router.Handle("POST /notifications/channels/{id}", echo("save"));
  router.Handle("POST /notifications/channels/{id}/delete", echo("delete"));
  router.Handle("GET /test/notify/last", [recorder](httpd::Request& r, httpd::Response& w) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(recorder->Last(r.Query().Get("route")));
  });
}

}  // namespace quorvane::e2e
