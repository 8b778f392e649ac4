#include "deploy/script_deployer.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/strings.h"
#include "deploy/deploy_internal.h"
#include "deploy/shell.h"
#include "i18n/message.h"

namespace quorvane::deploy {
namespace {

constexpr long long kDefaultScriptSeconds = 120;

struct scriptOptions {
  std::string command;
  std::string shell;
  long long timeout_seconds = kDefaultScriptSeconds;
  std::optional<pfxOptions> pfx;
};

quorvane::Result<scriptOptions> ParseScriptOptions(const Options& options) {
  scriptOptions out;
  out.command = textValue(options, "command");
  if (out.command.empty()) return i18n::E("err.deploy.required", "script", "command");
  out.shell = textValue(options, "shell");
  static constexpr std::string_view kShells[] = {"", "ps", "sh", "cmd", "bash", "pwsh", "powershell"};
  if (std::find(std::begin(kShells), std::end(kShells), out.shell) == std::end(kShells)) {
    return i18n::E("err.deploy.shell", out.shell);
  }
  out.timeout_seconds = intValue(options, "timeout_seconds", kDefaultScriptSeconds);
  if (isOn(options, "export_pfx")) {
    out.pfx = pfxOptions{.Password = textValue(options, "pfx_password"), .Encoding = PFXEncoding::Modern};
  }
  return out;
}

}  // namespace

quorvane::Result<void> ScriptDeployer::Validate(const Options& options) const {
  QV_RETURN_IF_ERROR(ParseScriptOptions(options));
  return Ok();
}

quorvane::Result<Result> ScriptDeployer::Deploy(const base::Context& ctx, const Bundle& bundle,
                                                const Options& options) const {
  QV_ASSIGN_OR_RETURN(scriptOptions opts, ParseScriptOptions(options));
  // The limit is taken as it is: zero or less leaves no time at all.
  const auto limit = std::chrono::seconds(std::clamp<long long>(opts.timeout_seconds, -1, 10LL * 365 * 24 * 3600));
  auto [limited, cancel] = base::WithTimeout(ctx, std::max<std::chrono::nanoseconds>(limit, std::chrono::nanoseconds(0)));
  auto temp = privateTempDir("quorvane-script-*");
  if (!temp) {
    cancel();
    return i18n::Wrap(temp.error(), "err.deploy.create_temp_dir");
  }
  // runShell returns only after the command's process group is gone, so
  // nothing writes into the folder while it is removed.
  removeOnExit cleanup(*temp);
  auto paths = writeBundle(*temp, opts.pfx, bundle.CertificatePEM, bundle.PrivateKeyPEM.View(), bundle.IssuerPEM);
  if (!paths) {
    cancel();
    return paths.error();
  }
  const std::vector<std::string> env = {
      "QUORVANE_DOMAIN=" + bundle.Domain,
      "QUORVANE_CERT_PATH=" + paths->CertPath,
      "QUORVANE_KEY_PATH=" + paths->KeyPath,
      "QUORVANE_CHAIN_PATH=" + paths->ChainPath,
      "QUORVANE_FULLCHAIN_PATH=" + paths->FullchainPath,
      "QUORVANE_PFX_PATH=" + paths->PFXPath,
      "QUORVANE_PFX_PASSWORD=" + paths->PFXPassword,
  };
  ShellResult run;
  if (auto over = limited.Check(); !over) {
    run.Failure = over.error();  // no time left: the command never starts
  } else {
    run = runShell(limited, opts.shell, opts.command, env);
  }
  cancel();
  if (run.Failure) return i18n::Wrap(*run.Failure, "err.deploy.script_failed", run.Output);
  return Result{.Message = "script for " + bundle.Domain + " completed"};
}

}  // namespace quorvane::deploy
