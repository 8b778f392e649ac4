#include "peers/postfix.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <pwd.h>
#include <system_error>

#include "base/file.h"

namespace quorvane::peers {
namespace {

// Postfix waits until main.cf is two seconds old; an older time saves that.
void Backdate(const std::filesystem::path& p) {
  struct utimbuf t {};
  t.actime = t.modtime = std::time(nullptr) - 10;
  ::utime(p.c_str(), &t);
}

}  // namespace

Result<std::unique_ptr<Postfix>> Postfix::Start(const PostfixOptions& options) {
  std::unique_ptr<Postfix> f(new Postfix());
  const auto d = f->Dir();
  for (const char* sub : {"conf", "queue", "data", "mail", "ssl"}) {
    std::error_code ec;
    std::filesystem::create_directories(d / sub, ec);
    if (ec) return Error("postfix: create " + (d / sub).string() + ": " + ec.message());
  }
  const passwd* pw = ::getpwnam("postfix");
  if (pw == nullptr) return Error("postfix: no user postfix");
  if (::chown((d / "data").c_str(), pw->pw_uid, static_cast<gid_t>(-1)) != 0 ||
      ::chown((d / "mail").c_str(), 2000, 2000) != 0) {
    return Error("postfix: chown: " + base::ErrnoText(errno));
  }
  QV_ASSIGN_OR_RETURN(std::string cert, base::ReadFile(options.CertFile));
  QV_ASSIGN_OR_RETURN(std::string key, base::ReadFile(options.KeyFile));
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(f->CertPath(), cert, base::FileMode::Public));
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(f->KeyPath(), key, base::FileMode::OwnerOnly));
  f->smtp_port_ = FreePort();
  const std::string ds = d.string();
  std::string main_cf = "compatibility_level = 3.6\n"
                        "queue_directory = " + ds + "/queue\n"
                        "data_directory = " + ds + "/data\n"
                        "mail_owner = postfix\n"
                        "setgid_group = postdrop\n"
                        "myhostname = mail.example.test\n"
                        "mydomain = example.test\n"
                        "myorigin = $mydomain\n"
                        "mydestination =\n"
                        "inet_interfaces = 127.0.0.1\n"
                        "inet_protocols = ipv4\n"
                        "mynetworks = 127.0.0.0/8\n"
                        "maillog_file = /dev/stdout\n"
                        "syslog_name = postfix-peer\n"
                        "smtpd_banner = $myhostname ESMTP peer\n"
                        "alias_maps =\n"
                        "alias_database =\n"
                        "smtpd_peername_lookup = no\n"
                        "smtp_dns_support_level = disabled\n"
                        "default_transport = error:this peer does not relay\n"
                        "relay_transport = error:this peer does not relay\n"
                        "virtual_mailbox_domains = example.test\n"
                        "virtual_mailbox_base = " + ds + "/mail\n"
                        "virtual_mailbox_maps = static:sink/\n"
                        "virtual_uid_maps = static:2000\n"
                        "virtual_gid_maps = static:2000\n"
                        "smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination\n"
                        "smtpd_tls_cert_file = " + f->CertPath().string() + "\n"
                        "smtpd_tls_key_file = " + f->KeyPath().string() + "\n"
                        "smtpd_tls_security_level = may\n"
                        "smtpd_tls_loglevel = 1\n";
  if (!options.SASLSocket.empty()) {
    main_cf += "smtpd_sasl_auth_enable = yes\n"
               "smtpd_sasl_type = dovecot\n"
               "smtpd_sasl_path = " + options.SASLSocket.string() + "\n"
               "smtpd_tls_auth_only = yes\n"
               "smtpd_recipient_restrictions = permit_sasl_authenticated, reject\n";
  }
  std::string master_cf = "127.0.0.1:" + std::to_string(f->smtp_port_) + " inet n - n - - smtpd\n"
                          "cleanup   unix  n - n - 0 cleanup\n"
                          "qmgr      unix  n - n 300 1 qmgr\n"
                          "tlsmgr    unix  - - n 1000? 1 tlsmgr\n"
                          "rewrite   unix  - - n - - trivial-rewrite\n"
                          "bounce    unix  - - n - 0 bounce\n"
                          "defer     unix  - - n - 0 bounce\n"
                          "trace     unix  - - n - 0 bounce\n"
                          "verify    unix  - - n - 1 verify\n"
                          "flush     unix  n - n 1000? 0 flush\n"
                          "proxymap  unix  - - n - - proxymap\n"
                          "smtp      unix  - - n - - smtp\n"
                          "relay     unix  - - n - - smtp\n"
                          "error     unix  - - n - - error\n"
                          "retry     unix  - - n - - error\n"
                          "discard   unix  - - n - - discard\n"
                          "virtual   unix  - n n - - virtual\n"
                          "anvil     unix  - - n - 1 anvil\n"
                          "scache    unix  - - n - 1 scache\n"
                          "showq     unix  n - n - - showq\n"
                          "postlog   unix-dgram n - n - 1 postlogd\n";
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(f->ConfDir() / "main.cf", main_cf, base::FileMode::Public));
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(f->ConfDir() / "master.cf", master_cf, base::FileMode::Public));
  Backdate(f->ConfDir() / "main.cf");
  Backdate(f->ConfDir() / "master.cf");
  QV_RETURN_IF_ERROR(RunTool({"postfix", "-c", f->ConfDir().string(), "check"}, d));
  QV_RETURN_IF_ERROR(f->Launch({"postfix", "-c", f->ConfDir().string(), "start-fg"}));
  QV_RETURN_IF_ERROR(f->WaitReady(f->smtp_port_, std::chrono::seconds(60)));
  return f;
}

std::string Postfix::ReloadCommand() const { return "postfix -c '" + ConfDir().string() + "' reload"; }

}  // namespace quorvane::peers
