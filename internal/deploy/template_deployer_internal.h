#pragma once

// Included by deploy/*.cpp and the package's tests only.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "deploy/deployer.h"
#include "texttmpl/texttmpl.h"

namespace quorvane::deploy {

struct httpStep {
  std::string method;  // empty: "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in the template's order
  std::string body;
  bool insecure_skip_verify = false;
  std::vector<long> success_codes;  // empty: 200 to 299
};

struct commandStep {
  std::string shell;
  std::string run;
};

struct stepSpec {
  std::string name;
  std::optional<httpStep> http;
  std::optional<commandStep> command;
};

// The steps of option "template" (YAML or JSON; unknown keys ignored), or
// "err.deploy.required" / "err.deploy.template_parse".
quorvane::Result<std::vector<stepSpec>> spec(const Options& options);

// The placeholders every rendering sees.
texttmpl::Data templateData(const Options& options, const Bundle& bundle);

// text rendered over data; a key the data does not hold is an error.
quorvane::Result<std::string> render(std::string_view text, const texttmpl::Data& data);

// Sends one HTTP step straight to its server (never through a proxy) and
// judges its status; the error of a refused status reads "HTTP 500: body".
quorvane::Result<void> runHTTPStep(const base::Context& ctx, const httpStep& step, const texttmpl::Data& data,
                                   std::chrono::nanoseconds limit);

// Type "template": an operator's own target, a list of HTTP and command
// steps with placeholders. The limits are the registry's (120 s for a
// command, 60 s for an HTTP step); tests set short ones.
class templateDeployer final : public Deployer {
 public:
  explicit templateDeployer(std::string name, std::chrono::nanoseconds command_limit = std::chrono::seconds(120),
                            std::chrono::nanoseconds http_limit = std::chrono::seconds(60))
      : name_(std::move(name)), command_limit_(command_limit), http_limit_(http_limit) {}

  deploy::Capabilities Capabilities() const override { return {}; }
  quorvane::Result<Result> Deploy(const base::Context& ctx, const Bundle& bundle,
                                  const Options& options) const override;
  std::string Type() const override { return name_; }
  quorvane::Result<void> Validate(const Options& options) const override;

 private:
  std::string name_;
  std::chrono::nanoseconds command_limit_;
  std::chrono::nanoseconds http_limit_;
};

}  // namespace quorvane::deploy
