#pragma once

// Parts of the e-mail sender that its tests reach directly. Included by
// notify/*.cpp and tests only.

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "notify/sender.h"

namespace quorvane::notify {

// Where and how an e-mail channel connects: host and port trimmed (port
// "587" when empty) and the mode "implicit", "starttls" or "" (STARTTLS
// when offered).
struct emailTarget {
  std::string Host, Port, Mode;
};
emailTarget readEmailTarget(const Config& cfg);

// The e-mail as sent before dot-stuffing: headers and body, every line
// ending in CR LF. Fails only when the secure random source does.
Result<std::string> buildEmail(std::string_view from, const std::vector<std::string>& recipients,
                               std::string_view subject, std::string_view text, base::Time at);

// The subject as a header value: unchanged when it is printable ASCII,
// otherwise Q-encoded UTF-8 words, so no line break or control character
// reaches the header.
std::string encodeSubject(std::string_view subject);

// 24 lower-case hexadecimal characters from 12 secure random bytes.
Result<std::string> randomID();

// What a sign-in mechanism learns of the conversation.
struct smtpServerInfo {
  std::string Name;  // the configured host
  bool TLS = false;
};

// A sign-in mechanism: Start gives its name and the initial response (may be
// empty), Next answers one server challenge.
class smtpMechanism {
 public:
  virtual ~smtpMechanism() = default;
  virtual Result<std::pair<std::string, base::Secret>> Start(const smtpServerInfo& server) = 0;
  virtual Result<base::Secret> Next(std::string_view challenge, bool more) = 0;
};

// The LOGIN mechanism.
class loginAuth final : public smtpMechanism {
 public:
  loginAuth(std::string user_name, base::Secret pass, std::string server_host, bool tls)
      : user(std::move(user_name)), password(std::move(pass)), host(std::move(server_host)), encrypted(tls) {}
  Result<std::pair<std::string, base::Secret>> Start(const smtpServerInfo& server) override;
  Result<base::Secret> Next(std::string_view challenge, bool more) override;

  std::string user;
  base::Secret password;
  std::string host;
  bool encrypted;
};

// The mechanism for the server's AUTH list (as offered, any case): LOGIN
// when it names LOGIN but not PLAIN, otherwise PLAIN.
std::unique_ptr<smtpMechanism> smtpAuth(std::string_view auth_list, std::string host, std::string user,
                                        base::Secret password, bool encrypted);

// Sends msg as configured by cfg. extra_roots_pem: certificates trusted
// besides the system's. No state; thread-safe.
Result<void> sendEmail(const base::Context& ctx, const Config& cfg, const Message& msg,
                       std::string_view extra_roots_pem);

// A TLS client context for SMTP: nothing checked when insecure, else the
// system's roots and extra_roots_pem. Made once per trust configuration and
// shared; the caller owns one reference (SSL_CTX_free).
Result<SSL_CTX*> smtpClientContext(bool insecure, std::string_view extra_roots_pem);

// The "email" sender over sendEmail.
std::shared_ptr<const Sender> newEmailSender(std::string extra_roots_pem);

}  // namespace quorvane::notify
