#include "peers/smtp_sink.h"

#include <nlohmann/json.hpp>

#include "base/file.h"

namespace quorvane::peers {
namespace {

constexpr std::string_view kSinkScript = R"py(import json, logging, os, signal, ssl, sys, threading
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

class _Quiet(logging.Filter):  # aiosmtpd 1.4 warns about its own use of login_data
    def filter(self, r): return "login_data is deprecated" not in r.getMessage()
logging.getLogger("mail.log").addFilter(_Quiet())
d = sys.argv[1]
cfg = json.load(open(os.path.join(d, "sink.json")))
user, pw = cfg["user"].encode(), cfg["password"].encode()
lock = threading.Lock()
count = [0]

class Sink:
    async def handle_DATA(self, server, session, envelope):
        login = session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else ""
        # session.ssl is set by STARTTLS only; TLS from the first byte shows on the transport.
        tls = session.ssl is not None or server.transport.get_extra_info("ssl_object") is not None
        rec = {"mail_from": envelope.mail_from, "rcpt_to": envelope.rcpt_tos, "auth": login,
               "tls": tls, "content": envelope.original_content.hex()}
        with lock:
            count[0] += 1
            path = os.path.join(d, "mail", "%d.json" % count[0])
            with open(path + ".tmp", "w") as f:
                json.dump(rec, f)
            os.replace(path + ".tmp", path)
        print("message %s from=%s to=%s auth=%s tls=%s" % (path, envelope.mail_from, envelope.rcpt_tos,
              login, tls), flush=True)
        return "250 OK"

def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login == user and auth_data.password == pw
    print("auth mechanism=%s ok=%s" % (mechanism, ok), flush=True)
    # auth_data must be handed back, else session.auth_data stays None
    return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

ctx = None
if cfg["tls"] != "none":
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(os.path.join(d, "ssl/server.crt"), os.path.join(d, "ssl/server.key"))
kw = {}
if cfg["auth"]:
    kw = dict(authenticator=authenticator, auth_required=True, auth_require_tls=cfg["auth_require_tls"],
              auth_exclude_mechanism=cfg["exclude"])
if cfg["tls"] == "starttls":
    kw.update(tls_context=ctx, require_starttls=True)
elif cfg["tls"] == "implicit":
    kw.update(ssl_context=ctx)
ctrls = []
# 127.0.0.1 goes last: the launcher waits for it, and then every address listens.
for h in sorted(cfg["hosts"], key=lambda h: h == "127.0.0.1"):
    c = Controller(Sink(), hostname=h, port=cfg["port"], server_hostname="localhost", **kw)
    c.start()
    ctrls.append(c)
print("listening on port %d" % cfg["port"], flush=True)
signal.sigwait({signal.SIGTERM, signal.SIGINT})
for c in ctrls:
    c.stop()
)py";

std::string TLSName(SinkTLS t) {
  switch (t) {
    case SinkTLS::None: return "none";
    case SinkTLS::StartTLS: return "starttls";
    case SinkTLS::Implicit: return "implicit";
  }
  return "none";
}

}  // namespace

Result<std::unique_ptr<SMTPSink>> SMTPSink::Start(const SMTPSinkOptions& options) {
  std::unique_ptr<SMTPSink> s(new SMTPSink());
  const auto d = s->Dir();
  std::error_code ec;
  std::filesystem::create_directories(d / "mail", ec);
  std::filesystem::create_directories(d / "ssl", ec);
  if (ec) return Error("smtp sink: create folders: " + ec.message());
  if (options.TLS != SinkTLS::None) {
    QV_ASSIGN_OR_RETURN(std::string cert, base::ReadFile(options.CertFile));
    QV_ASSIGN_OR_RETURN(std::string key, base::ReadFile(options.KeyFile));
    QV_RETURN_IF_ERROR(base::WriteFileAtomic(d / "ssl" / "server.crt", cert, base::FileMode::Public));
    QV_RETURN_IF_ERROR(base::WriteFileAtomic(d / "ssl" / "server.key", key, base::FileMode::OwnerOnly));
  }
  s->port_ = FreePort();
  nlohmann::json cfg = {{"tls", TLSName(options.TLS)},      {"auth", options.Auth},
                        {"user", options.User},             {"password", options.Password},
                        {"auth_require_tls", options.AuthRequireTLS},
                        {"exclude", options.ExcludeMechanisms}, {"hosts", options.Hosts},
                        {"port", s->port_}};
  QV_RETURN_IF_ERROR(s->WriteFile("sink.json", cfg.dump()));
  QV_ASSIGN_OR_RETURN(auto script, s->WriteFile("smtp_sink.py", kSinkScript));
  QV_RETURN_IF_ERROR(s->Launch({"/usr/bin/python3", "-u", script.string(), d.string()}));
  QV_RETURN_IF_ERROR(s->WaitReady(s->port_));
  return s;
}

Result<std::vector<SinkMessage>> SMTPSink::Messages() const {
  std::vector<SinkMessage> out;
  for (int n = 1;; ++n) {
    auto path = Dir() / "mail" / (std::to_string(n) + ".json");
    if (!std::filesystem::exists(path)) break;
    QV_ASSIGN_OR_RETURN(std::string text, base::ReadFile(path));
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) return Error("smtp sink: unreadable " + path.string());
    SinkMessage m;
    m.MailFrom = doc.value("mail_from", "");
    m.RcptTo = doc.value("rcpt_to", std::vector<std::string>{});
    m.Auth = doc.value("auth", "");
    m.TLS = doc.value("tls", false);
    // Stored as hexadecimal so every byte survives JSON.
    const std::string hex = doc.value("content", "");
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      m.Content.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace quorvane::peers
