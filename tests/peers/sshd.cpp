#include "peers/sshd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <thread>
#include <utility>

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
  QV_RETURN_IF_ERROR(s->makeHostKeys());
  QV_RETURN_IF_ERROR(RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "peer-client", "-f",
                              ds + "/client_key"}, d));
  QV_ASSIGN_OR_RETURN(std::string client_pub, base::ReadFile(d / "client_key.pub"));
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(d / "authorized_keys", client_pub, base::FileMode::Public));

  std::filesystem::create_directories(d / "session-home");
  ::chmod((d / "session-home").c_str(), 0755);
  std::filesystem::create_directories(d / "bin");
  ::chmod((d / "bin").c_str(), 0755);
  std::map<std::string, std::string> fake_bin = options.FakeBin;
  if (!options.Sudoers) {
    fake_bin.emplace("sudo", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + s->SudoLog().string() + "'\nexec \"$@\"\n");
  }
  for (const auto& [name, script] : fake_bin) {
    QV_RETURN_IF_ERROR(base::WriteFileAtomic(d / "bin" / name, script, base::FileMode::Public));
    ::chmod((d / "bin" / name).c_str(), 0755);
  }
  std::filesystem::create_directories(s->TmpDir());
  ::chmod(s->TmpDir().c_str(), 01777);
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
                     "PasswordAuthentication " + (options.PasswordLogin || options.Sudoers ? "yes" : "no") + "\n"
                     "KbdInteractiveAuthentication no\n"
                     "UsePAM no\n"
                     "LogLevel " + options.LogLevel + "\n"
                     "MaxStartups 200\n"
                     "MaxSessions 100\n"
                     // An empty HOME, so no login's shell start-up files of this machine run.
                     "SetEnv PATH=" + ds + "/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=" + ds +
                         "/session-home TMPDIR=" + s->TmpDir().string() + "\n"
                     "Subsystem sftp /usr/lib/openssh/sftp-server\n";
  QV_RETURN_IF_ERROR(base::WriteFileAtomic(d / "sshd_config", conf, base::FileMode::Public));
  QV_RETURN_IF_ERROR(RunTool({"/usr/sbin/sshd", "-t", "-f", ds + "/sshd_config"}, d));

  const std::string sshd = "/usr/sbin/sshd -D -e -f " + ds + "/sshd_config";
  if (options.PasswordLogin || options.Sudoers) {
    std::filesystem::create_directories(d / "etc");
    std::filesystem::create_directories(s->TesterHome());
    ::chmod((d / "home").c_str(), 0755);
    for (const char* f : {"passwd", "group", "shadow"}) {
      QV_ASSIGN_OR_RETURN(std::string content, base::ReadFile(std::filesystem::path("/etc") / f));
      std::string add;
      if (std::string(f) == "passwd") {
        add = std::string(kTester) + ":x:2000:2000:Test user:" + s->TesterHome().string() + ":/bin/bash\n" +
              kAsker + ":x:2001:2001:Asking user:" + s->TesterHome().string() + ":/bin/bash\n";
      }
      if (std::string(f) == "group") add = std::string(kTester) + ":x:2000:\n" + kAsker + ":x:2001:\n";
      if (std::string(f) == "shadow") {
        QV_ASSIGN_OR_RETURN(std::string hash, RunTool({"openssl", "passwd", "-6", kTesterPassword}, d));
        QV_ASSIGN_OR_RETURN(std::string asker_hash, RunTool({"openssl", "passwd", "-6", kAskerPassword}, d));
        add = std::string(kTester) + ":" + std::string(base::TrimSpace(hash)) + ":20000:0:99999:7:::\n" + kAsker +
              ":" + std::string(base::TrimSpace(asker_hash)) + ":20000:0:99999:7:::\n";
      }
      if (!content.empty() && content.back() != '\n') content += "\n";
      QV_RETURN_IF_ERROR(base::WriteFileAtomic(d / "etc" / f, content + add,
                                               std::string(f) == "shadow" ? base::FileMode::OwnerOnly
                                                                          : base::FileMode::Public));
    }
    if (::chown(s->TesterHome().c_str(), 2000, 2000) != 0) return Error("sshd: chown tester's home");
    std::string mounts = "mount --bind " + ds + "/etc/passwd /etc/passwd && mount --bind " + ds +
                         "/etc/group /etc/group && mount --bind " + ds + "/etc/shadow /etc/shadow && ";
    if (options.Sudoers) {
      if (!std::filesystem::exists("/usr/bin/sudo")) return Error("sshd: sudo is not installed");
      QV_RETURN_IF_ERROR(base::WriteFileAtomic(d / "etc" / "sudoers", *options.Sudoers, base::FileMode::OwnerOnly));
      // sudo refuses a sudoers file that others can read or write.
      ::chmod((d / "etc" / "sudoers").c_str(), 0440);
      mounts += "mount --bind " + ds + "/etc/sudoers /etc/sudoers && ";
    }
    QV_RETURN_IF_ERROR(
        s->Launch({"unshare", "-m", "--propagation", "private", "sh", "-c", mounts + "exec " + sshd}));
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

Result<void> Sshd::makeHostKeys() {
  const std::string ds = Dir().string();
  for (const char* type : {"ed25519", "rsa"}) {
    std::filesystem::remove(Dir() / ("ssh_host_" + std::string(type) + "_key"));
    std::filesystem::remove(Dir() / ("ssh_host_" + std::string(type) + "_key.pub"));
    QV_RETURN_IF_ERROR(RunTool({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "peer-host", "-f",
                                ds + "/ssh_host_" + type + "_key"}, Dir()));
  }
  return Ok();
}

Result<void> Sshd::ReplaceHostKeys() {
  QV_RETURN_IF_ERROR(makeHostKeys());
  auto listening = [this] {
    std::string log = Log();
    int n = 0;
    for (std::size_t at = log.find("Server listening on 127.0.0.1"); at != std::string::npos;
         at = log.find("Server listening on 127.0.0.1", at + 1)) {
      n++;
    }
    return n;
  };
  const int before = listening();
  QV_ASSIGN_OR_RETURN(std::string pid, base::ReadFile(Dir() / "sshd.pid"));
  QV_RETURN_IF_ERROR(RunTool({"kill", "-HUP", std::string(base::TrimSpace(pid))}, Dir()));
  // Polled like WaitReady: sshd says nothing else when it listens again.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (listening() <= before) {
    if (std::chrono::steady_clock::now() > limit) return Error("sshd: not listening again 15 s after SIGHUP");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  known_hosts_.clear();
  return Ok();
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

void SuiteSshd::Start(const SshdOptions& options) {
  auto sshd = Sshd::Start(options);
  if (!sshd) {
    error_ = sshd.error().Message();
    return;
  }
  sshd_ = std::move(*sshd);
}

void SuiteSshd::Stop() { sshd_.reset(); }

}  // namespace quorvane::peers
