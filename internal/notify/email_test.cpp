#include "notify/email.h"

#include <optional>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <functional>

#include "base/file.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/wait_testing.h"
#include "crypto/cipher.h"
#include "httpd/pki_testing.h"
#include "logging/logging.h"
#include "notify/dispatcher.h"
#include "notify/email_internal.h"
#include "notify/explain.h"
#include "notify/channels_testing.h"
#include "peers/dovecot.h"
#include "peers/postfix.h"
#include "peers/smtp_sink.h"
#include "store/store_testing.h"

namespace quorvane::notify {
namespace {

using peers::SinkTLS;
using peers::SMTPSink;
using peers::SMTPSinkOptions;

constexpr auto kBound = std::chrono::seconds(60);  // bounds every send of a test; never reached when all works

class EmailTest : public PKISuite {
 protected:
  static std::unique_ptr<SMTPSink> Sink(SMTPSinkOptions o) {
    o.CertFile = pki_->ServerCertA;
    o.KeyFile = pki_->ServerKeyA;
    auto s = SMTPSink::Start(o);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  static Message Msg(std::string title = "Certificate expires") {
    Message m;
    m.Lang = "en";
    m.Time = *base::ParseRFC3339("2026-12-03T09:15:46Z");
    m.Title = std::move(title);
    m.Text = "first line\n.a line that starts with a dot\r\nthird line";
    return m;
  }

  static Config Cfg(const std::string& host, int port, Config extra = {}) {
    Config c{{"host", host}, {"port", std::to_string(port)}, {"from", "it@example.test"}, {"to", "ops@example.test"}};
    for (auto& [k, v] : extra) c[k] = v;
    return c;
  }

  static Result<void> Send(const Config& cfg, const Message& msg = Msg(), std::string_view roots = *ca_pem_) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kBound);
    auto r = sendEmail(ctx, cfg, msg, roots);
    cancel();
    return r;
  }

  static std::string Header(const std::string& content, std::string_view name) {
    std::string key = "\r\n" + std::string(name) + ": ";
    auto at = ("\r\n" + content).find(key);
    if (at == std::string::npos) return "<missing>";
    auto start = at + key.size() - 2;
    return content.substr(start, content.find("\r\n", start) - start);
  }

};

// A context per message would cost more than the handshake itself.
TEST_F(EmailTest, MessagesUnderTheSameTrustShareOneTLSContext) {
  std::vector<SSL_CTX*> held;
  auto context = [&](bool insecure, std::string_view roots) {
    auto made = smtpClientContext(insecure, roots);
    EXPECT_TRUE(made) << made.error().Message();
    if (made) held.push_back(*made);
    return made ? *made : nullptr;
  };
  SSL_CTX* verified = context(false, *ca_pem_);
  EXPECT_EQ(context(false, *ca_pem_), verified);
  EXPECT_NE(context(false, ""), verified);
  EXPECT_NE(context(true, *ca_pem_), verified);
  // Nothing is checked without verification: the roots do not matter.
  EXPECT_EQ(context(true, ""), context(true, *ca_pem_));
  for (SSL_CTX* c : held) SSL_CTX_free(c);
}

TEST_F(EmailTest, RecipientsSplitAtEverySeparator) {
  EXPECT_EQ(Recipients("a@x.test, b@x.test;c@x.test\n d@x.test\r\n\te@x.test;;"),
            (std::vector<std::string>{"a@x.test", "b@x.test", "c@x.test", "d@x.test", "e@x.test"}));
  EXPECT_TRUE(Recipients(" ,; \n").empty());
}

TEST_F(EmailTest, MailboxesGiveTheirBareAddress) {
  const struct {
    std::string_view in;
    std::optional<std::string> want;
  } kCases[] = {
      {"ops@example.test", "ops@example.test"},
      {"  Cert Manager <qv@example.test> ", "qv@example.test"},
      {"\"Certs, Team\" <qv@example.test>", "qv@example.test"},
      {"<qv@example.test>", "qv@example.test"},
      {"first.last+tag@sub.example.test", "first.last+tag@sub.example.test"},
      {"jörg@exämple.test", "jörg@exämple.test"},
      {"root@[127.0.0.1]", "root@[127.0.0.1]"},
      {"", std::nullopt},
      {"nobody", std::nullopt},
      {"@example.test", std::nullopt},
      {"a@", std::nullopt},
      {"a..b@example.test", std::nullopt},
      {"a@-example.test", std::nullopt},
      {"a@example..test", std::nullopt},
      {"a@example.test, b@example.test", std::nullopt},
      {"Name <a@example.test", std::nullopt},
      {"Na<me <a@example.test>", std::nullopt},
      {"\"open <a@example.test>", std::nullopt},
      {"a@example.test\r\nRCPT TO:<x@evil.test>", std::nullopt},
      {"Name\n <a@example.test>", std::nullopt},
      {std::string_view("a@example.test\0", 15), std::nullopt},
      {"a b@example.test", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseMailbox(c.in), c.want);
  }
}

TEST_F(EmailTest, TargetDefaults) {
  const struct {
    std::string_view name;
    Config cfg;
    emailTarget want;
  } kCases[] = {
      {.name = "empty port and mode", .cfg = {{"host", " mail.test "}}, .want = {"mail.test", "587", ""}},
      {.name = "465 means implicit", .cfg = {{"host", "h"}, {"port", " 465 "}}, .want = {"h", "465", "implicit"}},
      {.name = "465 with starttls", .cfg = {{"host", "h"}, {"port", "465"}, {"tls", "starttls"}}, .want = {"h", "465", "starttls"}},
      {.name = "capitals", .cfg = {{"host", "h"}, {"tls", "STARTTLS"}}, .want = {"h", "587", "starttls"}},
      {.name = "unknown mode", .cfg = {{"host", "h"}, {"port", "465"}, {"tls", "maybe"}}, .want = {"h", "465", ""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    emailTarget got = readEmailTarget(c.cfg);
    EXPECT_EQ(got.Host, c.want.Host);
    EXPECT_EQ(got.Port, c.want.Port);
    EXPECT_EQ(got.Mode, c.want.Mode);
  }
}

TEST_F(EmailTest, SubjectEncoding) {
  const struct {
    std::string_view name, in, want;
  } kCases[] = {
      {.name = "ascii unchanged", .in = "Renewal failed: a.example", .want = "Renewal failed: a.example"},
      {.name = "umlaut", .in = "Zertifikat läuft ab", .want = "=?utf-8?q?Zertifikat_l=C3=A4uft_ab?="},
      {.name = "line break encoded", .in = "a\r\nBcc: x@evil.test", .want = "=?utf-8?q?a=0D=0ABcc:_x@evil.test?="},
      {.name = "tab and delete", .in = "a\tb\x7f", .want = "=?utf-8?q?a=09b=7F?="},
      {.name = "q specials", .in = "ä=?_", .want = "=?utf-8?q?=C3=A4=3D=3F=5F?="},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeSubject(c.in), c.want);
  }
  // Long subjects become several words, none longer than 75 and none splitting a character.
  std::string long_subject;
  for (int i = 0; i < 40; ++i) long_subject += "ü";
  std::string enc = encodeSubject(long_subject);
  for (auto word : base::Split(enc, " ")) {
    EXPECT_LE(word.size(), 75u);
    EXPECT_TRUE(word.starts_with("=?utf-8?q?") && word.ends_with("?="));
    EXPECT_EQ(word.find("=C3?="), std::string_view::npos) << word;
  }
}

TEST_F(EmailTest, BuiltEmailHeadersAndLineEnds) {
  auto mail = buildEmail("IT <it@example.test>", {"a@x.test", "b@x.test"}, "Hällo", "one\ntwo\r\nthree\rfour",
                         *base::ParseRFC3339("2026-12-03T09:15:46Z"));
  ASSERT_TRUE(mail);
  auto head_end = mail->find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  std::vector<std::string> names;
  for (auto line : base::Split(std::string_view(*mail).substr(0, head_end), "\r\n")) {
    names.emplace_back(line.substr(0, line.find(':')));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"From", "To", "Subject", "Date", "Message-ID", "MIME-Version",
                                             "Content-Type", "Content-Transfer-Encoding"}));
  EXPECT_EQ(Header(*mail, "From"), "IT <it@example.test>");
  EXPECT_EQ(Header(*mail, "To"), "a@x.test, b@x.test");
  EXPECT_EQ(Header(*mail, "Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(mail->substr(head_end + 4), "one\r\ntwo\r\nthree\r\nfour");
  // "Thu, 03 Dec 2026 10:15:46 +0100": English names, two-digit fields, a numeric zone.
  std::string date = Header(*mail, "Date");
  EXPECT_EQ(date.size(), 31u) << date;
  EXPECT_TRUE(date.find(" Dec 2026 ") != std::string::npos) << date;
  std::string id = Header(*mail, "Message-ID");
  ASSERT_EQ(id.size(), 1 + 24 + 10) << id;
  EXPECT_EQ(id.substr(25), "@quorvane>");
  EXPECT_EQ(id.substr(1, 24).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*randomID(), *randomID());
}

TEST_F(EmailTest, MechanismChoice) {
  const struct {
    std::string_view name, list, want;
  } kCases[] = {
      {.name = "login alone", .list = "LOGIN", .want = "LOGIN"},
      {.name = "login alone, lower case", .list = "cram-md5 login", .want = "LOGIN"},
      {.name = "both", .list = "LOGIN PLAIN", .want = "PLAIN"},
      {.name = "no list", .list = "", .want = "PLAIN"},
      {.name = "unknown only", .list = "CRAM-MD5", .want = "PLAIN"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto mech = smtpAuth(c.list, "mail.test", "u", base::Secret(std::string("p")), true);
    auto start = mech->Start({.Name = "mail.test", .TLS = true});
    ASSERT_TRUE(start) << start.error().Message();
    EXPECT_EQ(start->first, c.want);
  }
}

TEST_F(EmailTest, SignInRefusedOverPlainConnectionToRemoteHost) {
  const struct {
    std::string_view name, list, host;
    bool tls;
    std::string_view want_error;  // empty: allowed
  } kCases[] = {
      {.name = "plain, remote", .list = "PLAIN", .host = "mail.test", .tls = false, .want_error = "unencrypted connection"},
      {.name = "login, remote", .list = "LOGIN", .host = "127.0.0.2", .tls = false, .want_error = "unencrypted connection"},
      {.name = "plain, loopback", .list = "PLAIN", .host = "127.0.0.1", .tls = false, .want_error = ""},
      {.name = "login, ipv6 loopback", .list = "LOGIN", .host = "::1", .tls = false, .want_error = ""},
      {.name = "login, localhost", .list = "LOGIN", .host = "localhost", .tls = false, .want_error = ""},
      {.name = "plain, remote over tls", .list = "PLAIN", .host = "mail.test", .tls = true, .want_error = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto mech = smtpAuth(c.list, std::string(c.host), "u", base::Secret(std::string("p")), c.tls);
    auto start = mech->Start({.Name = std::string(c.host), .TLS = c.tls});
    if (c.want_error.empty()) {
      EXPECT_TRUE(start);
    } else {
      ASSERT_FALSE(start);
      EXPECT_EQ(start.error().Message(), c.want_error);
      EXPECT_EQ(Explain(start.error()), "smtp_plain");
    }
  }
}

TEST_F(EmailTest, LoginPrompts) {
  loginAuth auth("user1", base::Secret(std::string("pw1")), "mail.test", true);
  const struct {
    std::string_view name, challenge;
    bool more;
    std::string_view want, want_error;
  } kCases[] = {
      {.name = "user", .challenge = " Username: ", .more = true, .want = "user1"},
      {.name = "password any case", .challenge = "PASSWORD:", .more = true, .want = "pw1"},
      {.name = "user name in two words, NUL-terminated", .challenge = std::string_view("User Name\0", 10), .more = true, .want = "user1"},
      {.name = "nothing more", .challenge = "whatever", .more = false, .want = ""},
      {.name = "unknown", .challenge = "Token\n?", .more = true, .want_error = "unexpected LOGIN prompt \"Token\\n?\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = auth.Next(c.challenge, c.more);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->View(), c.want);
  }
}

TEST_F(EmailTest, RefusedBeforeConnecting) {
  const struct {
    std::string_view name;
    Config cfg;
    std::string_view want;
  } kCases[] = {
      {.name = "no host", .cfg = {{"from", "a@x.test"}, {"to", "b@x.test"}}, .want = "email channel: host, from and to are required"},
      {.name = "no sender", .cfg = {{"host", "127.0.0.1"}, {"to", "b@x.test"}}, .want = "email channel: host, from and to are required"},
      {.name = "only separators", .cfg = {{"host", "127.0.0.1"}, {"from", "a@x.test"}, {"to", " ; "}}, .want = "email channel: host, from and to are required"},
      {.name = "sender with a line break", .cfg = {{"host", "127.0.0.1"}, {"from", "a@x.test\r\nRCPT TO:<z@x.test>"}, {"to", "b@x.test"}}, .want = "email channel: from and to must not contain line breaks or NUL"},
      {.name = "recipient with NUL", .cfg = {{"host", "127.0.0.1"}, {"from", "a@x.test"}, {"to", std::string("b@x.test\0c", 10)}}, .want = "email channel: from and to must not contain line breaks or NUL"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Send(c.cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// Every way of connecting, against the sink that offers it.
TEST_F(EmailTest, DeliversInEveryMode) {
  auto plain = Sink({});
  auto starttls = Sink({.TLS = SinkTLS::StartTLS, .Auth = true});
  auto login_only = Sink({.TLS = SinkTLS::StartTLS, .Auth = true, .ExcludeMechanisms = {"PLAIN"}});
  // aiosmtpd refuses AUTH over TLS from the first byte (it only counts STARTTLS), so no sign-in there.
  auto implicit = Sink({.TLS = SinkTLS::Implicit});
  auto plain_auth = Sink({.Auth = true, .AuthRequireTLS = false, .Hosts = {"127.0.0.1", "::1"}});
  ASSERT_TRUE(plain && starttls && login_only && implicit && plain_auth);
  const Config sign_in{{"username", "sender"}, {"password", "sender-pw"}};
  const struct {
    std::string_view name;
    SMTPSink* sink;
    std::string host;
    Config extra;
    bool want_tls;
    std::string want_auth, want_mechanism;
  } kCases[] = {
      {.name = "plain sink, mode empty", .sink = plain.get(), .host = "127.0.0.1", .extra = {}, .want_tls = false},
      {.name = "starttls offered, mode empty", .sink = starttls.get(), .host = "127.0.0.1", .extra = sign_in,
       .want_tls = true, .want_auth = "sender", .want_mechanism = "PLAIN"},
      {.name = "starttls in capitals, by name", .sink = starttls.get(), .host = "localhost",
       .extra = {{"tls", "STARTTLS"}, {"username", "sender"}, {"password", "sender-pw"}}, .want_tls = true,
       .want_auth = "sender", .want_mechanism = "PLAIN"},
      {.name = "login alone", .sink = login_only.get(), .host = "127.0.0.1", .extra = sign_in, .want_tls = true,
       .want_auth = "sender", .want_mechanism = "LOGIN"},
      {.name = "implicit", .sink = implicit.get(), .host = "127.0.0.1", .extra = {{"tls", "implicit"}},
       .want_tls = true},
      {.name = "sign-in without tls on loopback", .sink = plain_auth.get(), .host = "127.0.0.1", .extra = sign_in,
       .want_tls = false, .want_auth = "sender", .want_mechanism = "PLAIN"},
      {.name = "ipv6 in brackets", .sink = plain_auth.get(), .host = "::1", .extra = sign_in, .want_tls = false,
       .want_auth = "sender", .want_mechanism = "PLAIN"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto before = c.sink->Messages();
    ASSERT_TRUE(before);
    auto r = Send(Cfg(c.host, c.sink->Port(), c.extra));
    ASSERT_TRUE(r) << r.error().Message();
    auto after = c.sink->Messages();
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), before->size() + 1);
    const auto& m = after->back();
    EXPECT_EQ(m.TLS, c.want_tls);
    EXPECT_EQ(m.Auth, c.want_auth);
    EXPECT_EQ(m.MailFrom, "it@example.test");
    if (!c.want_mechanism.empty()) {
      EXPECT_NE(c.sink->Log().find("auth mechanism=" + c.want_mechanism + " ok=True"), std::string::npos);
    }
  }
}

TEST_F(EmailTest, MessageArrivesIntact) {
  auto sink = Sink({.TLS = SinkTLS::StartTLS});
  ASSERT_TRUE(sink);
  Config cfg = Cfg("127.0.0.1", sink->Port(),
                   {{"from", " IT <it@example.test> "}, {"to", "a@example.test; b@example.test\nc@example.test"}});
  auto r = Send(cfg, Msg("Zertifikat läuft ab"));
  ASSERT_TRUE(r) << r.error().Message();
  auto got = sink->Messages();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  const auto& m = (*got)[0];
  EXPECT_EQ(m.MailFrom, "it@example.test");
  EXPECT_EQ(m.RcptTo, (std::vector<std::string>{"a@example.test", "b@example.test", "c@example.test"}));
  EXPECT_EQ(Header(m.Content, "From"), "IT <it@example.test>");
  EXPECT_EQ(Header(m.Content, "To"), "a@example.test, b@example.test, c@example.test");
  EXPECT_EQ(Header(m.Content, "Subject"), "=?utf-8?q?Zertifikat_l=C3=A4uft_ab?=");
  auto body = m.Content.substr(m.Content.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, "first line\r\n.a line that starts with a dot\r\nthird line\r\n");
  // No bare line feed anywhere.
  for (std::size_t i = 0; i < m.Content.size(); ++i) {
    if (m.Content[i] == '\n') {
      ASSERT_TRUE(i > 0 && m.Content[i - 1] == '\r') << "bare LF at " << i;
    }
  }
}

TEST_F(EmailTest, SignInToNonLocalLoopbackIsRefusedBeforeCredentials) {
  auto sink = Sink({.Auth = true, .AuthRequireTLS = false, .Hosts = {"127.0.0.1", "127.0.0.2"}});
  ASSERT_TRUE(sink);
  auto r = Send(Cfg("127.0.0.2", sink->Port(), {{"username", "sender"}, {"password", "sender-pw"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(Explain(r.error()), "smtp_plain");
  EXPECT_EQ(sink->Log().find("auth mechanism"), std::string::npos) << sink->Log();
  EXPECT_TRUE(sink->Messages()->empty());
}

TEST_F(EmailTest, HostileServersFailBounded) {
  using S = ScriptedServer;
  static constexpr std::string_view kStartTLSOffer = "250-hi\r\n250 STARTTLS\r\n";
  const struct {
    std::string_view name;
    std::function<void(int)> script;
    std::string_view want;  // part of the error text
  } kCases[] = {
      {.name = "endless reply lines",
       .script = [](int fd) { while (S::Say(fd, "220-still greeting\r\n")) {} },
       .want = "reply of too many lines"},
      {.name = "10 MB greeting",
       .script = [](int fd) { S::Say(fd, "220 " + std::string(10u << 20, 'x')); S::UntilClosed(fd); },
       .want = "reply line too long"},
      {.name = "code not a number",
       .script = [](int fd) { S::Say(fd, "2x0 hello\r\n"); S::UntilClosed(fd); },
       .want = "malformed reply"},
      {.name = "closed after STARTTLS",
       .script = [](int fd) { S::Converse(fd, "220 hi\r\n", {{"EHLO", kStartTLSOffer}, {"STARTTLS\r\n", "220 go ahead\r\n"}}); },
       .want = "tls handshake"},
      {.name = "data sent ahead of the handshake",
       .script = [](int fd) {
         S::Converse(fd, "220 hi\r\n", {{"EHLO", kStartTLSOffer}, {"STARTTLS\r\n", "220 go ahead\r\n250 injected\r\n"}});
         S::UntilClosed(fd);
       },
       .want = "before the TLS handshake"},
      {.name = "stall in DATA",
       .script = [](int fd) {
         S::Converse(fd, "220 hi\r\n",
                     {{"EHLO", "250 hi\r\n"}, {"MAIL FROM", "250 ok\r\n"}, {"RCPT TO", "250 ok\r\n"}, {"DATA\r\n", "354 go\r\n"}});
         S::UntilClosed(fd);
       },
       .want = "context deadline exceeded"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    // Only the stall needs the short bound; the others fail on their own.
    const bool stall = c.want == "context deadline exceeded";
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), stall ? std::chrono::seconds(2) : kBound);
    auto r = sendEmail(ctx, Cfg("127.0.0.1", server.Port()), Msg(), *ca_pem_);
    cancel();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
}

TEST_F(EmailTest, CallerDeadlineEndsSilentServer) {
  ScriptedServer silent(nullptr);  // accepts through its backlog and never greets
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  auto r = sendEmail(ctx, Cfg("127.0.0.1", silent.Port()), Msg(), *ca_pem_);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_EQ(Explain(r.error()), "timeout");
}

TEST_F(EmailTest, HintsFromRealFailures) {
  auto plain = Sink({});
  auto starttls = Sink({.TLS = SinkTLS::StartTLS, .Auth = true, .Hosts = {"127.0.0.1", "127.0.0.2"}});
  ASSERT_TRUE(plain && starttls);
  const Config sign_in{{"username", "sender"}, {"password", "sender-pw"}};
  const struct {
    std::string_view name;
    Config cfg;
    std::string_view roots;
    std::string want;
  } kCases[] = {
      {.name = "starttls required, not offered", .cfg = Cfg("127.0.0.1", plain->Port(), {{"tls", "starttls"}}),
       .roots = *ca_pem_, .want = "smtp_starttls"},
      {.name = "implicit tls against plain text", .cfg = Cfg("127.0.0.1", plain->Port(), {{"tls", "implicit"}}),
       .roots = *ca_pem_, .want = "tls_protocol"},
      {.name = "untrusted certificate", .cfg = Cfg("127.0.0.1", starttls->Port(), sign_in), .roots = "",
       .want = "tls_untrusted"},
      {.name = "address not in the certificate", .cfg = Cfg("127.0.0.2", starttls->Port(), sign_in),
       .roots = *ca_pem_, .want = "tls_untrusted"},
      {.name = "wrong password", .cfg = Cfg("127.0.0.1", starttls->Port(), {{"username", "sender"}, {"password", "bad"}}),
       .roots = *ca_pem_, .want = "smtp_auth"},
      {.name = "no sign-in where required", .cfg = Cfg("127.0.0.1", starttls->Port()), .roots = *ca_pem_,
       .want = "smtp_auth"},
      {.name = "closed port", .cfg = Cfg("127.0.0.1", peers::FreePort()), .roots = *ca_pem_, .want = "refused"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Send(c.cfg, Msg(), c.roots);
    ASSERT_FALSE(r);
    EXPECT_EQ(Explain(r.error()), c.want) << r.error().Message();
  }
  // Without verification the untrusted certificate is accepted.
  auto r = Send(Cfg("127.0.0.1", starttls->Port(), {{"username", "sender"}, {"password", "sender-pw"}, {"insecure", "true"}}),
                Msg(), "");
  EXPECT_TRUE(r) << r.error().Message();
}

class PostfixTest : public EmailTest {
 protected:
  void SetUp() override {
    if (!peers::HaveProgram("postfix") || !peers::HaveProgram("dovecot")) GTEST_SKIP() << "postfix or dovecot missing";
    auto dv = peers::Dovecot::Start({.CertFile = pki_->ServerCertA, .KeyFile = pki_->ServerKeyA});
    ASSERT_TRUE(dv) << dv.error().Message();
    dovecot_ = std::move(*dv);
    auto pf = peers::Postfix::Start(
        {.CertFile = pki_->ServerCertA, .KeyFile = pki_->ServerKeyA, .SASLSocket = dovecot_->AuthSocketPath()});
    ASSERT_TRUE(pf) << pf.error().Message();
    postfix_ = std::move(*pf);
  }
  std::unique_ptr<peers::Dovecot> dovecot_;
  std::unique_ptr<peers::Postfix> postfix_;
};

TEST_F(PostfixTest, RealMailServer) {
  const int port = postfix_->SMTPPort();
  const struct {
    std::string_view name;
    Config cfg;
    std::string want_hint;  // empty: delivered
  } kCases[] = {
      {.name = "delivered", .cfg = Cfg("127.0.0.1", port, {{"to", "b@example.test"}, {"username", "alice"}, {"password", "alice-pw"}})},
      {.name = "relay refused", .cfg = Cfg("127.0.0.1", port, {{"to", "someone@elsewhere.invalid"}, {"username", "alice"}, {"password", "alice-pw"}}),
       .want_hint = "smtp_sender"},
      {.name = "wrong password", .cfg = Cfg("127.0.0.1", port, {{"to", "b@example.test"}, {"username", "alice"}, {"password", "wrong-pw"}}),
       .want_hint = "smtp_auth"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Send(c.cfg);
    if (!c.want_hint.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(Explain(r.error()), c.want_hint) << r.error().Message();
      EXPECT_EQ(r.error().Message().find("alice-pw"), std::string::npos);
      EXPECT_EQ(r.error().Message().find("wrong-pw"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Delivery into the Maildir happens after the server accepted; wait for the file, bounded.
  const auto maildir = postfix_->Dir() / "mail" / "sink" / "new";
  std::string content;
  ASSERT_TRUE(base::testing::Eventually(
      [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(maildir, ec)) content = *base::ReadFile(e.path());
        return !content.empty();
      },
      "postfix delivers the message into its Maildir"));
  EXPECT_NE(content.find("Subject: Certificate expires"), std::string::npos);
  EXPECT_NE(content.find("\n.a line that starts with a dot"), std::string::npos);
}

// The dispatcher hands an event to the e-mail channel; the outcome lands on the channel, the password nowhere.
TEST_F(EmailTest, DispatchedEventArrivesAndIsRecorded) {
  auto sink = Sink({.TLS = SinkTLS::StartTLS, .Auth = true});
  ASSERT_TRUE(sink);
  constexpr std::string_view kPlanted = "planted-Pw-7f3a91";
  std::shared_ptr<logging::LineBuffer> lines = std::make_shared<logging::LineBuffer>(100000);
  auto logger = std::make_shared<logging::Logger>(logging::Level::Debug, logging::Format::Text, lines);
  {
    store::testing::TestDB db;
    store::ChannelRepo channels(db.db());
    store::RuleRepo rules(db.db());
    crypto::Cipher cipher = store::testing::TestCipher();
    Dispatcher d(&channels, &rules, cipher, logger, {.ExtraRootsPEM = *ca_pem_});
    auto add = [&](std::string name, std::string password) {
      store::NotificationChannel ch;
      ch.Name = std::move(name);
      ch.Type = "email";
      ch.Enabled = true;
      Config cfg = Cfg("127.0.0.1", sink->Port(), {{"username", "sender"}, {"password", password}, {"language", "en"}});
      ch.ConfigEnc = *d.EncodeConfig(cfg);
      EXPECT_TRUE(channels.Create(db.ctx(), ch));
      EXPECT_TRUE(rules.ReplaceForChannel(db.ctx(), ch.ID, {"renew_failed"}));
      return ch.ID;
    };
    std::string good = add("good", "sender-pw");
    std::string bad = add("bad", std::string(kPlanted));
    Event ev;
    ev.Trigger = "renew_failed";
    ev.CommonName = "www.example.test";
    d.Dispatch(db.ctx(), ev);
    ASSERT_TRUE(d.WaitIdleForTest(kBound));
    d.Stop();

    auto msgs = sink->Messages();
    ASSERT_TRUE(msgs);
    ASSERT_EQ(msgs->size(), 1u);
    EXPECT_NE((*msgs)[0].Content.find("www.example.test"), std::string::npos);
    auto g = **channels.Get(db.ctx(), good);
    EXPECT_FALSE(base::IsZero(g.LastSentAt));
    EXPECT_TRUE(g.LastError.empty()) << g.LastError;
    auto b = **channels.Get(db.ctx(), bad);
    EXPECT_FALSE(b.LastError.empty());
    EXPECT_EQ(b.LastError.find(kPlanted), std::string::npos);
    for (const char* suffix : {"", "-wal"}) {
      auto bytes = base::ReadFile(db.Path().string() + suffix);
      if (bytes) {
        EXPECT_EQ(bytes->find(kPlanted), std::string::npos) << "in the database file" << suffix;
      }
    }
  }
  for (const auto& line : lines->Lines()) EXPECT_EQ(line.find(kPlanted), std::string::npos) << line;
  EXPECT_EQ(sink->Log().find(kPlanted), std::string::npos);
}

}  // namespace
}  // namespace quorvane::notify
