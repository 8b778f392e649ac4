// A WinRM endpoint for tests, on loopback: its NTLM authentication, signing
// and sealing are gss-ntlmssp's (through GSSAPI, independent of the
// client's code), its WS-Management shell and its "PowerShell" are a fake
// that knows two scripts: the processor query and the agent's install
// script. Everything it refuses is written as "violation <reason>" to the
// events file the launcher reads, and answered with an error.
//
//   quorvane_winrm_peer --addr 127.0.0.1:PORT --events FILE [--cert F --key F]
//       [--arch TEXT] [--timeout PT60S] [--timeouts N] [--setup-exit N]
//       [--setup-output TEXT] [--download-ca PEM-FILE]

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <pugixml.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agentsetup/trailer.h"
#include "base/base64.h"
#include "base/context.h"
#include "base/strings.h"
#include "httpc/client.h"
#include "httpd/server.h"
#include "httpd/tls.h"
#include "ossl/ossl.h"

namespace {

namespace qv = quorvane;

constexpr std::string_view kProtocol = "application/HTTP-SPNEGO-session-encrypted";
constexpr std::string_view kBoundary = "--Encrypted Boundary";
constexpr std::string_view kShellURI = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/cmd";
constexpr std::string_view kActionCreate = "http://schemas.xmlsoap.org/ws/2004/09/transfer/Create";
constexpr std::string_view kActionDelete = "http://schemas.xmlsoap.org/ws/2004/09/transfer/Delete";
constexpr std::string_view kActionCommand = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/Command";
constexpr std::string_view kActionReceive = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/Receive";
constexpr std::string_view kActionSignal = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/Signal";

struct PeerConfig {
  std::string Addr, Events, Cert, Key, Arch = "AMD64", Timeout = "PT60S", SetupOutput = "agent installed";
  int Timeouts = 0;
  int SetupExit = 0;
};

std::mutex g_events_mu;
std::string g_events_path;

void Event(const std::string& line) {
  std::lock_guard lock(g_events_mu);
  std::ofstream out(g_events_path, std::ios::app);
  out << line << "\n";
  std::cerr << line << std::endl;
}

std::string FromUTF16(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    char32_t c = static_cast<unsigned char>(s[i]) | (static_cast<unsigned char>(s[i + 1]) << 8);
    if (c >= 0xd800 && c < 0xdc00 && i + 3 < s.size()) {
      char32_t lo = static_cast<unsigned char>(s[i + 2]) | (static_cast<unsigned char>(s[i + 3]) << 8);
      c = 0x10000 + ((c - 0xd800) << 10) + (lo - 0xdc00);
      i += 2;
    }
    qv::base::AppendUTF8(out, c);
  }
  return out;
}

std::uint32_t U32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

struct Run {
  std::string Stdout, Stderr;
  int Exit = 0;
  int TimeoutsLeft = 0;
  bool Received = false;
};

// One client connection: its GSSAPI context and its shells.
struct Conn {
  gss_ctx_id_t Ctx = GSS_C_NO_CONTEXT;
  bool Authenticated = false;
  std::map<std::string, std::map<std::string, Run>> Shells;
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { Reset(); }
  void Reset() {
    OM_uint32 minor = 0;
    if (Ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &Ctx, GSS_C_NO_BUFFER);
    Ctx = GSS_C_NO_CONTEXT;
    Authenticated = false;
    Shells.clear();
  }
};

class WinRMPeer {
 public:
  explicit WinRMPeer(PeerConfig cfg) : cfg_(std::move(cfg)) {}

  void Handle(qv::httpd::Request& r, qv::httpd::Response& w) {
    std::lock_guard lock(mu_);
    auto& conn = conns_[r.RemoteAddr()];
    if (!conn) {
      conn = std::make_unique<Conn>();
      Event("connect " + r.RemoteAddr());
    }
    if (r.Method() != "POST" || r.Path() != "/wsman") {
      w.WriteHeader(404);
      return;
    }
    r.LimitBody(4u << 20);
    auto body = r.ReadAllBody();
    if (!body) {
      w.WriteHeader(400);
      return;
    }
    std::string auth(r.Header().Get("Authorization"));
    if (!auth.empty()) {
      if (!Authenticate(*conn, auth, w)) return;
      if (body->empty()) {
        w.WriteHeader(200);
        return;
      }
      if (!r.TLS()) {
        Violation(w, 400, "a message with the NTLM handshake over HTTP");
        return;
      }
    } else if (!conn->Authenticated) {
      w.Header().Set("WWW-Authenticate", "Negotiate");
      w.WriteHeader(401);
      return;
    }
    std::string plain;
    if (r.TLS()) {
      plain = *body;
    } else {
      auto unsealed = Unseal(*conn, std::string(r.Header().Get("Content-Type")), *body);
      if (!unsealed) {
        Violation(w, 400, unsealed.error().Message());
        return;
      }
      plain = *unsealed;
    }
    auto [status, reply] = Dispatch(*conn, plain);
    if (r.TLS()) {
      w.Header().Set("Content-Type", "application/soap+xml;charset=UTF-8");
      w.WriteHeader(status);
      w.Write(reply);
      return;
    }
    auto sealed = Seal(*conn, reply);
    if (!sealed) {
      Violation(w, 500, sealed.error().Message());
      return;
    }
    w.Header().Set("Content-Type", "multipart/encrypted;protocol=\"" + std::string(kProtocol) +
                                       "\";boundary=\"Encrypted Boundary\"");
    w.WriteHeader(status);
    w.Write(*sealed);
  }

 private:
  void Violation(qv::httpd::Response& w, int status, const std::string& reason) {
    Event("violation " + reason);
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(status);
    w.Write(reason);
  }

  bool Authenticate(Conn& conn, const std::string& header, qv::httpd::Response& w) {
    if (!qv::base::EqualFoldASCII(header.substr(0, 10), "Negotiate ")) {
      Violation(w, 401, "authorization other than Negotiate: " + header.substr(0, header.find(' ')));
      return false;
    }
    auto token = qv::base::DecodeBase64(qv::base::TrimSpace(std::string_view(header).substr(10)));
    if (!token || token->size() < 12 || token->substr(0, 8) != std::string_view("NTLMSSP\0", 8)) {
      Violation(w, 401, "the Negotiate token is no NTLM message");
      return false;
    }
    std::uint32_t type = U32(*token, 8);
    if (type == 1) {
      // A fresh handshake on this connection starts a fresh context.
      conn.Reset();
      std::uint32_t flags = token->size() >= 16 ? U32(*token, 12) : 0;
      Event("negotiate flags " + std::to_string(flags));
    } else if (type == 3) {
      if (token->size() < 64) {
        Violation(w, 401, "authenticate message truncated");
        return false;
      }
      std::uint32_t flags = U32(*token, 60);
      std::size_t nt_len = static_cast<unsigned char>((*token)[20]) | (static_cast<unsigned char>((*token)[21]) << 8);
      if (nt_len <= 24) {
        Violation(w, 401, "LM or NTLMv1 response refused");
        return false;
      }
      const struct {
        std::uint32_t Flag;
        const char* Name;
      } kWanted[] = {{0x10, "sign"}, {0x20, "seal"}, {0x40000000, "key exchange"}, {0x20000000, "128-bit"}};
      for (const auto& f : kWanted) {
        if ((flags & f.Flag) == 0) {
          Violation(w, 401, std::string("authenticate without the ") + f.Name + " flag");
          return false;
        }
      }
    }
    gss_buffer_desc in{token->size(), token->data()};
    gss_buffer_desc out{0, nullptr};
    gss_name_t src = GSS_C_NO_NAME;
    OM_uint32 minor = 0, ret_flags = 0;
    OM_uint32 major = gss_accept_sec_context(&minor, &conn.Ctx, cred_, &in, GSS_C_NO_CHANNEL_BINDINGS, &src,
                                             nullptr, &out, &ret_flags, nullptr, nullptr);
    std::string reply(static_cast<const char*>(out.value), out.length);
    gss_release_buffer(&minor, &out);
    if (major == GSS_S_CONTINUE_NEEDED) {
      w.Header().Set("WWW-Authenticate", "Negotiate " + qv::base::EncodeBase64(reply));
      w.WriteHeader(401);
      return false;
    }
    if (GSS_ERROR(major)) {
      gss_release_name(&minor, &src);
      Event("violation logon refused: " + GSSError(major, minor));
      conn.Reset();
      w.Header().Set("WWW-Authenticate", "Negotiate");
      w.WriteHeader(401);
      return false;
    }
    gss_buffer_desc name_buf{0, nullptr};
    gss_display_name(&minor, src, &name_buf, nullptr);
    Event("authenticated " + std::string(static_cast<const char*>(name_buf.value), name_buf.length));
    gss_release_buffer(&minor, &name_buf);
    gss_release_name(&minor, &src);
    conn.Authenticated = true;
    return true;
  }

  static std::string GSSError(OM_uint32 major, OM_uint32 minor) {
    std::string out;
    for (auto [code, type] : {std::pair{major, GSS_C_GSS_CODE}, std::pair{minor, GSS_C_MECH_CODE}}) {
      OM_uint32 ctx = 0, m = 0;
      gss_buffer_desc b{0, nullptr};
      gss_display_status(&m, code, type, GSS_C_NO_OID, &ctx, &b);
      if (!out.empty()) out += "; ";
      out.append(static_cast<const char*>(b.value), b.length);
      gss_release_buffer(&m, &b);
    }
    return out;
  }

  qv::Result<std::string> Unseal(Conn& conn, const std::string& content_type, std::string_view body) {
    if (content_type.find("multipart/encrypted") == std::string::npos ||
        content_type.find(std::string("protocol=\"") + std::string(kProtocol) + "\"") == std::string::npos) {
      return qv::Error("a plain message over HTTP (" + content_type + ")");
    }
    std::string head = std::string(kBoundary) + "\r\n\tContent-Type: " + std::string(kProtocol) +
                       "\r\n\tOriginalContent: type=application/soap+xml;charset=UTF-8;Length=";
    if (body.substr(0, head.size()) != head) return qv::Error("broken multipart message");
    body.remove_prefix(head.size());
    auto eol = body.find("\r\n");
    if (eol == std::string_view::npos) return qv::Error("broken multipart message");
    auto length = qv::base::ParseInt(body.substr(0, eol));
    body.remove_prefix(eol + 2);
    std::string part = std::string(kBoundary) + "\r\n\tContent-Type: application/octet-stream\r\n";
    std::string tail = std::string(kBoundary) + "--\r\n";
    if (!length || body.substr(0, part.size()) != part || body.size() < part.size() + tail.size() + 4 ||
        body.substr(body.size() - tail.size()) != tail) {
      return qv::Error("broken multipart message");
    }
    body = body.substr(part.size(), body.size() - part.size() - tail.size());
    std::uint32_t sig_len = U32(body, 0);
    if (sig_len != 16 || body.size() < 20) return qv::Error("broken multipart message");
    std::string token(body.substr(4));  // signature, then the sealed message
    gss_buffer_desc in{token.size(), token.data()};
    gss_buffer_desc out{0, nullptr};
    OM_uint32 minor = 0;
    int conf = 0;
    OM_uint32 major = gss_unwrap(&minor, conn.Ctx, &in, &out, &conf, nullptr);
    if (GSS_ERROR(major)) return qv::Error("bad signature or sequence number: " + GSSError(major, minor));
    std::string plain(static_cast<const char*>(out.value), out.length);
    gss_release_buffer(&minor, &out);
    if (!conf) return qv::Error("a message signed but not sealed");
    if (static_cast<std::size_t>(*length) != plain.size()) return qv::Error("sealed message of the wrong length");
    return plain;
  }

  qv::Result<std::string> Seal(Conn& conn, const std::string& plain) {
    gss_buffer_desc in{plain.size(), const_cast<char*>(plain.data())};
    gss_buffer_desc out{0, nullptr};
    OM_uint32 minor = 0;
    int conf = 0;
    OM_uint32 major = gss_wrap(&minor, conn.Ctx, 1, GSS_C_QOP_DEFAULT, &in, &conf, &out);
    if (GSS_ERROR(major)) return qv::Error("cannot seal the reply: " + GSSError(major, minor));
    std::string token(static_cast<const char*>(out.value), out.length);
    gss_release_buffer(&minor, &out);
    std::string msg = std::string(kBoundary) + "\r\n\tContent-Type: " + std::string(kProtocol) +
                      "\r\n\tOriginalContent: type=application/soap+xml;charset=UTF-8;Length=" +
                      std::to_string(plain.size()) + "\r\n" + std::string(kBoundary) +
                      "\r\n\tContent-Type: application/octet-stream\r\n";
    msg.append("\x10\x00\x00\x00", 4);
    msg.append(token);
    msg.append(std::string(kBoundary) + "--\r\n");
    return msg;
  }

  std::string Envelope(std::string_view action, const std::string& body) const {
    return std::string(
               "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
               "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
               "xmlns:w=\"http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd\" "
               "xmlns:rsp=\"http://schemas.microsoft.com/wbem/wsman/1/windows/shell\">"
               "<s:Header><a:Action>") +
           std::string(action) + "Response</a:Action><a:RelatesTo>" + relates_to_ +
           "</a:RelatesTo></s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
  }

  static std::string Fault(std::string_view code, const std::string& text) {
    return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:f=\"http://schemas.microsoft.com/wbem/wsman/1/wsmanfault\"><s:Body><s:Fault>"
           "<s:Code><s:Value>s:Receiver</s:Value></s:Code><s:Reason><s:Text xml:lang=\"en-US\">" +
           text + "</s:Text></s:Reason><s:Detail><f:WSManFault Code=\"" + std::string(code) +
           "\"/></s:Detail></s:Fault></s:Body></s:Envelope>";
  }

  std::pair<int, std::string> Refuse(const std::string& reason) {
    Event("violation " + reason);
    return {500, Fault("2150858770", reason)};
  }

  static std::string LocalName(const char* name) {
    std::string_view n(name);
    auto colon = n.find(':');
    return std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
  }

  static pugi::xml_node Child(pugi::xml_node n, std::string_view local) {
    for (auto c : n.children()) {
      if (LocalName(c.name()) == local) return c;
    }
    return {};
  }

  std::pair<int, std::string> Dispatch(Conn& conn, const std::string& xml) {
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_doctype)) {
      return Refuse("invalid XML envelope");
    }
    auto env = doc.first_child();
    auto header = Child(env, "Header");
    auto body = Child(env, "Body");
    std::string action = Child(header, "Action").text().as_string();
    relates_to_ = Child(header, "MessageID").text().as_string();
    std::string resource = Child(header, "ResourceURI").text().as_string();
    std::string max_env = Child(header, "MaxEnvelopeSize").text().as_string();
    std::string timeout = Child(header, "OperationTimeout").text().as_string();
    std::string locale = Child(header, "Locale").attribute("xml:lang").as_string();
    if (resource != kShellURI) return Refuse("resource URI " + resource);
    if (max_env != "153600") return Refuse("MaxEnvelopeSize " + max_env);
    if (timeout != cfg_.Timeout) return Refuse("OperationTimeout " + timeout);
    if (locale != "en-US") return Refuse("Locale " + locale);
    std::string shell_id;
    for (auto sel : Child(header, "SelectorSet").children()) {
      if (std::string_view(sel.attribute("Name").as_string()) == "ShellId") shell_id = sel.text().as_string();
    }
    Event("action " + action.substr(action.rfind('/') + 1));
    if (action == kActionCreate) {
      std::string id = "11111111-2222-3333-4444-" + std::to_string(100000000000 + ++next_id_);
      conn.Shells[id];
      return {200, Envelope(action,
                            "<x:ResourceCreated xmlns:x=\"http://schemas.xmlsoap.org/ws/2004/09/transfer\">"
                            "<a:Address>http://127.0.0.1/wsman</a:Address><a:ReferenceParameters><w:ResourceURI>" +
                                std::string(kShellURI) +
                                "</w:ResourceURI><w:SelectorSet><w:Selector Name=\"ShellId\">" + id +
                                "</w:Selector></w:SelectorSet></a:ReferenceParameters></x:ResourceCreated>"
                                "<rsp:Shell><rsp:ShellId>" + id + "</rsp:ShellId></rsp:Shell>")};
    }
    auto shell = conn.Shells.find(shell_id);
    if (shell == conn.Shells.end()) return Refuse("no such shell " + shell_id);
    if (action == kActionDelete) {
      if (!shell->second.empty()) return Refuse("shell deleted with a command not signalled");
      conn.Shells.erase(shell);
      return {200, Envelope(action, "")};
    }
    if (action == kActionCommand) {
      auto line = Child(body, "CommandLine");
      std::string command = Child(line, "Command").text().as_string();
      std::string args = Child(line, "Arguments").text().as_string();
      std::string full = args.empty() ? command : command + " " + args;
      auto parts = qv::base::Split(full, " ");
      if (parts.size() != 3 || !qv::base::EqualFoldASCII(parts[0], "powershell") ||
          !qv::base::EqualFoldASCII(parts[1], "-EncodedCommand")) {
        return Refuse("command is not powershell -EncodedCommand: " + full.substr(0, 80));
      }
      auto script16 = qv::base::DecodeBase64(parts[2]);
      if (!script16) return Refuse("encoded command is no Base64");
      std::string script = FromUTF16(*script16);
      Event("script " + script);
      std::string id = "AAAAAAAA-BBBB-CCCC-DDDD-" + std::to_string(100000000000 + ++next_id_);
      Run run = RunScript(script);
      run.TimeoutsLeft = cfg_.Timeouts;
      shell->second[id] = std::move(run);
      return {200, Envelope(action, "<rsp:CommandResponse><rsp:CommandId>" + id +
                                        "</rsp:CommandId></rsp:CommandResponse>")};
    }
    if (action == kActionReceive || action == kActionSignal) {
      auto stream = action == kActionReceive ? Child(Child(body, "Receive"), "DesiredStream") : Child(body, "Signal");
      std::string id = stream.attribute("CommandId").as_string();
      auto run = shell->second.find(id);
      if (run == shell->second.end()) return Refuse("no such command " + id);
      if (action == kActionSignal) {
        if (!run->second.Received) return Refuse("signal before the output was received");
        shell->second.erase(run);
        return {200, Envelope(action, "<rsp:SignalResponse/>")};
      }
      if (run->second.TimeoutsLeft > 0) {
        --run->second.TimeoutsLeft;
        // A real server waits the whole operation timeout; a short wait
        // keeps a client that asks again from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return {500, Fault("2150858793", "The WS-Management service cannot complete the operation within the "
                                         "time specified in OperationTimeout.")};
      }
      run->second.Received = true;
      std::string out = "<rsp:ReceiveResponse>";
      auto stream_xml = [&](const char* name, const std::string& data) {
        if (!data.empty()) {
          out += std::string("<rsp:Stream Name=\"") + name + "\" CommandId=\"" + id + "\">" +
                 qv::base::EncodeBase64(data) + "</rsp:Stream>";
        }
        out += std::string("<rsp:Stream Name=\"") + name + "\" CommandId=\"" + id + "\" End=\"true\"></rsp:Stream>";
      };
      stream_xml("stdout", run->second.Stdout);
      stream_xml("stderr", run->second.Stderr);
      out += "<rsp:CommandState CommandId=\"" + id +
             "\" State=\"http://schemas.microsoft.com/wbem/wsman/1/windows/shell/CommandState/Done\">"
             "<rsp:ExitCode>" +
             std::to_string(run->second.Exit) + "</rsp:ExitCode></rsp:CommandState></rsp:ReceiveResponse>";
      return {200, Envelope(action, out)};
    }
    return Refuse("unknown action " + action);
  }

  static std::string CLIXML(const std::string& text) {
    std::string escaped;
    for (char c : text) {
      if (c == '<') escaped += "&lt;";
      else if (c == '>') escaped += "&gt;";
      else if (c == '&') escaped += "&amp;";
      else escaped += c;
    }
    return "#< CLIXML\r\n<Objs Version=\"1.1.0.1\" xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">"
           "<S S=\"Error\">" +
           escaped + "_x000D__x000A_</S></Objs>";
  }

  static Run Failed(const std::string& text) {
    Event("script failed: " + text);
    return Run{.Stderr = CLIXML(text), .Exit = 1};
  }

  // The quoted value that follows marker in script, with doubled quotes undone.
  static std::optional<std::string> Quoted(const std::string& script, const std::string& marker) {
    auto at = script.find(marker);
    if (at == std::string::npos) return std::nullopt;
    std::string out;
    for (std::size_t i = at + marker.size(); i < script.size(); ++i) {
      if (script[i] == '\'') {
        if (i + 1 < script.size() && script[i + 1] == '\'') {
          out += '\'';
          ++i;
          continue;
        }
        return out;
      }
      out += script[i];
    }
    return std::nullopt;
  }

  Run RunScript(const std::string& script) {
    if (qv::base::TrimSpace(script) == "$env:PROCESSOR_ARCHITECTURE") return Run{.Stdout = cfg_.Arch + "\r\n"};
    auto url = Quoted(script, "$u = '");
    auto hash = Quoted(script, "-ne '");
    if (!url || !hash || script.find("$ErrorActionPreference = 'Stop'") != 0 ||
        script.find("DownloadFile($u, $f)") == std::string::npos ||
        script.find("& $f 'setup'") == std::string::npos) {
      return Failed("the fake PowerShell does not know this script");
    }
    auto pin = Quoted(script, "-eq '");
    qv::httpc::Request req;
    req.URL = *url;
    req.MaxResponseBytes = 64u << 20;
    if (pin) {
      std::string want = *pin;
      req.VerifyPeer = [want](const qv::httpc::PeerChain& chain) -> qv::Result<void> {
        return CheckPinnedChain(chain, want);
      };
    }
    auto resp = qv::httpc::Do(qv::base::Context::Background(), req);
    if (!resp) return Failed("download failed: " + resp.error().Message());
    if (resp->Status != 200) return Failed("download failed: status " + std::to_string(resp->Status));
    std::string got = qv::ossl::Hex(qv::ossl::SHA256(resp->Body), qv::ossl::HexCase::Upper);
    if (!qv::base::EqualFoldASCII(got, *hash)) return Failed("checksum mismatch: " + got);
    auto config = qv::agentsetup::Extract(resp->Body);
    if (!config) return Failed("error: " + config.error().Message());
    if (!*config) return Failed("error: setup package without configuration");
    Event("setup ran with a configuration of " + std::to_string((*config)->size()) + " bytes");
    Run run{.Stdout = cfg_.SetupOutput + "\r\n", .Exit = cfg_.SetupExit};
    if (cfg_.SetupExit != 0) run.Stderr = CLIXML("error: setup failed");
    return run;
  }

  // The .NET callback of the install script: a chain of at least two whose
  // root has the pinned SHA-256; an untrusted root is fine, any other fault
  // of the chain is not, and the host name is not looked at.
  static qv::Result<void> CheckPinnedChain(const qv::httpc::PeerChain& chain, const std::string& pin) {
    if (chain.Certificates.size() < 2) return qv::Error("pinned download: chain of fewer than two certificates");
    X509* root = chain.Certificates.back();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(root, EVP_sha256(), md, &n);
    std::string got = qv::ossl::Hex(std::string_view(reinterpret_cast<const char*>(md), n), qv::ossl::HexCase::Upper);
    if (got != pin) return qv::Error("pinned download: root " + got + " is not the pin");
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, root);
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (std::size_t i = 1; i + 1 < chain.Certificates.size(); ++i) sk_X509_push(untrusted, chain.Certificates[i]);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, chain.Certificates.front(), untrusted);
    int ok = X509_verify_cert(ctx);
    std::string why = ok == 1 ? "" : X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    if (ok != 1) return qv::Error("pinned download: " + why);
    return qv::Ok();
  }

 public:
  bool AcquireCredentials() {
    static gss_OID_desc ntlm_oid = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};
    gss_OID_set_desc mechs{1, &ntlm_oid};
    OM_uint32 minor = 0;
    OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_ACCEPT, &cred_,
                                       nullptr, nullptr);
    if (GSS_ERROR(major)) {
      std::cerr << "gss_acquire_cred: " << GSSError(major, minor) << std::endl;
      return false;
    }
    return true;
  }

 private:
  PeerConfig cfg_;
  gss_cred_id_t cred_ = GSS_C_NO_CREDENTIAL;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Conn>> conns_;
  long next_id_ = 0;
  std::string relates_to_;  // the MessageID of the request being answered
};

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that only sigwait below takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  PeerConfig cfg;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--addr") cfg.Addr = v;
    else if (k == "--events") cfg.Events = v;
    else if (k == "--cert") cfg.Cert = v;
    else if (k == "--key") cfg.Key = v;
    else if (k == "--arch") cfg.Arch = v;
    else if (k == "--timeout") cfg.Timeout = v;
    else if (k == "--timeouts") cfg.Timeouts = std::stoi(v);
    else if (k == "--setup-exit") cfg.SetupExit = std::stoi(v);
    else if (k == "--setup-output") cfg.SetupOutput = v;
    else {
      std::cerr << "unknown option " << k << std::endl;
      return 2;
    }
  }
  g_events_path = cfg.Events;
  auto peer = std::make_shared<WinRMPeer>(cfg);
  if (!peer->AcquireCredentials()) return 1;
  quorvane::httpd::ServerOptions opts;
  opts.Addr = cfg.Addr;
  opts.Handler = [peer](quorvane::httpd::Request& r, quorvane::httpd::Response& w) { peer->Handle(r, w); };
  if (!cfg.Cert.empty()) {
    auto cert = quorvane::httpd::Certificate::LoadFiles(cfg.Cert, cfg.Key);
    if (!cert) {
      std::cerr << cert.error().Message() << std::endl;
      return 1;
    }
    std::shared_ptr<const quorvane::httpd::Certificate> c = *cert;
    opts.TLS = quorvane::httpd::TLSOptions{.GetCertificate = [c] { return c; }, .ClientCAPEM = ""};
  }
  auto server = quorvane::httpd::Server::Listen(std::move(opts));
  if (!server) {
    std::cerr << server.error().Message() << std::endl;
    return 1;
  }
  std::cerr << "listening on " << (*server)->Addr() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
