#pragma once

// The HTTP side of the channels: shared by the Teams, Telegram and webhook
// senders and the status push. Included by notify/*.cpp and tests only.

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpc/client.h"
#include "notify/message.h"
#include "notify/sender.h"

namespace quorvane::notify {

// The most of an error answer's body an error message quotes.
inline constexpr std::size_t kErrorBodyBytes = 300;

// The one HTTP client of the channels: a shared connection pool, a 15 s
// limit per request, the process's proxy per request, and the trusted roots.
struct httpClient {
  std::shared_ptr<httpc::ConnectionPool> Pool = std::make_shared<httpc::ConnectionPool>();
  std::string ExtraRootsPEM;  // trusted beside the system's roots
  std::string TelegramAPI;

  // Sends req with the settings above; errors name the URL by scheme and host only.
  Result<httpc::Response> Do(const base::Context& ctx, httpc::Request req) const;
};

// JSON text with object keys sorted, no white space (or two blanks per level
// when indent is set), and "<", ">" and "&" escaped inside texts.
std::string writeJSON(const nlohmann::json& value, bool indent = false);

// The standard reason phrase of an HTTP status, or empty text.
std::string_view reasonPhrase(int code);

// Posts payload as JSON. A non-empty "X-Quorvane-Signature" header is the
// signing key and is replaced by the body's HMAC-SHA-256. Header names must
// be HTTP tokens and values free of CR, LF and NUL (checked before sending).
// An answer of 300 or more gives a StatusError.
Result<void> postJSON(const base::Context& ctx, const httpClient& client, const std::string& url,
                      const nlohmann::json& payload, const std::map<std::string, std::string>& headers);

nlohmann::json teamsPayload(bool with_logo, const Message& msg);
nlohmann::json genericPayload(const Message& msg);

// Calls a Bot API method; decodes the result into dest when given.
Result<void> telegramCall(const base::Context& ctx, const httpClient& client, std::string_view token,
                          std::string_view method, const nlohmann::json& payload, nlohmann::json* dest);

std::shared_ptr<const Sender> newTeamsSender(std::shared_ptr<const httpClient> client);
std::shared_ptr<const Sender> newTelegramSender(std::shared_ptr<const httpClient> client);
std::shared_ptr<const Sender> newWebhookSender(std::shared_ptr<const httpClient> client);
class Dispatcher;
// The "prtg" sender: one push (or, in pull mode, one read of the state).
std::shared_ptr<const Sender> newPRTGSender(const Dispatcher* d);

}  // namespace quorvane::notify
