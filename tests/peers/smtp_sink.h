#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "peers/peer.h"

namespace quorvane::peers {

enum class SinkTLS {
  None,      // plain SMTP only
  StartTLS,  // STARTTLS offered and required before MAIL
  Implicit,  // TLS from the first byte
};

struct SMTPSinkOptions {
  SinkTLS TLS = SinkTLS::None;
  // Certificate (with chain) and key for TLS; needed unless TLS is None.
  std::filesystem::path CertFile;
  std::filesystem::path KeyFile;
  // Sign-in: when true the sink requires AUTH with User/Password before MAIL.
  bool Auth = false;
  std::string User = "sender";
  std::string Password = "sender-pw";
  // AUTH is offered only over TLS unless this is false.
  bool AuthRequireTLS = true;
  // Mechanisms left out of the AUTH list ("PLAIN" leaves LOGIN alone).
  std::vector<std::string> ExcludeMechanisms;
  // Addresses to listen on, all with the same port; must include 127.0.0.1.
  std::vector<std::string> Hosts = {"127.0.0.1"};
};

// One message as the sink stored it.
struct SinkMessage {
  std::string MailFrom;            // the envelope sender
  std::vector<std::string> RcptTo; // the envelope recipients
  std::string Auth;                // the signed-in user, or empty
  bool TLS = false;                // whether the session was encrypted
  std::string Content;             // the data exactly as received (dots unstuffed)
};

// aiosmtpd as a sink: stores each accepted message under mail/N.eml and
// logs every sign-in attempt as "auth mechanism=M ok=B".
class SMTPSink final : public Peer {
 public:
  static Result<std::unique_ptr<SMTPSink>> Start(const SMTPSinkOptions& options);

  int Port() const { return port_; }
  // The messages stored so far, in arrival order.
  Result<std::vector<SinkMessage>> Messages() const;

 private:
  SMTPSink() : Peer("smtp-sink") {}
  int port_ = 0;
};

}  // namespace quorvane::peers
