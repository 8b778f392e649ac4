#include "notify/explain.h"

#include <fmt/format.h>
#include <string_view>

#include "base/context.h"
#include "base/strings.h"
#include "netdiag/errors.h"
#include "notify/http_internal.h"

namespace quorvane::notify {

namespace {

bool Has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

std::string_view reasonPhrase(int code) {
  switch (code) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

Error NewStatusError(int code, std::string body) {
  std::string text = fmt::format("the endpoint answered {} {}", code, reasonPhrase(code));
  if (!body.empty()) text += ": " + body;
  return Error(std::move(text)).SetDetail(std::make_shared<StatusError>(code, std::move(body)));
}

Error NewTelegramError(int code, std::string description) {
  std::string text = fmt::format("Telegram answered {}: {}", code, description);
  return Error(std::move(text)).SetDetail(std::make_shared<TelegramError>(code, std::move(description)));
}

Error NewSMTPReplyError(int code, std::string message) {
  std::string text = fmt::format("{} {}", code, message);
  return Error(std::move(text)).SetDetail(std::make_shared<SMTPReply>(code, std::move(message)));
}

std::string Explain(const Error* err) {
  if (err == nullptr) return "";
  if (const auto* tg = err->Find<TelegramError>()) {
    if (tg->Code == 401 || tg->Code == 404) return "telegram_token";
    std::string d = base::ToLowerASCII(tg->Description);
    if (Has(d, "kicked") || Has(d, "blocked") || Has(d, "not a member") || Has(d, "deactivated")) {
      return "telegram_kicked";
    }
    if (Has(d, "chat not found") || Has(d, "chat_id")) return "telegram_chat";
    return "";
  }
  if (const auto* st = err->Find<StatusError>()) {
    if (st->Code == 401 || st->Code == 403) return "http_auth";
    if (st->Code == 404 || st->Code == 410) return "http_not_found";
    return st->Code < 500 ? "http_bad" : "http_server";
  }
  if (err->Is(ErrNoStartTLS)) return "smtp_starttls";
  if (err->Is(ErrPRTGNoSensor)) return "prtg_no_sensor";
  if (err->Is(ErrPRTGNotReceiver)) return "prtg_not_receiver";
  if (const auto* reply = err->Find<SMTPReply>()) {
    std::string m = base::ToLowerASCII(reply->Message);
    if (reply->Code == 534 || reply->Code == 535 || reply->Code == 454 || Has(m, "authentication")) return "smtp_auth";
    if (reply->Code == 530) return Has(m, "starttls") ? "smtp_starttls" : "smtp_auth";
    if (reply->Code == 550 || reply->Code == 551 || reply->Code == 553 || reply->Code == 554) return "smtp_sender";
    return "";
  }
  std::string text = base::ToLowerASCII(err->Message());
  if (err->Is(netdiag::ErrCertificate) || Has(text, "certificate verify failed")) return "tls_untrusted";
  // OpenSSL's words (also inside libcurl's) for a peer that answers in plain text.
  if (Has(text, "wrong version number") || Has(text, "packet length too long")) return "tls_protocol";
  if (err->Is(netdiag::ErrDNS)) return "dns";
  if (err->Is(base::ErrDeadlineExceeded)) return "timeout";
  // The system's refusal, as a socket error or inside libcurl's connect failure.
  if (err->Is(netdiag::ErrNetwork) && Has(text, "connection refused")) return "refused";
  if (err->Is(netdiag::ErrTimeout)) return "timeout";
  if (Has(text, "unencrypted connection")) return "smtp_plain";
  if (Has(text, "connection refused") || Has(text, "actively refused")) return "refused";
  if (Has(text, "no such host")) return "dns";
  if (Has(text, "first record does not look like a tls handshake")) return "tls_protocol";
  return "";
}

}  // namespace quorvane::notify
