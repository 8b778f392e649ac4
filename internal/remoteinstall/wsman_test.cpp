// The WinRM client against a hostile server: an in-process fake that speaks
// NTLM and message encryption correctly (from the package's own NTLM
// primitives) and then answers what each case wants.

#include "remoteinstall/wsman.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>

#include "base/base64.h"
#include "base/strings.h"
#include "httpd/server.h"
#include "remoteinstall/ntlm.h"

namespace quorvane::remoteinstall::wsman {
namespace {

constexpr std::string_view kPassword = "pw";

std::string LE16(std::uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
std::string LE32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}
std::uint32_t GetLE32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}
std::string FieldOf(std::string_view m, std::size_t at) {
  std::size_t len = static_cast<unsigned char>(m[at]) | (static_cast<unsigned char>(m[at + 1]) << 8);
  std::size_t off = GetLE32(m, at + 4);
  if (off > m.size() || len > m.size() - off) return "";
  return std::string(m.substr(off, len));
}

std::string AvPair(std::uint16_t id, std::string_view v) { return LE16(id) + LE16(static_cast<std::uint16_t>(v.size())) + std::string(v); }

// A CHALLENGE with info as target info; a non-zero info_len claims that length.
std::string Challenge(std::string_view info, std::uint16_t info_len) {
  if (info_len == 0) info_len = static_cast<std::uint16_t>(info.size());
  std::string m("NTLMSSP\0", 8);
  m += LE32(2);
  m += LE16(0) + LE16(0) + LE32(56);
  m += LE32(ntlm::kClientFlags);
  m += "\x01\x23\x45\x67\x89\xab\xcd\xef";
  m += std::string(8, '\0');
  m += LE16(info_len) + LE16(info_len) + LE32(56);
  m += std::string("\x0a\x00\x61\x4a\x00\x00\x00\x0f", 8);
  m += info;
  return m;
}

// What one WS-Management request gets back.
struct Answer {
  enum class Form { Sealed, Plain, BadSignature, BrokenMultipart } How = Form::Sealed;
  int Status = 200;
  std::string XML;
};

std::string Envelope(const std::string& body) {
  return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header/><s:Body>" + body +
         "</s:Body></s:Envelope>";
}

const std::string kCreated = Envelope(
    "<x:ResourceCreated xmlns:x=\"t\"><w:SelectorSet xmlns:w=\"w\"><w:Selector Name=\"ShellId\">S1</w:Selector>"
    "</w:SelectorSet></x:ResourceCreated>");
const std::string kStarted =
    Envelope("<rsp:CommandResponse xmlns:rsp=\"r\"><rsp:CommandId>C1</rsp:CommandId></rsp:CommandResponse>");
std::string Received(const std::string& out, bool done) {
  std::string b = "<rsp:ReceiveResponse xmlns:rsp=\"r\">";
  if (!out.empty()) b += "<rsp:Stream Name=\"stdout\" CommandId=\"C1\">" + base::EncodeBase64(out) + "</rsp:Stream>";
  if (done) {
    b += "<rsp:CommandState CommandId=\"C1\" State=\"http://schemas.microsoft.com/wbem/wsman/1/windows/shell/"
         "CommandState/Done\"><rsp:ExitCode>0</rsp:ExitCode></rsp:CommandState>";
  }
  return Envelope(b + "</rsp:ReceiveResponse>");
}

// How the fake misbehaves at logon.
struct Quirks {
  bool RefuseEveryLogon = false;
  bool CloseAfterChallenge = false;
};

class FakeWinRM {
 public:
  // challenge: what the server sends back to NEGOTIATE; answer: the reply to
  // each WS-Management action (the last path segment of its Action).
  FakeWinRM(std::function<std::string()> challenge, std::function<Answer(const std::string& action)> answer,
            Quirks quirks = {})
      : challenge_(std::move(challenge)), answer_(std::move(answer)), quirks_(quirks) {
    httpd::ServerOptions o;
    o.Addr = "127.0.0.1:0";
    o.Handler = [this](httpd::Request& r, httpd::Response& w) { Handle(r, w); };
    server_ = std::move(*httpd::Server::Listen(std::move(o)));
  }
  int Port() const { return server_->Port(); }
  int Logons() {
    std::lock_guard lock(mu_);
    return logons_;
  }

 private:
  void Handle(httpd::Request& r, httpd::Response& w) {
    std::lock_guard lock(mu_);
    auto body = r.ReadAllBody();
    std::string auth(r.Header().Get("Authorization"));
    if (!auth.empty()) {
      auto token = base::DecodeBase64(auth.substr(10)).value_or("");
      if (token.size() > 12 && token[8] == 1) {
        challenge_msg_ = challenge_();
        w.Header().Set("WWW-Authenticate", "Negotiate " + base::EncodeBase64(challenge_msg_));
        if (quirks_.CloseAfterChallenge) w.Header().Set("Connection", "close");
        w.WriteHeader(401);
        return;
      }
      ++logons_;
      if (quirks_.RefuseEveryLogon || !Accept(token)) {
        w.Header().Set("WWW-Authenticate", "Negotiate " + base::EncodeBase64(challenge_()));
        w.WriteHeader(401);
        return;
      }
      w.WriteHeader(200);
      return;
    }
    // Unseal the request to learn its action (the fake trusts its client).
    std::string_view b = *body;
    auto at = b.find("application/octet-stream\r\n");
    std::string_view rest = b.substr(at + 26);
    std::string sig(rest.substr(4, 16));
    std::string sealed(rest.substr(20, rest.size() - 20 - 24));
    std::string plain = session_->Unseal(sealed, sig).value_or("");
    auto a = plain.find("<a:Action s:mustUnderstand=\"true\">");
    std::string action = plain.substr(a + 34, plain.find("</a:Action>", a) - a - 34);
    Answer ans = answer_(action.substr(action.rfind('/') + 1));
    if (ans.How == Answer::Form::Plain) {
      w.Header().Set("Content-Type", "application/soap+xml;charset=UTF-8");
      w.WriteHeader(ans.Status);
      w.Write(ans.XML);
      return;
    }
    w.Header().Set("Content-Type",
                   "multipart/encrypted;protocol=\"application/HTTP-SPNEGO-session-encrypted\";"
                   "boundary=\"Encrypted Boundary\"");
    w.WriteHeader(ans.Status);
    if (ans.How == Answer::Form::BrokenMultipart) {
      w.Write("--Encrypted Boundary\r\n\tContent-Type: application/HTTP-SPNEGO-session-encrypted\r\n garbage");
      return;
    }
    auto s = session_->Seal(ans.XML).value();
    if (ans.How == Answer::Form::BadSignature) s.Signature[6] = static_cast<char>(s.Signature[6] ^ 0x40);
    w.Write("--Encrypted Boundary\r\n\tContent-Type: application/HTTP-SPNEGO-session-encrypted\r\n"
            "\tOriginalContent: type=application/soap+xml;charset=UTF-8;Length=" +
            std::to_string(ans.XML.size()) +
            "\r\n--Encrypted Boundary\r\n\tContent-Type: application/octet-stream\r\n" + LE32(16) + s.Signature +
            s.Data + "--Encrypted Boundary--\r\n");
  }

  // Checks the NTLMv2 proof for kPassword and opens the server's session.
  bool Accept(std::string_view auth) {
    std::string nt = FieldOf(auth, 20);
    std::string user = ntlm::FromUTF16LE(FieldOf(auth, 36));
    std::string domain = ntlm::FromUTF16LE(FieldOf(auth, 28));
    if (nt.size() < 48) return false;
    auto ntowf = ntlm::NTOWFv2(kPassword, user, domain).value();
    auto ch = ntlm::ParseChallenge(challenge_msg_).value();
    std::string blob = nt.substr(16);
    ntlm::Bytes8 cc{};
    std::memcpy(cc.data(), blob.data() + 16, 8);
    std::uint64_t time = GetLE32(blob, 8) | (static_cast<std::uint64_t>(GetLE32(blob, 12)) << 32);
    auto v2 = ntlm::ComputeV2Response(ntowf, ch.ServerChallenge, cc, time, blob.substr(28, blob.size() - 32)).value();
    if (std::memcmp(v2.NTProofStr.data(), nt.data(), 16) != 0) return false;
    std::string key = ntlm::RC4(std::string_view(reinterpret_cast<const char*>(v2.SessionBaseKey.data()), 16),
                                FieldOf(auth, 52))
                          .value();
    ntlm::Bytes16 exported{};
    std::memcpy(exported.data(), key.data(), 16);
    session_.emplace(ntlm::Session::ForServer(exported).value());
    return true;
  }

  std::function<std::string()> challenge_;
  std::function<Answer(const std::string&)> answer_;
  Quirks quirks_;
  std::mutex mu_;
  std::string challenge_msg_;
  std::optional<ntlm::Session> session_;
  int logons_ = 0;
  std::unique_ptr<httpd::Server> server_;
};

std::string GoodChallenge() {
  return Challenge(AvPair(2, ntlm::UTF16LE("D").value()) + AvPair(7, std::string(8, '\x01')) + AvPair(0, ""), 0);
}

// A fake that runs a command printing "ok" in order.
Answer Normal(const std::string& action) {
  if (action == "Create") return {.XML = kCreated};
  if (action == "Command") return {.XML = kStarted};
  if (action == "Receive") return {.XML = Received("ok\r\n", true)};
  return {.XML = Envelope("")};
}

Result<Output> RunAgainst(const FakeWinRM& fake, const base::Context& ctx = base::Context::Background(),
                          std::string_view password = kPassword) {
  auto client = Client::New({.Host = "127.0.0.1", .Port = fake.Port()}, "D\\user", base::Secret(std::string(password)),
                            {}, Transport::NTLMMessageEncryption);
  if (!client) return std::move(client).error();
  return (*client)->RunPowerShell(ctx, "$env:PROCESSOR_ARCHITECTURE");
}

TEST(WSManClientTest, RunsACommandOverTheFake) {
  FakeWinRM fake(GoodChallenge, Normal);
  auto out = RunAgainst(fake);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Stdout, "ok\r\n");
  EXPECT_EQ(out->ExitCode, 0);
}

TEST(WSManClientTest, HostileServersGiveClearErrors) {
  const std::string bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;\">]>"
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>&lol2;</s:Body></s:Envelope>";
  const std::string fault = Envelope(
      "<s:Fault><s:Code><s:Value>s:Sender</s:Value></s:Code><s:Reason><s:Text xml:lang=\"en-US\">Access is denied."
      "</s:Text></s:Reason><s:Detail><f:WSManFault xmlns:f=\"f\" Code=\"5\"/></s:Detail></s:Fault>");
  const std::string huge(700 * 1024, 'A');
  const struct {
    std::string_view name;
    std::function<std::string()> challenge;
    std::function<Answer(const std::string&)> answer;
    std::string want;  // a part of the error text
  } kCases[] = {
      {.name = "target info past the end",
       .challenge = [] { return Challenge(AvPair(0, ""), 200); },
       .answer = Normal,
       .want = "ntlm: challenge target info lies past the end of the message"},
      {.name = "plain reply over HTTP",
       .challenge = GoodChallenge,
       .answer = [](const std::string&) { return Answer{.How = Answer::Form::Plain, .XML = kCreated}; },
       .want = "unencrypted reply"},
      {.name = "bad signature",
       .challenge = GoodChallenge,
       .answer = [](const std::string&) { return Answer{.How = Answer::Form::BadSignature, .XML = kCreated}; },
       .want = "ntlm: message signature does not match"},
      {.name = "broken multipart",
       .challenge = GoodChallenge,
       .answer = [](const std::string&) { return Answer{.How = Answer::Form::BrokenMultipart}; },
       .want = "broken multipart/encrypted reply"},
      {.name = "SOAP fault",
       .challenge = GoodChallenge,
       .answer = [fault](const std::string&) { return Answer{.Status = 500, .XML = fault}; },
       .want = "SOAP fault 5: Access is denied."},
      {.name = "invalid XML",
       .challenge = GoodChallenge,
       .answer = [](const std::string&) { return Answer{.XML = "<s:Envelope><unclosed>"}; },
       .want = "invalid XML in the reply"},
      {.name = "entity bomb",
       .challenge = GoodChallenge,
       .answer = [bomb](const std::string&) { return Answer{.XML = bomb}; },
       .want = "reply with a document type declaration"},
      {.name = "no shell id",
       .challenge = GoodChallenge,
       .answer = [](const std::string&) { return Answer{.XML = Envelope("")}; },
       .want = "no shell id in the reply"},
      {.name = "reply larger than the limit",
       .challenge = GoodChallenge,
       .answer = [huge](const std::string&) { return Answer{.XML = Envelope(huge + huge)}; },
       .want = "reply larger than 1048576 bytes"},
      {.name = "endless output",
       .challenge = GoodChallenge,
       .answer =
           [huge](const std::string& action) {
             if (action == "Receive") return Answer{.XML = Received(huge, false)};
             return Normal(action);
           },
       .want = "command output larger than 4194304 bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeWinRM fake(c.challenge, c.answer);
    auto out = RunAgainst(fake);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().Message().find(c.want), std::string::npos) << out.error().Message();
    EXPECT_TRUE(out.error().Message().starts_with("POST http://127.0.0.1:")) << out.error().Message();
  }
}

TEST(WSManClientTest, LogonIsTriedOnceAgainstEndless401s) {
  FakeWinRM fake(GoodChallenge, Normal, {.RefuseEveryLogon = true});
  auto out = RunAgainst(fake);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Message().find("logon refused (status 401)"), std::string::npos) << out.error().Message();
  EXPECT_EQ(fake.Logons(), 1);
  FakeWinRM fussy(GoodChallenge, Normal);
  auto wrong = RunAgainst(fussy, base::Context::Background(), "other");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Message().find("logon refused"), std::string::npos);
}

TEST(WSManClientTest, ALogonSplitOverTwoConnectionsFails) {
  FakeWinRM fake(GoodChallenge, Normal, {.CloseAfterChallenge = true});
  auto out = RunAgainst(fake);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Message().find("the server closed the connection that NTLM authenticates"), std::string::npos)
      << out.error().Message();
  EXPECT_EQ(fake.Logons(), 0) << "the AUTHENTICATE message never went out on the new connection";
}

TEST(WSManClientTest, AReceiveThatNeverEndsStopsWithTheContext) {
  FakeWinRM fake(GoodChallenge, [](const std::string& action) {
    if (action == "Receive") return Answer{.XML = Received("", false)};
    return Normal(action);
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(500));
  auto out = RunAgainst(fake, ctx);
  cancel();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(base::ErrDeadlineExceeded) ||
              out.error().Message().find("the command did not end") != std::string::npos)
      << out.error().Message();
}

TEST(WSManClientTest, ClientRefusesAMismatchedTransport) {
  EXPECT_FALSE(Client::New({.Host = "h", .Port = 5985, .HTTPS = false}, "u", base::Secret(std::string("p")), {},
                           Transport::NTLMOverTLS));
  EXPECT_FALSE(Client::New({.Host = "", .Port = 5985}, "u", base::Secret(std::string("p")), {},
                           Transport::NTLMMessageEncryption));
}

TEST(CLIXMLTest, Table) {
  const struct {
    std::string_view name, in, want;
  } kCases[] = {
      {.name = "error records become lines",
       .in = "#< CLIXML\r\n<Objs Version=\"1.1.0.1\" xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">"
             "<S S=\"Error\">checksum mismatch: AB_x000D__x000A_</S><S S=\"Error\">At line:1 char:2_x000D__x000A_</S>"
             "<S S=\"progress\">ignored</S></Objs>",
       .want = "checksum mismatch: AB\nAt line:1 char:2\n"},
      {.name = "plain text stays", .in = "error: plain\r\n", .want = "error: plain\r\n"},
      {.name = "broken XML stays", .in = "#< CLIXML\r\n<Objs><S", .want = "#< CLIXML\r\n<Objs><S"},
      {.name = "escaped underscore and umlaut",
       .in = "#< CLIXML\n<Objs><S S=\"Error\">a_x005F_b _x00FC_</S></Objs>",
       .want = "a_b ü\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CLIXMLToText(c.in), c.want);
  }
}

TEST(EncodePowerShellTest, Utf16LittleEndianBase64) {
  EXPECT_EQ(EncodePowerShell("dir").value(), "ZABpAHIA");
}

}  // namespace
}  // namespace quorvane::remoteinstall::wsman
