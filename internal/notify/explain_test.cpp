#include "notify/explain.h"

#include <cerrno>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <openssl/x509_vfy.h>

#include "base/context.h"
#include "netdiag/errors.h"

namespace quorvane::notify {
namespace {

Error Deep(Error e) { return Wrap("send", Wrap("deliver", std::move(e))); }

TEST(ExplainTest, EveryHint) {
  const struct {
    std::string name;
    std::optional<Error> err;
    std::string want;
  } kCases[] = {
      {"no error", std::nullopt, ""},
      {"telegram 401", Deep(NewTelegramError(401, "Unauthorized")), "telegram_token"},
      {"telegram 404", Deep(NewTelegramError(404, "Not Found")), "telegram_token"},
      {"telegram kicked", NewTelegramError(403, "Forbidden: bot was KICKED from the group chat"), "telegram_kicked"},
      {"telegram blocked", NewTelegramError(403, "Forbidden: bot was blocked by the user"), "telegram_kicked"},
      {"telegram not a member", NewTelegramError(403, "Forbidden: bot is not a member of the channel chat"), "telegram_kicked"},
      {"telegram deactivated", NewTelegramError(403, "Forbidden: user is deactivated"), "telegram_kicked"},
      {"telegram chat not found", NewTelegramError(400, "Bad Request: chat not found"), "telegram_chat"},
      {"telegram chat_id", NewTelegramError(400, "Bad Request: chat_id is empty"), "telegram_chat"},
      {"telegram other", NewTelegramError(429, "Too Many Requests: retry after 5"), ""},
      {"status 401", Deep(NewStatusError(401, "")), "http_auth"},
      {"status 403", NewStatusError(403, "no"), "http_auth"},
      {"status 404", NewStatusError(404, ""), "http_not_found"},
      {"status 410", NewStatusError(410, ""), "http_not_found"},
      {"status 429", NewStatusError(429, ""), "http_bad"},
      {"status 400", NewStatusError(400, ""), "http_bad"},
      {"status 503", NewStatusError(503, ""), "http_server"},
      {"no starttls", Deep(Error(ErrNoStartTLS)), "smtp_starttls"},
      {"prtg no sensor", Deep(Error(ErrPRTGNoSensor)), "prtg_no_sensor"},
      {"prtg not receiver", Error(ErrPRTGNotReceiver), "prtg_not_receiver"},
      {"smtp 535", Deep(NewSMTPReplyError(535, "5.7.8 bad credentials")), "smtp_auth"},
      {"smtp 534", NewSMTPReplyError(534, "x"), "smtp_auth"},
      {"smtp 454", NewSMTPReplyError(454, "x"), "smtp_auth"},
      {"smtp authentication in text", NewSMTPReplyError(550, "Authentication required"), "smtp_auth"},
      {"smtp 530 starttls", NewSMTPReplyError(530, "5.7.0 Must issue a STARTTLS command first"), "smtp_starttls"},
      {"smtp 530 other", NewSMTPReplyError(530, "5.7.0 access denied"), "smtp_auth"},
      {"smtp 550", NewSMTPReplyError(550, "mailbox unavailable"), "smtp_sender"},
      {"smtp 551", NewSMTPReplyError(551, "x"), "smtp_sender"},
      {"smtp 553", NewSMTPReplyError(553, "x"), "smtp_sender"},
      {"smtp 554", NewSMTPReplyError(554, "relay denied"), "smtp_sender"},
      {"smtp 552", NewSMTPReplyError(552, "too big"), ""},
      {"smtp reply is typed, not read from text", Error("535 bad credentials"), ""},
      {"certificate tag", Deep(netdiag::CertificateError(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)), "tls_untrusted"},
      {"curl peer verification", netdiag::CurlError(CURLE_PEER_FAILED_VERIFICATION, "SSL: no alternative name", false),
       "tls_untrusted"},
      {"openssl verify text", Error("tls handshake: error:0A000086:SSL routines::certificate verify failed"), "tls_untrusted"},
      {"plain-text peer via curl",
       netdiag::CurlError(CURLE_SSL_CONNECT_ERROR, "error:0A00010B:SSL routines::wrong version number", false),
       "tls_protocol"},
      {"dns tag", Deep(netdiag::ResolveError("nowhere.invalid", EAI_NONAME)), "dns"},
      {"curl dns", netdiag::CurlError(CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: x", false), "dns"},
      {"deadline", Deep(Error(base::ErrDeadlineExceeded)), "timeout"},
      {"refused socket", Deep(netdiag::SocketError("dial", ECONNREFUSED)), "refused"},
      {"refused curl",
       netdiag::CurlError(CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 1: Connection refused", false),
       "refused"},
      {"network timeout", netdiag::SocketError("read", ETIMEDOUT), "timeout"},
      {"curl timeout", netdiag::CurlError(CURLE_OPERATION_TIMEDOUT, "", false), "timeout"},
      {"unencrypted text", Error("smtp: refusing to send a password over an unencrypted connection"), "smtp_plain"},
      {"actively refused text", Error("connectex: No connection could be made because the target machine actively refused it."),
       "refused"},
      {"no such host text", Error("dial tcp: lookup x: no such host"), "dns"},
      {"tls handshake text", Error("tls: first record does not look like a TLS handshake"), "tls_protocol"},
      {"nothing fits", Error("something odd"), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err ? Explain(*c.err) : Explain(nullptr), c.want);
  }
}

TEST(ExplainTest, ErrorTexts) {
  EXPECT_EQ(NewStatusError(404, "").Message(), "the endpoint answered 404 Not Found");
  EXPECT_EQ(NewStatusError(400, "bad card").Message(), "the endpoint answered 400 Bad Request: bad card");
  EXPECT_EQ(NewTelegramError(400, "Bad Request: chat not found").Message(),
            "Telegram answered 400: Bad Request: chat not found");
  EXPECT_EQ(Error(ErrNoStartTLS).Message(), "the mail server does not offer STARTTLS");
}

}  // namespace
}  // namespace quorvane::notify
