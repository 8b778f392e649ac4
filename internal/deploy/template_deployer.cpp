#include "deploy/template_deployer_internal.h"

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <algorithm>

#include "base/base64.h"
#include "base/strings.h"
#include "deploy/deploy_internal.h"
#include "deploy/material.h"
#include "deploy/shell.h"
#include "httpc/client.h"
#include "i18n/message.h"

namespace quorvane::deploy {
namespace {

constexpr std::string_view kTemplateType = "template";
// Far above any real template; keeps the YAML parser's work bounded.
constexpr std::size_t kMaxTemplateSpecBytes = 1u << 20;
constexpr std::size_t kMaxHTTPStepBody = 1u << 20;
constexpr int kMaxHTTPStepRedirects = 10;

std::string ScalarText(const YAML::Node& node) {
  return node && node.IsScalar() ? node.Scalar() : std::string();
}

// The step records; what is not a text, a switch or a list where one is
// expected fails the whole template.
stepSpec ReadStep(const YAML::Node& node) {
  stepSpec step;
  if (!node.IsMap()) throw YAML::Exception(node.Mark(), "a step must be a mapping");
  step.name = ScalarText(node["name"]);
  if (const YAML::Node http = node["http"]; http && !http.IsNull()) {
    if (!http.IsMap()) throw YAML::Exception(http.Mark(), "http must be a mapping");
    httpStep h;
    h.method = ScalarText(http["method"]);
    h.url = ScalarText(http["url"]);
    h.body = ScalarText(http["body"]);
    if (const YAML::Node headers = http["headers"]; headers && !headers.IsNull()) {
      if (!headers.IsMap()) throw YAML::Exception(headers.Mark(), "headers must be a mapping");
      for (const auto& kv : headers) h.headers.emplace_back(kv.first.as<std::string>(), kv.second.as<std::string>());
    }
    if (const YAML::Node skip = http["insecure_skip_verify"]; skip && !skip.IsNull()) {
      h.insecure_skip_verify = skip.as<bool>();
    }
    if (const YAML::Node codes = http["success_codes"]; codes && !codes.IsNull()) {
      if (!codes.IsSequence()) throw YAML::Exception(codes.Mark(), "success_codes must be a list");
      for (const auto& c : codes) h.success_codes.push_back(c.as<long>());
    }
    step.http = std::move(h);
  }
  if (const YAML::Node command = node["command"]; command && !command.IsNull()) {
    if (!command.IsMap()) throw YAML::Exception(command.Mark(), "command must be a mapping");
    step.command = commandStep{.shell = ScalarText(command["shell"]), .run = ScalarText(command["run"])};
  }
  return step;
}

quorvane::Result<std::vector<stepSpec>> ParseSteps(const std::string& text) {
  if (text.size() > kMaxTemplateSpecBytes) {
    return Error("template of " + std::to_string(text.size()) + " bytes is larger than " +
                 std::to_string(kMaxTemplateSpecBytes));
  }
  try {
    const YAML::Node root = YAML::Load(text);
    std::vector<stepSpec> out;
    if (root.IsNull()) return out;
    if (!root.IsMap()) return Error("the template must be a mapping with \"steps\"");
    const YAML::Node steps = root["steps"];
    if (!steps || steps.IsNull()) return out;
    if (!steps.IsSequence()) return Error("steps must be a list");
    for (const auto& s : steps) out.push_back(ReadStep(s));
    return out;
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
}

// An HTTP token: what a request line can carry as its method.
bool IsMethodToken(std::string_view method) {
  if (method.empty()) return false;
  return std::all_of(method.begin(), method.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

std::string StepLabel(const stepSpec& step, std::size_t number) {
  if (!step.name.empty()) return step.name;
  return i18n::MsgArg("msg.deploy.step", std::to_string(number));
}

}  // namespace

quorvane::Result<std::vector<stepSpec>> spec(const Options& options) {
  const std::string text = textValue(options, "template");
  if (text.empty()) return i18n::E("err.deploy.required", kTemplateType, "template");
  auto steps = ParseSteps(text);
  if (!steps) return i18n::Wrap(steps.error(), "err.deploy.template_parse", kTemplateType);
  return steps;
}

texttmpl::Data templateData(const Options& options, const Bundle& bundle) {
  const std::string key(bundle.PrivateKeyPEM.View());
  const std::string fullchain = fullchainPEM(bundle.CertificatePEM, bundle.IssuerPEM);
  const PFXEncoding encoding = isOn(options, "pfx_legacy") ? PFXEncoding::Legacy : PFXEncoding::Modern;
  const std::string password = textValue(options, "pfx_password");
  auto pfx = EncodePFX(password, encoding, bundle.CertificatePEM, key, bundle.IssuerPEM);
  texttmpl::Data data = {
      {"domain", bundle.Domain},
      {"cert_pem", bundle.CertificatePEM},
      {"key_pem", key},
      {"chain_pem", bundle.IssuerPEM},
      {"fullchain_pem", fullchain},
      {"cert_base64", base::EncodeBase64(bundle.CertificatePEM)},
      {"key_base64", base::EncodeBase64(key)},
      {"chain_base64", base::EncodeBase64(bundle.IssuerPEM)},
      {"fullchain_b64", base::EncodeBase64(fullchain)},
      {"pfx_base64", pfx ? base::EncodeBase64(*pfx) : std::string()},
      {"pfx_password", password},
  };
  if (options.is_object()) {
    // emplace keeps the material's own keys: an option cannot replace them.
    for (const auto& [k, v] : options.items()) {
      if (v.is_string()) data.emplace(k, v.get<std::string>());
    }
  }
  return data;
}

quorvane::Result<std::string> render(std::string_view text, const texttmpl::Data& data) {
  QV_ASSIGN_OR_RETURN(texttmpl::Template t, texttmpl::Template::Parse("tmpl", text));
  return t.Execute(data, texttmpl::MissingKey::Error);
}

quorvane::Result<void> runHTTPStep(const base::Context& ctx, const httpStep& step, const texttmpl::Data& data,
                                   std::chrono::nanoseconds limit) {
  auto url = render(step.url, data);
  if (!url) return i18n::Wrap(url.error(), "err.deploy.render_url");
  auto body = render(step.body, data);
  if (!body) return i18n::Wrap(body.error(), "err.deploy.render_body");
  httpc::Request req;
  req.Method = step.method.empty() ? "POST" : step.method;
  if (!IsMethodToken(req.Method)) return Error("invalid method " + base::Quote(req.Method));
  req.URL = std::move(*url);
  req.Body = std::move(*body);
  for (const auto& [name, value] : step.headers) {
    auto v = render(value, data);
    if (!v) return i18n::Wrap(v.error(), "err.deploy.render_header", name);
    req.Header.emplace_back(name, std::move(*v));
  }
  req.OnlyGivenHeaders = true;
  req.Timeout = limit;
  req.MaxResponseBytes = kMaxHTTPStepBody;
  req.WhenTooLarge = httpc::OverLimit::Truncate;
  req.MaxRedirects = kMaxHTTPStepRedirects;
  req.InsecureSkipVerify = step.insecure_skip_verify;
  req.Proxy = {};  // straight to the server, whatever proxy the process uses
  // The operator's template may put a token into the URL.
  req.ShortURLInErrors = true;
  QV_ASSIGN_OR_RETURN(httpc::Response res, httpc::Do(ctx, req));
  const bool ok = step.success_codes.empty()
                      ? res.Status >= 200 && res.Status <= 299
                      : std::find(step.success_codes.begin(), step.success_codes.end(), res.Status) !=
                            step.success_codes.end();
  if (ok) return Ok();
  return i18n::E("err.deploy.template_http", std::to_string(res.Status), std::string(base::TrimSpace(res.Body)));
}

quorvane::Result<void> templateDeployer::Validate(const Options& options) const {
  QV_ASSIGN_OR_RETURN(std::vector<stepSpec> steps, spec(options));
  if (steps.empty()) return i18n::E("err.deploy.template_empty", name_);
  for (std::size_t i = 0; i < steps.size(); i++) {
    if (steps[i].http.has_value() == steps[i].command.has_value()) {
      return i18n::E("err.deploy.template_step", name_, std::to_string(i + 1));
    }
  }
  return Ok();
}

quorvane::Result<Result> templateDeployer::Deploy(const base::Context& ctx, const Bundle& bundle,
                                                  const Options& options) const {
  QV_ASSIGN_OR_RETURN(std::vector<stepSpec> steps, spec(options));
  const texttmpl::Data data = templateData(options, bundle);
  for (std::size_t i = 0; i < steps.size(); i++) {
    const stepSpec& step = steps[i];
    const std::string label = StepLabel(step, i + 1);
    if (step.http) {
      if (auto sent = runHTTPStep(ctx, *step.http, data, http_limit_); !sent) {
        return i18n::Wrap(sent.error(), "err.deploy.step", name_, label);
      }
      continue;
    }
    if (!step.command) continue;
    auto command = render(step.command->run, data);
    if (!command) return i18n::Wrap(command.error(), "err.deploy.step", name_, label);
    auto [limited, cancel] = base::WithTimeout(ctx, command_limit_);
    // On standard input: a rendered key or password never shows in the process list.
    ShellResult run = runShellStdin(limited, step.command->shell, *command, {"QUORVANE_DOMAIN=" + bundle.Domain});
    cancel();
    if (run.Failure) {
      return i18n::Wrap(*run.Failure, "err.deploy.step_command", name_, label,
                        std::string(base::TrimSpace(run.Output)));
    }
  }
  return Result{.Message = name_ + " template deployed for " + bundle.Domain + " (" + std::to_string(steps.size()) +
                           " steps)"};
}

}  // namespace quorvane::deploy
