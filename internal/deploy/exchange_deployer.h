#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/deployer.h"
#include "deploy/shell.h"

namespace quorvane::logging {
class Logger;
}

namespace quorvane::deploy {

class winSystem;
struct exchangeConnector;

// Type "exchange": imports the certificate into Exchange on this server and
// enables it for IIS, IMAP and POP (and, when asked, the receive connectors
// that take mail from the Internet), keeping the back end's, the internal
// transport's and OAuth's certificates. Checks port 443 and enables the
// previous IIS certificate again when the new one is not served; IMAP and
// POP are checked and reported. Windows only, through PowerShell.
class ExchangeDeployer final : public Deployer {
 public:
  // How a script runs: runShell's shape.
  using RunPS = std::function<ShellResult(const base::Context& ctx, std::string_view shell, std::string_view script,
                                          const std::vector<std::string>& env)>;
  // Reads the thumbprint 127.0.0.1:port presents.
  using Presented = std::function<quorvane::Result<std::string>(const base::Context& ctx, std::string_view port)>;
  // Reads the thumbprint port 25 presents after STARTTLS.
  using SMTPPresented = std::function<quorvane::Result<std::string>(const base::Context& ctx)>;

  // Unset functions use PowerShell, the served-certificate probe and the
  // STARTTLS probe; log unset writes to standard error.
  ExchangeDeployer(std::shared_ptr<const winSystem> sys, RunPS run_ps, Presented presented,
                   SMTPPresented smtp_presented, std::shared_ptr<const logging::Logger> log = nullptr);

  deploy::Capabilities Capabilities() const override { return {.Platforms = {"windows"}}; }
  quorvane::Result<Result> Deploy(const base::Context& ctx, const Bundle& bundle,
                                  const Options& options) const override;
  std::string Type() const override { return "exchange"; }
  quorvane::Result<void> Validate(const Options& options) const override;

 private:
  ShellResult run(const base::Context& ctx, const std::string& script, const std::vector<std::string>& env) const;
  quorvane::Result<std::string> present(const base::Context& ctx, std::string_view port) const;
  quorvane::Result<std::string> presentSMTP(const base::Context& ctx) const;
  std::string binding(std::string_view key) const;
  Error reenableIIS(const base::Context& ctx, Error err, bool iis, std::string_view previous,
                    std::string_view thumbprint) const;
  quorvane::Result<std::vector<std::string>> smtpExternal(const base::Context& ctx, std::string_view thumbprint) const;
  Error rollBackConnectors(const base::Context& ctx, Error err, const std::vector<exchangeConnector>& connectors) const;

  std::shared_ptr<const winSystem> sys_;
  RunPS run_;
  Presented presented_;
  SMTPPresented smtp_presented_;
  std::shared_ptr<const logging::Logger> log_;
};

// The registry's Exchange target: the build's system layer, PowerShell and
// the probes.
std::unique_ptr<ExchangeDeployer> NewExchangeDeployer();

}  // namespace quorvane::deploy
