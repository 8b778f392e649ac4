#include "deploy/pfx_deployer.h"

#include "base/file.h"
#include "deploy/deploy_internal.h"
#include "deploy/material.h"
#include "i18n/message.h"

namespace quorvane::deploy {
namespace {

struct pfxDeployOptions {
  std::string path;
  std::string filename;  // empty: the domain's safe file name
  std::string password;
  PFXEncoding encoding = PFXEncoding::Modern;
};

quorvane::Result<pfxDeployOptions> ParsePFXOptions(const Options& options) {
  pfxDeployOptions out;
  out.path = textValue(options, "path");
  if (out.path.empty()) return i18n::E("err.deploy.required", "pfx", "path");
  out.filename = textValue(options, "filename");
  out.password = textValue(options, "password");
  out.encoding = isOn(options, "legacy") ? PFXEncoding::Legacy : PFXEncoding::Modern;
  return out;
}

}  // namespace

quorvane::Result<void> PFXDeployer::Validate(const Options& options) const {
  QV_RETURN_IF_ERROR(ParsePFXOptions(options));
  return Ok();
}

quorvane::Result<Result> PFXDeployer::Deploy(const base::Context& /*ctx*/, const Bundle& bundle,
                                             const Options& options) const {
  QV_ASSIGN_OR_RETURN(pfxDeployOptions opts, ParsePFXOptions(options));
  const std::string name = opts.filename.empty() ? safeFileName(bundle.Domain) + ".pfx" : opts.filename;
  QV_ASSIGN_OR_RETURN(std::string der, EncodePFX(opts.password, opts.encoding, bundle.CertificatePEM,
                                                 bundle.PrivateKeyPEM.View(), bundle.IssuerPEM));
  const std::filesystem::path dir = base::PathFromUTF8(opts.path);
  if (auto made = makePrivateDir(dir); !made) return i18n::Wrap(made.error(), "err.deploy.create_output_dir");
  const std::filesystem::path path = dir / base::PathFromUTF8(name);
  fileSet set;
  QV_RETURN_IF_ERROR(
      set.StageKey(path, der, [](Error err) { return i18n::Wrap(std::move(err), "err.deploy.write_pfx"); }));
  QV_RETURN_IF_ERROR(set.Commit());
  return done("msg.deploy.pfx", bundle.Domain, base::UTF8Of(path));
}

}  // namespace quorvane::deploy
