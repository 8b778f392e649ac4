// An operator's program that creates and removes the records.

#include "acme/providers/builtin_internal.h"
#include "acme/providers/common.h"
#include "base/process.h"
#include "base/strings.h"

namespace quorvane::acme::providers {
namespace {

// A program that hangs must not hold an order for ever.
constexpr auto kExecTimeout = std::chrono::minutes(5);
constexpr std::string_view kSafePath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

class execProvider final : public DNSProvider {
 public:
  execProvider(std::string program, bool raw, std::map<std::string, std::string> env, PropagationTiming timing)
      : program_(std::move(program)), raw_(raw), env_(std::move(env)), timing_(timing) {}

  Result<void> Present(const base::Context& ctx, const DNSChallenge& ch) override { return Run(ctx, "present", ch); }
  Result<void> CleanUp(const base::Context& ctx, const DNSChallenge& ch) override { return Run(ctx, "cleanup", ch); }
  PropagationTiming Timing() const override { return timing_; }

 private:
  Result<void> Run(const base::Context& ctx, const std::string& action, const DNSChallenge& ch) const {
    // Values travel as separate arguments, never through a shell.
    base::Command cmd;
    if (raw_) {
      cmd.Args = {program_, action, "--", ch.Domain, ch.Token, ch.KeyAuth};
    } else {
      std::string fqdn = Dotless(ch.FQDN) + ".";
      cmd.Args = {program_, action, fqdn, ch.Value};
    }
    // The program sees its own settings and a plain PATH, nothing of this
    // process's environment.
    cmd.Env = env_;
    cmd.Timeout = kExecTimeout;
    auto res = base::RunCommand(ctx, cmd);
    if (!res) return Wrap("exec: run " + program_ + " " + action, std::move(res).error());
    if (res->ExitCode != 0) {
      std::string how = res->Signal != 0 ? "was killed by signal " + std::to_string(res->Signal)
                                         : "exited with status " + std::to_string(res->ExitCode);
      std::string out = BodySnippet(res->Output);
      return Error("exec: " + program_ + " " + action + " " + how + (out.empty() ? "" : ": " + out));
    }
    return Ok();
  }

  std::string program_;
  bool raw_;
  std::map<std::string, std::string> env_;
  PropagationTiming timing_;
};

}  // namespace

DNSProviderFactory ExecFactory(const BuiltinOptions& options) {
  return MakeFactory(
      "exec", options,
      [](const Build& b) -> Result<std::unique_ptr<DNSProvider>> {
        QV_ASSIGN_OR_RETURN(std::string program, b.V.Require("EXEC_PATH"));
        std::string mode = b.V.Or("EXEC_MODE", "");
        if (!mode.empty() && mode != "RAW") return Error("EXEC_MODE: must be RAW or empty, not " + base::Quote(mode));
        QV_ASSIGN_OR_RETURN(auto timing, TimingOf(b.V, "EXEC", 60, 3));
        std::map<std::string, std::string> env{{"PATH", std::string(kSafePath)}};
        for (const char* name : {"EXEC_MODE", "EXEC_POLLING_INTERVAL", "EXEC_PROPAGATION_TIMEOUT",
                                 "EXEC_SEQUENCE_INTERVAL"}) {
          if (auto v = b.V.Get(name)) env[name] = *v;
        }
        return std::unique_ptr<DNSProvider>(
            std::make_unique<execProvider>(std::move(program), mode == "RAW", std::move(env), timing));
      },
      {"EXEC_PATH", "EXEC_MODE", "EXEC_POLLING_INTERVAL", "EXEC_PROPAGATION_TIMEOUT", "EXEC_SEQUENCE_INTERVAL"});
}

}  // namespace quorvane::acme::providers
