#include "remoteinstall/linux_internal.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <memory>
#include <utility>

#include "base/hostport.h"
#include "base/strings.h"
#include "remoteinstall/hostkey_internal.h"

namespace quorvane::remoteinstall {
namespace {

using std::chrono::seconds;

constexpr seconds kInstallLimit{600};
constexpr seconds kUnameLimit{30};
constexpr seconds kMktempLimit{30};
constexpr seconds kUploadLimit{300};
constexpr seconds kSetupLimit{300};
constexpr seconds kRemoveLimit{15};

// A target's output quoted in an error line; a flood of it (a broken or
// hostile shell) must not become a megabyte-long log line.
constexpr std::size_t kShownOutput = 256;

std::string Shown(std::string_view out) {
  out = base::TrimSpace(out);
  if (out.size() <= kShownOutput) return std::string(out);
  return base::ToValidUTF8(out.substr(0, kShownOutput)) + "...";
}

// "step: cause: output", keeping the cause in the chain.
Error StepError(std::string_view step, const Error& cause, std::string_view out) {
  return Error::WithCause(fmt::format("{}: {}: {}", step, cause.Message(), Shown(out)), cause);
}

// Removes the job's folder on every way out, on the same client, under a
// context of its own so a cancelled installation still cleans up.
class folderRemoval {
 public:
  folderRemoval(sshrun::Client& client, std::string folder) : client_(client), folder_(std::move(folder)) {}
  folderRemoval(const folderRemoval&) = delete;
  folderRemoval& operator=(const folderRemoval&) = delete;
  ~folderRemoval() {
    (void)sshrun::Run(base::Context::Background(), client_, "rm -rf -- " + folder_, std::nullopt, kRemoveLimit);
  }

 private:
  sshrun::Client& client_;
  std::string folder_;
};

}  // namespace

bool safeSetupFolder(std::string_view folder) {
  static const re2::RE2 kFolder(R"(^(/[A-Za-z0-9._-]+)+/quorvane-agent-setup\.[A-Za-z0-9]{6,}$)");
  return re2::RE2::FullMatch(folder, kFolder) && folder.find("..") == std::string_view::npos;
}

Result<std::vector<sshrun::AuthMethod>> sshAuth(const Spec& spec) {
  std::vector<sshrun::AuthMethod> methods;
  if (!spec.PrivateKey.Empty()) {
    auto key = sshrun::PrivateKey::Parse(spec.PrivateKey, nullptr);
    if (!key) return Error::Wrap("private key", std::move(key).error());
    methods.emplace_back(sshrun::PublicKeyAuth{std::move(*key)});
  }
  if (!spec.Password.Empty()) methods.emplace_back(sshrun::PasswordAuth{spec.Password.Clone()});
  if (methods.empty()) return Error("a password or a private key is needed");
  return methods;
}

Result<void> installLinux(const base::Context& ctx, Job& job, const Spec& spec) {
  if (!spec.Package) return Error("no setup package");
  QV_ASSIGN_OR_RETURN(auto methods, sshAuth(spec));
  const std::string address = base::JoinHostPort(spec.Host, std::to_string(EffectivePort(spec)));
  QV_ASSIGN_OR_RETURN(hostPin pin, resolveHostKey(ctx, job, address, spec));

  auto [ictx, cancel] = base::WithTimeout(ctx, kInstallLimit);
  // The check runs on the client's own thread while Handshake waits for it.
  auto mismatch = std::make_shared<std::optional<Error>>();
  sshrun::ClientConfig config{
      .User = spec.User,
      .Auth = std::move(methods),
      .HostKeyCheck = [&pin, &job, &spec, mismatch](std::string_view, const sshrun::PublicKey& key) -> Result<void> {
        HostKey got = hostKeyOf(key);
        if (!pin.matches(key)) {
          *mismatch = pin.mismatch(got);
          return **mismatch;
        }
        job.Log("msg.install.host_key_match", got.Type, got.Fingerprint);
        if (spec.RememberHostKey) spec.RememberHostKey(lineOf(key));
        return Ok();
      },
      .HostKeyAlgorithms = pin.algorithms()};

  job.Log("msg.install.connecting", address, spec.User);
  QV_ASSIGN_OR_RETURN(sshrun::Conn conn, sshrun::Dial(ictx, address, kDialLimit));
  auto client = sshrun::Handshake(ictx, std::move(conn), address, std::move(config), kHandshakeLimit);
  if (!client) {
    if (*mismatch) return **mismatch;
    return Error::Wrap("ssh", std::move(client).error());
  }

  auto uname = sshrun::Run(ictx, *client, "uname -m", std::nullopt, kUnameLimit);
  if (uname.Err) return StepError("uname -m", *uname.Err, uname.Out);
  auto arch = archFromUname(uname.Out);
  if (!arch) return Error("unsupported processor " + base::Quote(Shown(uname.Out)));
  const std::string platform = "linux-" + *arch;
  job.Log("msg.install.target", std::string(base::TrimSpace(uname.Out)), platform);

  QV_ASSIGN_OR_RETURN(Package pkg, spec.Package(platform));

  auto made = sshrun::Run(ictx, *client, R"(umask 077 && mktemp -d "${TMPDIR:-/tmp}/quorvane-agent-setup.XXXXXXXXXX")",
                          std::nullopt, kMktempLimit);
  if (made.Err) return StepError("mktemp", *made.Err, made.Out);
  const std::string folder(base::TrimSpace(made.Out));
  // Checked, so the folder goes into the command lines below unquoted.
  if (!safeSetupFolder(folder)) return Error("mktemp: unexpected folder " + base::Quote(Shown(folder)));
  folderRemoval removal(*client, folder);

  const std::string path = folder + "/quorvane-agent-setup";
  job.Log("msg.install.uploading", static_cast<std::int64_t>(pkg.Data.size() / 1024), path);
  auto upload = sshrun::Run(ictx, *client, "umask 077 && cat > " + path + " && chmod 700 " + path,
                            std::string_view(pkg.Data), kUploadLimit);
  if (upload.Err) return StepError("upload", *upload.Err, upload.Out);

  std::string command = path + " setup";
  if (spec.User != "root") command = "sudo -n " + command;
  job.Log("msg.install.running", command);
  auto setup = sshrun::Run(ictx, *client, command, std::nullopt, kSetupLimit);
  job.logOutput(setup.Out);
  if (!setup.Err) return Ok();
  if (setup.Out.find("sudo: ") != std::string::npos) {
    return Error::WithCause(fmt::format("setup: {} (sudo without a password is needed for {}, or connect as root)",
                                        setup.Err->Message(), spec.User),
                            *setup.Err);
  }
  return Error::Wrap("setup", *setup.Err);
}

}  // namespace quorvane::remoteinstall
