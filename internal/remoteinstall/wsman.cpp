#include "remoteinstall/wsman.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <pugixml.hpp>

#include <optional>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/random.h"
#include "base/strings.h"
#include "html/writer.h"
#include "ossl/tls_groups.h"
#include "remoteinstall/ntlm.h"

namespace quorvane::remoteinstall::wsman {

namespace {

constexpr std::string_view kEncProtocol = "application/HTTP-SPNEGO-session-encrypted";
constexpr std::string_view kBoundary = "--Encrypted Boundary";
constexpr std::string_view kShellURI = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/cmd";
constexpr std::string_view kShellNS = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell";
constexpr std::string_view kTimeoutFaultCode = "2150858793";
// Far above what one envelope of MaxEnvelopeSize takes, sealed or not.
constexpr std::size_t kMaxReplyBytes = 1u << 20;
// What the program output of one command may add up to.
constexpr std::size_t kMaxOutputBytes = 4u << 20;
// Receive rounds without output or end before the client gives up; the
// context ends a slower command sooner.
constexpr int kMaxReceiveRounds = 10000;

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct HTTPReply {
  long Status = 0;
  std::string ContentType;
  std::string Authenticate;  // WWW-Authenticate
  std::string Body;
};

struct Transfer {
  const base::Context* Ctx = nullptr;
  HTTPReply* Reply = nullptr;
  bool TooLarge = false;
  bool Bound = false;        // the connection NTLM is bound to exists already
  bool Reconnected = false;  // and libcurl wanted another one
};

// NTLM authenticates the connection, from its first message on: another one
// would carry no logon (or half of one), so none is ever opened.
curl_socket_t OnOpenSocket(void* arg, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(arg);
  if (t->Bound) {
    t->Reconnected = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype, addr->protocol);
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  std::size_t len = size * n;
  if (t->Reply->Body.size() + len > kMaxReplyBytes) {
    t->TooLarge = true;
    return 0;
  }
  t->Reply->Body.append(data, len);
  return len;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  std::string_view line(data, size * n);
  // A new status line starts a new header block (after "100 Continue").
  if (line.starts_with("HTTP/")) {
    t->Reply->ContentType.clear();
    t->Reply->Authenticate.clear();
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = base::TrimSpace(line.substr(colon + 1));
  if (base::EqualFoldASCII(name, "Content-Type")) t->Reply->ContentType = std::string(value);
  if (base::EqualFoldASCII(name, "WWW-Authenticate") && base::EqualFoldASCII(value.substr(0, 9), "Negotiate")) {
    t->Reply->Authenticate = std::string(value);
  }
  return size * n;
}

int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(arg)->Ctx->Done() ? 1 : 0;
}

// Values from the server (shell and command ids) go back escaped.
std::string XMLEscape(std::string_view s) {
  std::string out;
  html::AppendEscaped(out, s, html::EscapeMode::Attribute);
  return out;
}

std::string_view LocalName(std::string_view name) {
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node ChildNamed(pugi::xml_node n, std::string_view local) {
  for (auto c : n.children()) {
    if (c.type() == pugi::node_element && LocalName(c.name()) == local) return c;
  }
  return {};
}

// Every element below n with this local name, in document order.
void Descendants(pugi::xml_node n, std::string_view local, std::vector<pugi::xml_node>& out) {
  for (auto c : n.children()) {
    if (c.type() != pugi::node_element) continue;
    if (LocalName(c.name()) == local) out.push_back(c);
    Descendants(c, local, out);
  }
}

struct Parsed {
  std::unique_ptr<pugi::xml_document> Doc;
  pugi::xml_node Header, Body;
};

// A reply envelope. No document type is accepted, so no entity of one is
// ever expanded (pugixml expands none, and a DOCTYPE here is hostile).
Result<Parsed> ParseEnvelope(std::string_view xml) {
  Parsed p;
  p.Doc = std::make_unique<pugi::xml_document>();
  auto res = p.Doc->load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_doctype);
  if (!res) return Error(fmt::format("invalid XML in the reply: {}", res.description()));
  for (auto n : p.Doc->children()) {
    if (n.type() == pugi::node_doctype) return Error("reply with a document type declaration");
  }
  auto env = p.Doc->document_element();
  if (LocalName(env.name()) != "Envelope") return Error("reply is no SOAP envelope");
  p.Header = ChildNamed(env, "Header");
  p.Body = ChildNamed(env, "Body");
  if (!p.Body) return Error("reply envelope without a body");
  return p;
}

// The error a SOAP fault carries; ErrOperationTimeout for WinRM's timeout.
std::optional<Error> FaultOf(const Parsed& p) {
  auto fault = ChildNamed(p.Body, "Fault");
  if (!fault) return std::nullopt;
  std::vector<pugi::xml_node> faults;
  Descendants(fault, "WSManFault", faults);
  std::string code = faults.empty() ? "" : faults.front().attribute("Code").as_string();
  if (code == kTimeoutFaultCode) return Error(ErrOperationTimeout);
  std::vector<pugi::xml_node> texts;
  Descendants(ChildNamed(fault, "Reason"), "Text", texts);
  std::string reason = texts.empty() ? "" : std::string(base::TrimSpace(texts.front().text().as_string()));
  if (reason.size() > 500) reason = reason.substr(0, 500) + "…";
  if (reason.empty()) reason = "no reason given";
  return Error(code.empty() ? fmt::format("SOAP fault: {}", base::ToValidUTF8(reason))
                            : fmt::format("SOAP fault {}: {}", code, base::ToValidUTF8(reason)));
}

Result<std::string> NewUUID() {
  QV_ASSIGN_OR_RETURN(std::string b, base::RandomBytes(16));
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[static_cast<unsigned char>(b[i]) >> 4];
    out += kHex[static_cast<unsigned char>(b[i]) & 15];
  }
  return out;
}

std::string U32LE(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// One part of the WS-Management encryption format: the header part, then
// the signature length, the signature and the sealed message.
std::string EncryptedBody(std::size_t plain_length, const ntlm::Session::Sealed& sealed) {
  std::string out = fmt::format(
      "{0}\r\n\tContent-Type: {1}\r\n\tOriginalContent: type=application/soap+xml;charset=UTF-8;Length={2}\r\n"
      "{0}\r\n\tContent-Type: application/octet-stream\r\n",
      kBoundary, kEncProtocol, plain_length);
  out += U32LE(static_cast<std::uint32_t>(sealed.Signature.size()));
  out += sealed.Signature;
  out += sealed.Data;
  out += kBoundary;
  out += "--\r\n";
  return out;
}

struct EncryptedParts {
  std::size_t Length = 0;
  std::string Signature, Sealed;
};

Result<EncryptedParts> SplitEncrypted(std::string_view body) {
  const std::string head = fmt::format("{}\r\n\tContent-Type: {}\r\n\tOriginalContent: ", kBoundary, kEncProtocol);
  if (!body.starts_with(head)) return Error("broken multipart/encrypted reply");
  body.remove_prefix(head.size());
  auto eol = body.find("\r\n");
  if (eol == std::string_view::npos) return Error("broken multipart/encrypted reply");
  std::string_view original = body.substr(0, eol);
  auto at = original.find("Length=");
  if (at == std::string_view::npos) return Error("broken multipart/encrypted reply");
  std::string_view digits = original.substr(at + 7);
  digits = digits.substr(0, digits.find(';'));
  auto length = base::ParseInt(base::TrimSpace(digits));
  if (!length || *length < 0 || static_cast<std::size_t>(*length) > kMaxReplyBytes) {
    return Error("broken multipart/encrypted reply");
  }
  body.remove_prefix(eol + 2);
  const std::string part = fmt::format("{}\r\n\tContent-Type: application/octet-stream\r\n", kBoundary);
  const std::string tail = fmt::format("{}--\r\n", kBoundary);
  if (!body.starts_with(part) || !body.ends_with(tail) || body.size() < part.size() + tail.size() + 4) {
    return Error("broken multipart/encrypted reply");
  }
  body = body.substr(part.size(), body.size() - part.size() - tail.size());
  std::uint32_t sig_len = 0;
  for (std::size_t i = 0; i < 4; ++i) sig_len |= static_cast<std::uint32_t>(static_cast<unsigned char>(body[i])) << (8 * i);
  if (sig_len != 16 || body.size() < 4 + sig_len) return Error("broken multipart/encrypted reply");
  EncryptedParts p;
  p.Length = static_cast<std::size_t>(*length);
  p.Signature = std::string(body.substr(4, sig_len));
  p.Sealed = std::string(body.substr(4 + sig_len));
  return p;
}

// The seconds of an xs:duration of the form "PT<n>S"; 0 for any other form.
std::chrono::seconds OperationSeconds(std::string_view d) {
  if (!d.starts_with("PT") || !d.ends_with("S")) return std::chrono::seconds(0);
  auto n = base::ParseInt(d.substr(2, d.size() - 3));
  return std::chrono::seconds(n && *n > 0 && *n <= 3600 ? *n : 0);
}

std::string DecodeCLIXMLEscapes(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
      std::string_view hex = s.substr(i + 2, 4);
      char32_t v = 0;
      bool ok = true;
      for (char c : hex) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) ok = false;
        v = v * 16 + static_cast<char32_t>(d < 0 ? 0 : d);
      }
      if (ok) {
        if (v >= 0xd800 && v < 0xe000) v = U'\uFFFD';
        base::AppendUTF8(out, v);
        i += 6;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

Result<std::string> EncodePowerShell(std::string_view script) {
  QV_ASSIGN_OR_RETURN(std::string utf16, ntlm::UTF16LE(script));
  return base::EncodeBase64(utf16);
}

std::string CLIXMLToText(std::string_view text) {
  std::string_view rest = text;
  if (rest.starts_with("#< CLIXML\r\n")) {
    rest.remove_prefix(11);
  } else if (rest.starts_with("#< CLIXML\n")) {
    rest.remove_prefix(10);
  } else {
    return std::string(text);
  }
  pugi::xml_document doc;
  if (!doc.load_buffer(rest.data(), rest.size(), pugi::parse_default | pugi::parse_doctype)) return std::string(text);
  for (auto n : doc.children()) {
    if (n.type() == pugi::node_doctype) return std::string(text);
  }
  std::vector<pugi::xml_node> strings;
  Descendants(doc.document_element(), "S", strings);
  std::string out;
  for (auto s : strings) {
    if (std::string_view(s.attribute("S").as_string()) != "Error") continue;
    out += DecodeCLIXMLEscapes(s.text().as_string());
  }
  // Lines end in CR LF inside the stream; keep one line feed each.
  std::string lines;
  for (auto piece : base::Split(out, "\n")) {
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (piece.empty()) continue;
    lines.append(piece);
    lines += '\n';
  }
  return lines;
}

struct Client::Impl {
  Endpoint Target;
  std::string URL;
  std::string User;
  base::Secret Password;
  Parameters Params;
  Transport Mode = Transport::NTLMMessageEncryption;
  std::unique_ptr<CURL, CurlFree> Handle;
  bool Connected = false;  // after the first exchange: the connection NTLM is bound to
  bool LoggedOn = false;
  std::optional<ntlm::Session> Security;

  Result<HTTPReply> Post(const base::Context& ctx, std::string_view content_type, std::string_view authorization,
                         const std::string& body, std::chrono::seconds server_wait = std::chrono::seconds(0));
  Result<void> Logon(const base::Context& ctx);
  Result<std::string> Send(const base::Context& ctx, const std::string& xml, std::chrono::seconds server_wait);
  Result<Parsed> Call(const base::Context& ctx, std::string_view action, std::string_view shell_id,
                      std::string_view options, std::string_view body);
  Result<Output> Run(const base::Context& ctx, std::string_view shell_id, std::string_view script);
};

Result<HTTPReply> Client::Impl::Post(const base::Context& ctx, std::string_view content_type,
                                     std::string_view authorization, const std::string& body,
                                     std::chrono::seconds server_wait) {
  QV_RETURN_IF_ERROR(ctx.Check());
  CURL* h = Handle.get();
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>((Target.Timeout + server_wait).count() * 1000));
  HTTPReply reply;
  Transfer t{.Ctx = &ctx, .Reply = &reply};
  std::unique_ptr<curl_slist, CurlFree> headers;
  auto add = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
  add("Content-Type: " + std::string(content_type));
  add("Expect:");
  add("Accept:");
  add("Connection: Keep-Alive");
  if (!authorization.empty()) add("Authorization: " + std::string(authorization));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  t.Bound = Connected;
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  if (rc != CURLE_OK) {
    if (ctx.Done()) return Wrap("POST " + URL, *ctx.Err());
    if (t.TooLarge) return Error(fmt::format("POST {}: reply larger than {} bytes", URL, kMaxReplyBytes));
    if (t.Reconnected) {
      return Error(fmt::format("POST {}: the server closed the connection that NTLM authenticates", URL));
    }
    return Error(fmt::format("POST {}: {}", URL, detail[0] != '\0' ? detail : curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.Status);
  Connected = true;
  return reply;
}

Result<void> Client::Impl::Logon(const base::Context& ctx) {
  std::string negotiate = ntlm::NegotiateMessage();
  const std::string_view plain_type = "application/soap+xml;charset=UTF-8";
  QV_ASSIGN_OR_RETURN(HTTPReply first, Post(ctx, plain_type, "Negotiate " + base::EncodeBase64(negotiate), ""));
  if (first.Status != 401 || first.Authenticate.size() <= 10) {
    return Error(fmt::format("POST {}: the server offers no NTLM logon (status {})", URL, first.Status));
  }
  auto challenge = base::DecodeBase64(base::TrimSpace(std::string_view(first.Authenticate).substr(10)));
  if (!challenge) return Error(fmt::format("POST {}: undecodable NTLM challenge", URL));
  QV_ASSIGN_OR_RETURN(ntlm::ClientRandom random, ntlm::NewClientRandom());
  auto auth = ntlm::Authenticate(User, Password, negotiate, *challenge, random);
  if (!auth) return Wrap("POST " + URL, std::move(auth).error());
  QV_ASSIGN_OR_RETURN(HTTPReply second,
                      Post(ctx, plain_type, "Negotiate " + base::EncodeBase64(auth->Message), ""));
  if (second.Status == 401) return Error(fmt::format("POST {}: logon refused (status 401)", URL));
  if (second.Status != 200) return Error(fmt::format("POST {}: logon answered with status {}", URL, second.Status));
  Security = std::move(auth->Security);
  LoggedOn = true;
  return Ok();
}

Result<std::string> Client::Impl::Send(const base::Context& ctx, const std::string& xml,
                                       std::chrono::seconds server_wait) {
  if (!LoggedOn) QV_RETURN_IF_ERROR(Logon(ctx));
  HTTPReply reply;
  if (Mode == Transport::NTLMMessageEncryption) {
    QV_ASSIGN_OR_RETURN(auto sealed, Security->Seal(xml));
    std::string type = fmt::format("multipart/encrypted;protocol=\"{}\";boundary=\"Encrypted Boundary\"", kEncProtocol);
    QV_ASSIGN_OR_RETURN(reply, Post(ctx, type, "", EncryptedBody(xml.size(), sealed), server_wait));
  } else {
    QV_ASSIGN_OR_RETURN(reply, Post(ctx, "application/soap+xml;charset=UTF-8", "", xml, server_wait));
  }
  if (reply.Status == 401) return Error(fmt::format("POST {}: the server asked for a new logon (status 401)", URL));
  if (reply.Status != 200 && reply.Status != 500) {
    return Error(fmt::format("POST {}: status {}", URL, reply.Status));
  }
  std::string plain;
  if (Mode == Transport::NTLMMessageEncryption) {
    if (reply.ContentType.find("multipart/encrypted") == std::string::npos ||
        reply.ContentType.find(fmt::format("protocol=\"{}\"", kEncProtocol)) == std::string::npos) {
      return Error(fmt::format("POST {}: unencrypted reply (status {})", URL, reply.Status));
    }
    auto parts = SplitEncrypted(reply.Body);
    if (!parts) return Wrap("POST " + URL, std::move(parts).error());
    auto unsealed = Security->Unseal(parts->Sealed, parts->Signature);
    if (!unsealed) return Wrap("POST " + URL, std::move(unsealed).error());
    if (unsealed->size() != parts->Length) return Error(fmt::format("POST {}: sealed reply of the wrong length", URL));
    plain = std::move(*unsealed);
  } else {
    plain = std::move(reply.Body);
  }
  if (reply.Status == 500 && plain.empty()) return Error(fmt::format("POST {}: status 500", URL));
  return plain;
}

Result<Parsed> Client::Impl::Call(const base::Context& ctx, std::string_view action, std::string_view shell_id,
                                  std::string_view options, std::string_view body) {
  QV_ASSIGN_OR_RETURN(std::string message_id, NewUUID());
  message_id = "uuid:" + message_id;
  std::string selector;
  if (!shell_id.empty()) {
    selector = fmt::format("<w:SelectorSet><w:Selector Name=\"ShellId\">{}</w:Selector></w:SelectorSet>",
                           XMLEscape(shell_id));
  }
  std::string xml = fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
      "xmlns:w=\"http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd\" "
      "xmlns:p=\"http://schemas.microsoft.com/wbem/wsman/1/wsman.xsd\" "
      "xmlns:rsp=\"{}\">"
      "<s:Header>"
      "<a:To>{}</a:To>"
      "<a:ReplyTo><a:Address s:mustUnderstand=\"true\">"
      "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:Address></a:ReplyTo>"
      "<w:MaxEnvelopeSize s:mustUnderstand=\"true\">{}</w:MaxEnvelopeSize>"
      "<a:MessageID>{}</a:MessageID>"
      "<w:Locale xml:lang=\"{}\" s:mustUnderstand=\"false\"/>"
      "<p:DataLocale xml:lang=\"{}\" s:mustUnderstand=\"false\"/>"
      "<w:OperationTimeout>{}</w:OperationTimeout>"
      "<w:ResourceURI s:mustUnderstand=\"true\">{}</w:ResourceURI>"
      "<a:Action s:mustUnderstand=\"true\">{}</a:Action>"
      "{}{}"
      "</s:Header><s:Body>{}</s:Body></s:Envelope>",
      kShellNS, XMLEscape(URL), Params.MaxEnvelopeSize, message_id, XMLEscape(Params.Locale),
      XMLEscape(Params.Locale), XMLEscape(Params.OperationTimeout), kShellURI, action, selector, options, body);
  // The server holds a Receive for up to the operation timeout before it
  // answers; the exchange limit comes on top of that wait.
  bool receive = action.ends_with("/Receive");
  QV_ASSIGN_OR_RETURN(std::string reply, Send(ctx, xml, receive ? OperationSeconds(Params.OperationTimeout)
                                                                : std::chrono::seconds(0)));
  auto parsed = ParseEnvelope(reply);
  if (!parsed) return Wrap("POST " + URL, std::move(parsed).error());
  if (auto fault = FaultOf(*parsed)) {
    if (fault->Is(ErrOperationTimeout)) return *fault;
    return Wrap("POST " + URL, *fault);
  }
  std::string relates = std::string(base::TrimSpace(ChildNamed(parsed->Header, "RelatesTo").text().as_string()));
  if (!relates.empty() && relates != message_id) {
    return Error(fmt::format("POST {}: reply to another message", URL));
  }
  return parsed;
}

Result<Output> Client::Impl::Run(const base::Context& ctx, std::string_view shell_id, std::string_view script) {
  QV_ASSIGN_OR_RETURN(std::string encoded, EncodePowerShell(script));
  QV_ASSIGN_OR_RETURN(
      Parsed started,
      Call(ctx, "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/Command", shell_id,
           "<w:OptionSet><w:Option Name=\"WINRS_CONSOLEMODE_STDIN\">TRUE</w:Option>"
           "<w:Option Name=\"WINRS_SKIP_CMD_SHELL\">FALSE</w:Option></w:OptionSet>",
           fmt::format("<rsp:CommandLine><rsp:Command>powershell</rsp:Command>"
                       "<rsp:Arguments>-EncodedCommand {}</rsp:Arguments></rsp:CommandLine>",
                       encoded)));
  std::vector<pugi::xml_node> ids;
  Descendants(started.Body, "CommandId", ids);
  std::string command_id = ids.empty() ? "" : std::string(base::TrimSpace(ids.front().text().as_string()));
  if (command_id.empty()) return Error(fmt::format("POST {}: no command id in the reply", URL));

  Output out;
  std::string stdout_bytes, stderr_bytes;
  bool done = false;
  for (int round = 0; !done; ++round) {
    if (round >= kMaxReceiveRounds) return Error(fmt::format("POST {}: the command did not end", URL));
    auto received = Call(ctx, "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/Receive", shell_id,
                         "<w:OptionSet><w:Option Name=\"WSMAN_CMDSHELL_OPTION_KEEPALIVE\">TRUE</w:Option>"
                         "</w:OptionSet>",
                         fmt::format("<rsp:Receive><rsp:DesiredStream CommandId=\"{}\">stdout stderr"
                                     "</rsp:DesiredStream></rsp:Receive>",
                                     XMLEscape(command_id)));
    if (!received) {
      if (received.error().Is(ErrOperationTimeout)) continue;
      return std::move(received).error();
    }
    std::vector<pugi::xml_node> streams;
    Descendants(received->Body, "Stream", streams);
    for (auto s : streams) {
      std::string_view name = s.attribute("Name").as_string();
      std::string_view text = base::TrimSpace(s.text().as_string());
      if (text.empty()) continue;
      auto data = base::DecodeBase64(text);
      if (!data) return Error(fmt::format("POST {}: output stream is no Base64", URL));
      std::string& target = name == "stderr" ? stderr_bytes : stdout_bytes;
      if (stdout_bytes.size() + stderr_bytes.size() + data->size() > kMaxOutputBytes) {
        return Error(fmt::format("POST {}: command output larger than {} bytes", URL, kMaxOutputBytes));
      }
      target += *data;
    }
    std::vector<pugi::xml_node> states;
    Descendants(received->Body, "CommandState", states);
    for (auto st : states) {
      if (!std::string_view(st.attribute("State").as_string()).ends_with("/CommandState/Done")) continue;
      done = true;
      std::string code(base::TrimSpace(ChildNamed(st, "ExitCode").text().as_string()));
      auto parsed = base::ParseInt(code);
      if (!parsed || *parsed < INT32_MIN || *parsed > UINT32_MAX) {
        return Error(fmt::format("POST {}: exit code {} is no number", URL, base::Quote(code.substr(0, 40))));
      }
      // Windows reports exit codes as unsigned 32-bit values.
      out.ExitCode = static_cast<int>(static_cast<std::int32_t>(static_cast<std::uint32_t>(*parsed)));
    }
  }
  // The command has ended: the server needs the terminate signal to let it go.
  auto signalled = Call(ctx, "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/Signal", shell_id, "",
                        fmt::format("<rsp:Signal CommandId=\"{}\"><rsp:Code>"
                                    "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/signal/terminate"
                                    "</rsp:Code></rsp:Signal>",
                                    XMLEscape(command_id)));
  if (!signalled) return std::move(signalled).error();
  out.Stdout = base::ToValidUTF8(stdout_bytes);
  out.Stderr = CLIXMLToText(base::ToValidUTF8(stderr_bytes));
  return out;
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::New(Endpoint endpoint, std::string user, base::Secret password,
                                            Parameters parameters, Transport transport) {
  if (endpoint.Host.empty()) return Error("winrm: no host");
  if (endpoint.Port < 1 || endpoint.Port > 65535) return Error(fmt::format("winrm: invalid port {}", endpoint.Port));
  if ((transport == Transport::NTLMOverTLS) != endpoint.HTTPS) {
    return Error("winrm: NTLM inside TLS needs HTTPS, message encryption needs HTTP");
  }
  auto impl = std::make_unique<Impl>();
  bool ipv6 = endpoint.Host.find(':') != std::string::npos;
  impl->URL = fmt::format("{}://{}{}{}:{}/wsman", endpoint.HTTPS ? "https" : "http", ipv6 ? "[" : "", endpoint.Host,
                          ipv6 ? "]" : "", endpoint.Port);
  impl->Target = std::move(endpoint);
  impl->User = std::move(user);
  impl->Password = std::move(password);
  impl->Params = std::move(parameters);
  impl->Mode = transport;
  impl->Handle.reset(curl_easy_init());
  CURL* h = impl->Handle.get();
  if (h == nullptr) return Error("winrm: cannot create the HTTP client");
  curl_easy_setopt(h, CURLOPT_URL, impl->URL.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, impl->Target.HTTPS ? "https" : "http");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl->Target.Timeout.count() * 1000));
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_SSL_EC_CURVES, ossl::kKeyExchangeGroups);
  // WinRM goes straight to the target: no proxy, whatever the environment says.
  if (curl_easy_setopt(h, CURLOPT_PROXY, "") != CURLE_OK || curl_easy_setopt(h, CURLOPT_NOPROXY, "*") != CURLE_OK) {
    return Error("winrm: cannot switch the proxy off for NTLM over HTTP");
  }
  if (impl->Target.HTTPS && impl->Target.Insecure) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Result<Output> Client::RunPowerShell(const base::Context& ctx, std::string_view script) {
  Impl& c = *impl_;
  QV_ASSIGN_OR_RETURN(
      Parsed created,
      c.Call(ctx, "http://schemas.xmlsoap.org/ws/2004/09/transfer/Create", "",
             "<w:OptionSet><w:Option Name=\"WINRS_NOPROFILE\">FALSE</w:Option>"
             "<w:Option Name=\"WINRS_CODEPAGE\">65001</w:Option></w:OptionSet>",
             "<rsp:Shell><rsp:InputStreams>stdin</rsp:InputStreams>"
             "<rsp:OutputStreams>stdout stderr</rsp:OutputStreams></rsp:Shell>"));
  std::string shell_id;
  std::vector<pugi::xml_node> selectors;
  Descendants(created.Body, "Selector", selectors);
  for (auto s : selectors) {
    if (std::string_view(s.attribute("Name").as_string()) == "ShellId") shell_id = s.text().as_string();
  }
  if (shell_id.empty()) {
    std::vector<pugi::xml_node> ids;
    Descendants(created.Body, "ShellId", ids);
    if (!ids.empty()) shell_id = ids.front().text().as_string();
  }
  shell_id = std::string(base::TrimSpace(shell_id));
  if (shell_id.empty()) return Error(fmt::format("POST {}: no shell id in the reply", c.URL));
  auto out = c.Run(ctx, shell_id, script);
  // The shell is deleted whatever the command did, unless the exchange itself
  // broke down (then the server drops it with the connection).
  if (out || !ctx.Done()) {
    auto deleted = c.Call(ctx, "http://schemas.xmlsoap.org/ws/2004/09/transfer/Delete", shell_id, "", "");
    if (out && !deleted) return std::move(deleted).error();
  }
  return out;
}

}  // namespace quorvane::remoteinstall::wsman
