#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>

#include "base/base64.h"
#include "base/json_text.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "embed/embed.h"
#include "netproxy/proxy.h"
#include "notify/channels.h"
#include "notify/dispatcher.h"
#include "notify/endpoints.h"
#include "notify/explain.h"
#include "notify/http_internal.h"
#include "notify/render_internal.h"

namespace quorvane::notify {

namespace {

constexpr auto kHTTPTimeout = std::chrono::seconds(15);
constexpr std::size_t kTelegramAnswerBytes = 1u << 20;
constexpr std::size_t kDiscordMax = 1900;
constexpr std::string_view kSignatureHeader = "X-Quorvane-Signature";

void WriteJSONValue(std::string& out, const nlohmann::json& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent == 0) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(d * indent), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      // nlohmann's objects are std::map: the keys come in byte order.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        base::AppendJSONString(out, it.key(), base::JSONEscape::HTMLSafe);
        out += indent ? ": " : ":";
        WriteJSONValue(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        WriteJSONValue(out, e, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::string:
      base::AppendJSONString(out, v.get_ref<const std::string&>(), base::JSONEscape::HTMLSafe);
      return;
    default:
      out += v.dump();
      return;
  }
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); }); }

// "content-type" -> "Content-Type".
std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string HexHMAC(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 15]);
  }
  return out;
}

// Sends one request and judges the status.
Result<void> DoChecked(const base::Context& ctx, const httpClient& client, httpc::Request req) {
  req.MaxResponseBytes = kErrorBodyBytes;
  req.WhenTooLarge = httpc::OverLimit::Truncate;
  QV_ASSIGN_OR_RETURN(httpc::Response resp, client.Do(ctx, std::move(req)));
  if (resp.Status < 300) return Ok();
  std::string body(base::TrimSpace(std::string_view(resp.Body).substr(0, kErrorBodyBytes)));
  return NewStatusError(static_cast<int>(resp.Status), base::ToValidUTF8(body));
}

std::string TrimmedValue(const Config& cfg, std::string_view key) { return std::string(base::TrimSpace(ConfigValue(cfg, key))); }

// The body without its link line.
std::string BodyWithoutLink(const Message& msg) {
  Message copy = msg;
  copy.Link.clear();
  std::string body = copy.Body();
  return body.empty() ? msg.Title : body;
}

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    auto r = base::DecodeUTF8(s.substr(i));
    i += r ? r->Size : 1;
  }
  return n;
}

std::string FirstCodePoints(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < s.size(); ++n) {
    auto r = base::DecodeUTF8(s.substr(i));
    i += r ? r->Size : 1;
  }
  return std::string(s.substr(0, i));
}

const std::string& LogoDataURL() {
  static const std::string url = [] {
    auto png = embed::Open("notify/teams_logo.png");
    return "data:image/png;base64," + base::EncodeBase64(png ? *png : std::string_view());
  }();
  return url;
}

class teamsSender final : public Sender {
 public:
  explicit teamsSender(std::shared_ptr<const httpClient> c) : client_(std::move(c)) {}
  Result<void> Send(const base::Context& ctx, const Delivery& d) const override {
    std::string url = TrimmedValue(d.Cfg, "webhook_url");
    if (url.empty()) return Error("teams channel: webhook_url required");
    return postJSON(ctx, *client_, url, teamsPayload(ConfigValue(d.Cfg, "no_logo") != "true", d.Msg), {});
  }

 private:
  std::shared_ptr<const httpClient> client_;
};

class telegramSender final : public Sender {
 public:
  explicit telegramSender(std::shared_ptr<const httpClient> c) : client_(std::move(c)) {}
  Result<void> Send(const base::Context& ctx, const Delivery& d) const override {
    std::string chat = TrimmedValue(d.Cfg, "chat_id");
    if (chat.empty()) return Error("telegram channel: bot_token and chat_id required");
    std::string text = d.Msg.Title;
    if (std::string body = d.Msg.Body(); !body.empty()) text += "\n\n" + body;
    nlohmann::json payload = {{"chat_id", chat}, {"disable_web_page_preview", true}, {"text", text}};
    return telegramCall(ctx, *client_, ConfigValue(d.Cfg, "bot_token"), "sendMessage", payload, nullptr);
  }

 private:
  std::shared_ptr<const httpClient> client_;
};

// Scheme with "://" and authority of an address, and its path; nullopt when it has no scheme or host.
struct SplitURL {
  std::string Origin, Path;
};
std::optional<SplitURL> SplitAddress(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty()) return std::nullopt;
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  path = path.substr(0, path.find_first_of("?#"));
  return SplitURL{std::string(url.substr(0, sep + 3)) + std::string(authority), std::string(path)};
}

class webhookSender final : public Sender {
 public:
  explicit webhookSender(std::shared_ptr<const httpClient> c) : client_(std::move(c)) {}
  Result<void> Send(const base::Context& ctx, const Delivery& d) const override {
    const Message& m = d.Msg;
    std::string url = TrimmedValue(d.Cfg, "url");
    if (url.empty()) return Error("webhook channel: url required");
    std::map<std::string, std::string> headers;
    const std::string secret = ConfigValue(d.Cfg, "secret");
    if (std::string name = TrimmedValue(d.Cfg, "header_name"); !name.empty()) {
      // With a secret, the signature replaces a header of its name.
      if (secret.empty() || CanonicalHeader(name) != kSignatureHeader) headers[name] = ConfigValue(d.Cfg, "header_value");
    }
    if (!secret.empty()) headers[std::string(kSignatureHeader)] = secret;
    const std::string format = ConfigValue(d.Cfg, "format");
    if (format == "slack" || format == "gchat") {
      return postJSON(ctx, *client_, url, {{"text", "*" + m.Title + "*\n" + m.Body()}}, headers);
    }
    if (format == "discord") {
      std::string content = "**" + m.Title + "**\n" + m.Body();
      if (CodePoints(content) > kDiscordMax) content = FirstCodePoints(content, kDiscordMax - 1) + "…";
      return postJSON(ctx, *client_, url, {{"content", content}}, headers);
    }
    if (format == "ntfy") {
      auto parts = SplitAddress(url);
      if (!parts) return Error("webhook url: the address does not parse");
      std::string_view topic = parts->Path;
      while (!topic.empty() && topic.front() == '/') topic.remove_prefix(1);
      while (!topic.empty() && topic.back() == '/') topic.remove_suffix(1);
      if (topic.empty() || topic.find('/') != std::string_view::npos) {
        return Error("ntfy: the address needs the topic as its path, e.g. " + std::string(kNtfyExample));
      }
      int priority = m.Severity == "error" ? 5 : m.Severity == "warning" ? 4 : 3;
      nlohmann::json payload = {
          {"topic", std::string(topic)}, {"title", m.Title}, {"message", BodyWithoutLink(m)}, {"priority", priority}};
      if (!m.Link.empty()) payload["click"] = m.Link;
      return postJSON(ctx, *client_, parts->Origin + "/", payload, headers);
    }
    return postJSON(ctx, *client_, url, genericPayload(m), headers);
  }

 private:
  std::shared_ptr<const httpClient> client_;
};

}  // namespace

Result<httpc::Response> httpClient::Do(const base::Context& ctx, httpc::Request req) const {
  req.Timeout = kHTTPTimeout;
  req.Pool = Pool;
  req.ExtraRootsPEM = ExtraRootsPEM;
  req.ShortURLInErrors = true;
  if (auto proxy = netproxy::ProcessSelector().ProxyFor(req.URL)) req.Proxy.URL = *proxy;
  return httpc::Do(ctx, req);
}

std::string writeJSON(const nlohmann::json& value, bool indent) {
  std::string out;
  WriteJSONValue(out, value, indent ? 2 : 0, 0);
  return out;
}

Result<void> postJSON(const base::Context& ctx, const httpClient& client, const std::string& url,
                      const nlohmann::json& payload, const std::map<std::string, std::string>& headers) {
  httpc::Request req;
  req.Method = "POST";
  req.URL = url;
  req.Body = writeJSON(payload);
  std::map<std::string, std::string> set{{"Content-Type", "application/json"}};
  for (const auto& [name, value] : headers) {
    if (name.empty() || value.empty()) continue;
    if (!IsToken(name)) return Error("header " + base::Quote(name) + ": the name is not an HTTP token");
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Error("header " + base::Quote(name) + ": the value contains CR, LF or NUL");
    }
    std::string canonical = CanonicalHeader(name);
    set[canonical] = canonical == kSignatureHeader ? "sha256=" + HexHMAC(value, req.Body) : value;
  }
  for (auto& [name, value] : set) req.Header.emplace_back(name, std::move(value));
  return DoChecked(ctx, client, std::move(req));
}

nlohmann::json teamsPayload(bool with_logo, const Message& msg) {
  std::string color = msg.Severity == "ok"        ? "Good"
                      : msg.Severity == "error"   ? "Attention"
                      : msg.Severity == "warning" ? "Warning"
                                                  : "Default";
  nlohmann::json title = {{"type", "TextBlock"}, {"text", msg.Title}, {"weight", "Bolder"},
                          {"size", "Medium"},    {"wrap", true},      {"color", color}};
  nlohmann::json body = nlohmann::json::array();
  if (with_logo) {
    nlohmann::json image = {{"type", "Image"}, {"url", LogoDataURL()}, {"width", "32px"}, {"height", "32px"},
                            {"altText", "Quorvane"}};
    body.push_back({{"type", "ColumnSet"},
                    {"columns",
                     {{{"type", "Column"}, {"width", "auto"}, {"verticalContentAlignment", "Center"}, {"items", {image}}},
                      {{"type", "Column"},
                       {"width", "stretch"},
                       {"verticalContentAlignment", "Center"},
                       {"items", {title}}}}}});
  } else {
    body.push_back(title);
  }
  if (!msg.Text.empty()) body.push_back({{"type", "TextBlock"}, {"text", msg.Text}, {"wrap", true}});
  if (!msg.Custom) {
    if (!msg.Facts.empty()) {
      nlohmann::json facts = nlohmann::json::array();
      for (const auto& f : msg.Facts) facts.push_back({{"title", f.Label}, {"value", f.Value}});
      body.push_back({{"type", "FactSet"}, {"facts", facts}});
    }
    if (!msg.Detail.empty()) {
      body.push_back({{"type", "TextBlock"}, {"text", msg.Detail}, {"wrap", true}, {"isSubtle", true},
                      {"fontType", "Monospace"}, {"size", "Small"}});
    }
  }
  nlohmann::json card = {{"$schema", std::string(kAdaptiveCardSchema)}, {"type", "AdaptiveCard"}, {"version", "1.4"},
                         {"msteams", {{"width", "Full"}}}, {"body", body}};
  if (!msg.Link.empty()) {
    card["actions"] = nlohmann::json::array({{{"type", "Action.OpenUrl"}, {"title", msg.OpenLabel}, {"url", msg.Link}}});
  }
  return {{"type", "message"},
          {"attachments",
           nlohmann::json::array({{{"contentType", "application/vnd.microsoft.card.adaptive"},
                                   {"contentUrl", nullptr},
                                   {"content", card}}})}};
}

nlohmann::json genericPayload(const Message& msg) {
  const Event& ev = msg.Ev;
  nlohmann::json object = {{"type", ev.Subject.empty() ? std::string("certificate") : ev.Subject},
                           {"name", ev.CommonName}};
  if (auto it = ev.Facts.find(std::string(FactExpiresAt)); it != ev.Facts.end() && !it->second.empty()) {
    object["expires"] = it->second;
  }
  if (auto it = ev.Facts.find(std::string(FactDaysLeft)); it != ev.Facts.end() && !it->second.empty()) {
    object["days_left"] = it->second;
  }
  return {{"common_name", ev.CommonName},
          {"detail", msg.Detail},
          {"event", ev.Trigger},
          {"link", msg.Link},
          {"message", BodyWithoutLink(msg)},
          {"object", object},
          {"product", "quorvane"},
          {"resolved", ev.Resolved},
          {"severity", msg.Severity},
          {"subject", msg.Title},
          {"time", base::FormatRFC3339(msg.Time)},
          {"title", msg.Title},
          {"trigger", ev.Trigger}};
}

Result<void> telegramCall(const base::Context& ctx, const httpClient& client, std::string_view raw_token,
                          std::string_view method, const nlohmann::json& payload, nlohmann::json* dest) {
  const std::string token(base::TrimSpace(raw_token));
  if (token.empty()) return Error("telegram channel: bot_token required");
  httpc::Request req;
  req.Method = "POST";
  req.URL = fmt::format("{}/bot{}/{}", client.TelegramAPI, token, method);
  req.Header = {{"Content-Type", "application/json"}};
  req.Body = writeJSON(payload);
  req.MaxResponseBytes = kTelegramAnswerBytes;
  req.WhenTooLarge = httpc::OverLimit::Truncate;
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) {
    std::string text = resp.error().Message();
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + 3)) text.replace(at, token.size(), "…");
    return Error::WithCause("telegram: " + text, resp.error());
  }
  const int status = static_cast<int>(resp->Status);
  auto doc = nlohmann::json::parse(resp->Body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    if (status >= 300) return NewTelegramError(status, std::string(reasonPhrase(status)));
    return Error("telegram: unreadable answer: the answer is not a JSON object");
  }
  auto ok = doc.find("ok");
  if (ok != doc.end() && ok->is_boolean() && ok->get<bool>()) {
    if (dest != nullptr) {
      auto result = doc.find("result");
      *dest = result == doc.end() ? nlohmann::json() : *result;
    }
    return Ok();
  }
  int code = 0;
  if (auto c = doc.find("error_code"); c != doc.end() && c->is_number_integer()) code = c->get<int>();
  if (code == 0) code = status;
  std::string description;
  if (auto dsc = doc.find("description"); dsc != doc.end() && dsc->is_string()) description = dsc->get<std::string>();
  return NewTelegramError(code, std::move(description));
}

std::shared_ptr<const Sender> newTeamsSender(std::shared_ptr<const httpClient> client) {
  return std::make_shared<teamsSender>(std::move(client));
}
std::shared_ptr<const Sender> newTelegramSender(std::shared_ptr<const httpClient> client) {
  return std::make_shared<telegramSender>(std::move(client));
}
std::shared_ptr<const Sender> newWebhookSender(std::shared_ptr<const httpClient> client) {
  return std::make_shared<webhookSender>(std::move(client));
}

Result<std::pair<std::string, std::string>> Dispatcher::TelegramBot(const base::Context& ctx, std::string_view token) {
  nlohmann::json result;
  QV_RETURN_IF_ERROR(telegramCall(ctx, *http_, token, "getMe", nlohmann::json::object(), &result));
  if (!result.is_object()) return Error("telegram: unreadable answer: getMe gave no object");
  auto text = [&](const char* key) {
    auto it = result.find(key);
    return it != result.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return std::pair{text("first_name"), text("username")};
}

Result<std::vector<TelegramChat>> Dispatcher::TelegramChats(const base::Context& ctx, std::string_view token) {
  nlohmann::json payload = {
      {"allowed_updates", {"message", "edited_message", "channel_post", "my_chat_member"}}, {"timeout", 0}};
  nlohmann::json updates;
  QV_RETURN_IF_ERROR(telegramCall(ctx, *http_, token, "getUpdates", payload, &updates));
  if (!updates.is_array()) return Error("telegram: unreadable answer: getUpdates gave no list");
  std::vector<TelegramChat> chats;
  std::set<std::int64_t> seen;
  auto text = [](const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const auto& u : updates) {
    if (!u.is_object()) continue;
    for (const char* kind : {"message", "edited_message", "channel_post", "my_chat_member"}) {
      auto part = u.find(kind);
      if (part == u.end() || !part->is_object()) continue;
      auto chat = part->find("chat");
      if (chat == part->end() || !chat->is_object()) continue;
      auto id = chat->find("id");
      if (id == chat->end() || !id->is_number_integer()) continue;
      std::int64_t chat_id = id->get<std::int64_t>();
      if (!seen.insert(chat_id).second) continue;
      std::string title = text(*chat, "title");
      if (title.empty()) title = base::TrimSpace(text(*chat, "first_name") + " " + text(*chat, "last_name"));
      if (title.empty()) title = text(*chat, "username");
      chats.push_back({std::to_string(chat_id), title, text(*chat, "type")});
    }
  }
  std::stable_sort(chats.begin(), chats.end(), [](const TelegramChat& a, const TelegramChat& b) {
    return base::ToLowerASCII(a.Title) < base::ToLowerASCII(b.Title);
  });
  return chats;
}

std::string ExampleWebhookJSON() {
  Event ev;
  ev.Trigger = std::string(TriggerRenewFailed);
  ev.CommonName = "www.example.com";
  ev.Detail = "DNS record \"_acme-challenge.www.example.com\" not found";
  ev.Link = "/certificates/4f1c";
  const base::Time at = *base::ParseRFC3339("2026-12-03T09:15:46Z");
  ev.Facts = {{std::string(FactExpiresAt), base::FormatRFC3339(at + std::chrono::hours(24 * 16))}};
  Message msg = render({{"base_url", std::string(kExampleBaseURL)}, {"language", "en"}}, at, ev);
  nlohmann::json payload = genericPayload(msg);
  for (const char* key : {"trigger", "common_name", "subject"}) payload.erase(key);
  return writeJSON(payload, /*indent=*/true);
}

}  // namespace quorvane::notify
