#pragma once

// Shared by the .cpp files of crlserver only.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/process.h"
#include "crlserver/firewall.h"

namespace quorvane::crlserver {

// Runs a program with its argument line handed to the system exactly as
// given (no quoting added) and without a console window. Fails only when the
// program cannot be started or ctx ends; a non-zero exit is a result.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual Result<base::CommandResult> Run(const base::Context& ctx, std::string_view program,
                                          std::string_view args) = 0;
};

// Keeps exactly one inbound rule kFirewallRuleName for port through netsh
// while open, and none when closed; err.crl.firewall when the rule cannot be
// added. runner must outlive the function.
Firewall netshFirewall(CommandRunner& runner);

// An in-memory Windows firewall as netsh edits it: the argument lines it
// received and the rules they leave. Thread-safe.
class SimNetsh final : public CommandRunner {
 public:
  // One rule: its parameters as netsh took them (quotes removed).
  using Rule = std::map<std::string, std::string, std::less<>>;

  // The next "add rule" ends with this exit status and output.
  void FailAdd(int exit_code, std::string output);
  // The next command cannot be started.
  void FailStart(Error err);
  // Adds a rule as an administrator would.
  void AddRule(Rule rule);

  // "netsh " and the argument line of every command, in order.
  std::vector<std::string> Lines() const;
  std::vector<Rule> Rules() const;

  Result<base::CommandResult> Run(const base::Context& ctx, std::string_view program, std::string_view args) override;

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> lines_ QV_GUARDED_BY(mu_);
  std::vector<Rule> rules_ QV_GUARDED_BY(mu_);
  std::optional<base::CommandResult> fail_add_ QV_GUARDED_BY(mu_);
  std::optional<Error> fail_start_ QV_GUARDED_BY(mu_);
};

}  // namespace quorvane::crlserver
