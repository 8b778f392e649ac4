#include "peers/dovecot.h"

#include <sys/stat.h>

#include <system_error>

#include "base/file.h"

namespace quorvane::peers {

Result<std::unique_ptr<Dovecot>> Dovecot::Start(const DovecotOptions& options) {
  std::unique_ptr<Dovecot> v(new Dovecot());
  const auto d = v->Dir();
  for (const char* sub : {"run", "state", "ssl"}) {
    std::error_code ec;
    std::filesystem::create_directories(d / sub, ec);
    if (ec) return Error("dovecot: create " + (d / sub).string() + ": " + ec.message());
    ::chmod((d / sub).c_str(), 0755);
  }
  QV_ASSIGN_OR_RETURN(std::string cert, base::ReadFile(options.CertFile));
  QV_ASSIGN_OR_RETURN(std::string key, base::ReadFile(options.KeyFile));
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(v->CertPath(), cert, base::FileMode::Public));
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(v->KeyPath(), key, base::FileMode::OwnerOnly));
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(d / "users", "alice:{PLAIN}alice-pw\n", base::FileMode::Public));
  v->imaps_port_ = FreePort();
  const std::string ds = d.string();
  std::string conf = "instance_name = peer-dovecot-" + std::to_string(v->imaps_port_) + "\n"
                     "base_dir = " + ds + "/run\n"
                     "state_dir = " + ds + "/state\n"
                     "log_path = " + ds + "/dovecot.log\n"
                     "info_log_path = " + ds + "/dovecot.log\n"
                     "protocols = imap\n"
                     "listen = 127.0.0.1\n"
                     "ssl = required\n"
                     "ssl_cert = <" + v->CertPath().string() + "\n"
                     "ssl_key = <" + v->KeyPath().string() + "\n"
                     "ssl_dh = </usr/share/dovecot/dh.pem\n"
                     "ssl_min_protocol = TLSv1.2\n"
                     "disable_plaintext_auth = yes\n"
                     "default_internal_user = dovecot\n"
                     "default_login_user = dovenull\n"
                     "first_valid_uid = 1000\n"
                     "mail_location = maildir:~/Maildir\n"
                     "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + ds + "/users\n}\n"
                     "userdb {\n  driver = static\n  args = uid=2000 gid=2000 home=" + ds + "/mail/%u\n}\n"
                     "service imap-login {\n"
                     "  inet_listener imap {\n    port = 0\n  }\n"
                     "  inet_listener imaps {\n    port = " + std::to_string(v->imaps_port_) + "\n    ssl = yes\n  }\n"
                     "}\n"
                     // The sign-in service a private postfix asks (PostfixOptions::SASLSocket).
                     "service auth {\n  unix_listener auth-postfix {\n    mode = 0666\n  }\n}\n";
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(v->ConfPath(), conf, base::FileMode::Public));
  QV_RETURN_IF_ERROR(RunTool({"doveconf", "-n", "-c", v->ConfPath().string()}, d));
  QV_RETURN_IF_ERROR(v->Launch({"dovecot", "-F", "-c", v->ConfPath().string()}));
  QV_RETURN_IF_ERROR(v->WaitReady(v->imaps_port_));
  return v;
}

std::string Dovecot::ReloadCommand() const { return "doveadm -c '" + ConfPath().string() + "' reload"; }

}  // namespace quorvane::peers
