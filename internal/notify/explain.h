#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace quorvane::notify {

// An HTTP answer of 300 or more from a channel's endpoint. Attached to the
// error the HTTP senders return; found with Error::Find<StatusError>.
struct StatusError final : ErrorDetail {
  StatusError(int code, std::string body) : Code(code), Body(std::move(body)) {}
  int Code;
  std::string Body;  // at most 300 bytes of the answer, trimmed
};

// The Bot API refused a call.
struct TelegramError final : ErrorDetail {
  TelegramError(int code, std::string description) : Code(code), Description(std::move(description)) {}
  int Code;
  std::string Description;
};

// A refusing reply from a mail server.
struct SMTPReply final : ErrorDetail {
  SMTPReply(int code, std::string message) : Code(code), Message(std::move(message)) {}
  int Code;
  std::string Message;
};

// Errors the senders raise by identity.
inline constexpr Sentinel ErrNoStartTLS{"the mail server does not offer STARTTLS"};
inline constexpr Sentinel ErrPRTGNoSensor{"PRTG knows no sensor with this token"};
inline constexpr Sentinel ErrPRTGNotReceiver{"a web page answered, not the push receiver of a PRTG probe"};

// Errors carrying the details above, with their texts.
Error NewStatusError(int code, std::string body);
Error NewTelegramError(int code, std::string description);
Error NewSMTPReplyError(int code, std::string message);

// The delivery hint for a failed send (the catalogue text is "notif.err." +
// hint), or empty when none fits or err is null. Looks through the whole
// chain of causes. Keeps no state.
std::string Explain(const Error* err);
inline std::string Explain(const Error& err) { return Explain(&err); }

}  // namespace quorvane::notify
