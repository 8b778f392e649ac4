#include "deploy/service_deployer_internal.h"

#include <optional>

#include "base/file.h"
#include "base/secret.h"
#include "deploy/deploy_internal.h"
#include "deploy/material.h"
#include "i18n/message.h"

namespace quorvane::deploy {
namespace {

struct serviceOptions {
  std::string cert_path;
  std::string key_path;  // empty: one combined file at cert_path
  std::string reload_command;
};

quorvane::Result<void> StageInFolder(fileSet& set, const std::filesystem::path& path, std::string_view data,
                                     std::optional<mode_t> public_mode) {
  if (data.empty()) return i18n::E("err.deploy.no_data", path.string());
  if (auto made = makeDirs(path.parent_path(), 0755); !made) {
    return i18n::Wrap(made.error(), "err.deploy.create_dir_for", path.string());
  }
  auto wrap = [shown = path.string()](Error err) { return i18n::Wrap(std::move(err), "err.deploy.write", shown); };
  return public_mode ? set.Stage(path, data, *public_mode, wrap) : set.StageKey(path, data, wrap);
}

}  // namespace

quorvane::Result<void> stageServiceFile(fileSet& set, const std::filesystem::path& path, std::string_view data,
                                        mode_t mode) {
  return StageInFolder(set, path, data, mode);
}

quorvane::Result<void> stageServiceKey(fileSet& set, const std::filesystem::path& path, std::string_view data) {
  return StageInFolder(set, path, data, std::nullopt);
}

quorvane::Result<void> writeServiceFile(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  fileSet set;
  QV_RETURN_IF_ERROR(stageServiceFile(set, path, data, mode));
  return set.Commit();
}

quorvane::Result<void> writeServiceKey(const std::filesystem::path& path, std::string_view data) {
  fileSet set;
  QV_RETURN_IF_ERROR(stageServiceKey(set, path, data));
  return set.Commit();
}

namespace {

quorvane::Result<serviceOptions> ParseServiceOptions(const Options& options, std::string_view name,
                                                     bool combined_key, std::string_view default_reload) {
  serviceOptions out;
  out.cert_path = textValue(options, "cert_path");
  if (out.cert_path.empty()) return i18n::E("err.deploy.required", name, "cert_path");
  out.key_path = textValue(options, "key_path");
  if (out.key_path.empty() && !combined_key) return i18n::E("err.deploy.required", name, "key_path");
  // A server may read key and certificate from one file (nginx and Apache
  // both allow it): writing the chain and then the key to that one path
  // would leave it with the bare key. It gets the combined form instead.
  if (!out.key_path.empty() && std::filesystem::path(out.key_path).lexically_normal() ==
                                   std::filesystem::path(out.cert_path).lexically_normal()) {
    out.key_path.clear();
  }
  out.reload_command = textValue(options, "reload_command");
  if (out.reload_command.empty()) out.reload_command = std::string(default_reload);
  return out;
}

}  // namespace

quorvane::Result<void> serviceDeployer::Validate(const Options& options) const {
  QV_RETURN_IF_ERROR(ParseServiceOptions(options, name_, combined_key_, default_reload_));
  return Ok();
}

quorvane::Result<Result> serviceDeployer::Deploy(const base::Context& ctx, const Bundle& bundle,
                                                 const Options& options) const {
  QV_ASSIGN_OR_RETURN(serviceOptions opts, ParseServiceOptions(options, name_, combined_key_, default_reload_));
  const std::string fullchain = fullchainPEM(bundle.CertificatePEM, bundle.IssuerPEM);
  if (!opts.key_path.empty()) {
    fileSet set;
    QV_RETURN_IF_ERROR(stageServiceFile(set, opts.cert_path, fullchain, 0644));
    QV_RETURN_IF_ERROR(stageServiceKey(set, opts.key_path, bundle.PrivateKeyPEM.View()));
    QV_RETURN_IF_ERROR(set.Commit());
  } else {
    base::Secret combined(std::string(bundle.PrivateKeyPEM.View()) + fullchain);
    QV_RETURN_IF_ERROR(writeServiceKey(opts.cert_path, combined.View()));
  }
  const std::string subject = name_ + " certificate for " + bundle.Domain;
  if (opts.reload_command.empty() || opts.reload_command == "none") return Result{.Message = subject + " written"};
  QV_ASSIGN_OR_RETURN(bool deferred, reloadOrDefer(ctx, name_, options, opts.reload_command, bundle.Domain));
  return Result{.Message = subject + (deferred ? " written, reload after the batch" : " deployed and reloaded")};
}

}  // namespace quorvane::deploy
