#include "peers/sshd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "base/file.h"
#include "base/strings.h"

namespace quorvane::peers {
namespace {

std::string FirstLineWith(const std::string& text, const std::string& needle) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) return line;
  }
  return "";
}

}  // namespace

Result<std::unique_ptr<Sshd>> Sshd::Start(const SshdOptions& options) {
  if (!std::filesystem::exists("/usr/sbin/sshd")) return Error("sshd: openssh-server is not installed");
  std::unique_ptr<Sshd> s(new Sshd());
  const auto d = s->Dir();
  const std::string ds = d.string();
  // Compiled into sshd as its privilege separation folder; nothing else creates it
  // on a machine where the system's sshd never ran.
  ::mkdir("/run/sshd", 0755);
  for (const char* type : {"ed25519", "rsa"}) {
    QV_RETURN_IF_ERROR(RunTool({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "peer-host", "-f",
                                ds + "/ssh_host_" + type + "_key"}, d));
  }
  QV_RETURN_IF_ERROR(RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "peer-client", "-f",
                              ds + "/client_key"}, d));
  QV_ASSIGN_OR_RETURN(std::string client_pub, base::ReadFile(d / "client_key.pub"));
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(d / "authorized_keys", client_pub, base::FileMode::Public));

  std::filesystem::create_directories(d / "session-home");
  ::chmod((d / "session-home").c_str(), 0755);
  std::filesystem::create_directories(d / "bin");
  ::chmod((d / "bin").c_str(), 0755);
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(d / "bin" / "sudo",
                                           "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + s->SudoLog().string() +
                                               "'\nexec \"$@\"\n",
                                           base::FileMode::Public));
  ::chmod((d / "bin" / "sudo").c_str(), 0755);
  // Every login user records its calls there.
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(s->SudoLog(), "", base::FileMode::Public));
  ::chmod(s->SudoLog().c_str(), 0666);

  s->port_ = FreePort();
  std::string conf = "Port " + std::to_string(s->port_) + "\n" +
                     "ListenAddress 127.0.0.1\n" + (options.IPv6 ? "ListenAddress ::1\n" : "") +
                     "HostKey " + ds + "/ssh_host_ed25519_key\n"
                     "HostKey " + ds + "/ssh_host_rsa_key\n"
                     "PidFile " + ds + "/sshd.pid\n"
                     "AuthorizedKeysFile " + ds + "/authorized_keys\n"
                     // The key file lives below /tmp (mode 1777), which StrictModes refuses.
                     "StrictModes no\n"
                     "PermitRootLogin prohibit-password\n"
                     "PubkeyAuthentication yes\n"
                     "PasswordAuthentication " + (options.PasswordLogin ? "yes" : "no") + "\n"
                     "KbdInteractiveAuthentication no\n"
                     "UsePAM no\n"
                     "LogLevel VERBOSE\n"
                     "MaxStartups 200\n"
                     "MaxSessions 100\n"
                     // An empty HOME, so no login's shell start-up files of this machine run.
                     "SetEnv PATH=" + ds + "/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=" + ds +
                         "/session-home\n"
                     "Subsystem sftp /usr/lib/openssh/sftp-server\n";
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(d / "sshd_config", conf, base::FileMode::Public));
  QV_RETURN_IF_ERROR(RunTool({"/usr/sbin/sshd", "-t", "-f", ds + "/sshd_config"}, d));

  const std::string sshd = "/usr/sbin/sshd -D -e -f " + ds + "/sshd_config";
  if (options.PasswordLogin) {
    std::filesystem::create_directories(d / "etc");
    std::filesystem::create_directories(s->TesterHome());
    ::chmod((d / "home").c_str(), 0755);
    for (const char* f : {"passwd", "group", "shadow"}) {
      QV_ASSIGN_OR_RETURN(std::string content, base::ReadFile(std::filesystem::path("/etc") / f));
      std::string add;
      if (std::string(f) == "passwd") add = std::string(kTester) + ":x:2000:2000:Test user:" + s->TesterHome().string() + ":/bin/bash\n";
      if (std::string(f) == "group") add = std::string(kTester) + ":x:2000:\n";
      if (std::string(f) == "shadow") {
        QV_ASSIGN_OR_RETURN(std::string hash, RunTool({"openssl", "passwd", "-6", kTesterPassword}, d));
        add = std::string(kTester) + ":" + std::string(base::TrimSpace(hash)) + ":20000:0:99999:7:::\n";
      }
      if (!content.empty() && content.back() != '\n') content += "\n";
      QV_RETURN_IF_ERROR(base::WriteFileAtomic(d / "etc" / f, content + add,
                                               std::string(f) == "shadow" ? base::FileMode::OwnerOnly
                                                                          : base::FileMode::Public));
    }
    if (::chown(s->TesterHome().c_str(), 2000, 2000) != 0) return Error("sshd: chown tester's home");
    QV_RETURN_IF_ERROR(s->Launch({"unshare", "-m", "--propagation", "private", "sh", "-c",
                                  "mount --bind " + ds + "/etc/passwd /etc/passwd && mount --bind " + ds +
                                      "/etc/group /etc/group && mount --bind " + ds +
                                      "/etc/shadow /etc/shadow && exec " + sshd}));
  } else {
    QV_RETURN_IF_ERROR(s->Launch({"/usr/sbin/sshd", "-D", "-e", "-f", ds + "/sshd_config"}));
  }
  QV_RETURN_IF_ERROR(s->WaitReady(s->port_));
  QV_ASSIGN_OR_RETURN(s->known_hosts_,
                      RunTool({"sh", "-c", "ssh-keyscan -p " + std::to_string(s->port_) +
                                               " -t ed25519,rsa 127.0.0.1 2>/dev/null"}, d));
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(s->KnownHostsPath(), s->known_hosts_, base::FileMode::Public));
  return s;
}

std::string Sshd::ClientKeyPEM() const {
  auto pem = base::ReadFile(ClientKeyPath());
  return pem ? *pem : "";
}

std::string Sshd::KnownHostsLine(const std::string& type) const {
  return FirstLineWith(known_hosts_, type == "rsa" ? " ssh-rsa " : " ssh-" + type + " ");
}

std::string Sshd::HostKeyPub(const std::string& type) const {
  auto pub = base::ReadFile(Dir() / ("ssh_host_" + type + "_key.pub"));
  return pub ? std::string(base::TrimSpace(*pub)) : "";
}

std::string Sshd::SudoCalls() const {
  auto log = base::ReadFile(SudoLog());
  return log ? *log : "";
}

}  // namespace quorvane::peers
