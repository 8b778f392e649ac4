#include "deploy/file_deployer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "base/file.h"
#include "base/strings.h"
#include "deploy/deploy_internal.h"
#include "deploy/material.h"
#include "i18n/message.h"

namespace quorvane::deploy {
namespace {

// The file names in the order they are written.
constexpr std::array<std::string_view, 4> kFileNames = {"cert", "fullchain", "chain", "privkey"};

struct fileOptions {
  std::string path;
  std::vector<std::string> files;  // valid names; empty means all
};

void AddFileName(std::vector<std::string>& out, std::string_view raw) {
  std::string name = base::ToLowerASCII(base::TrimSpace(raw));
  if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) return;
  out.push_back(std::move(name));
}

quorvane::Result<fileOptions> ParseFileOptions(const Options& options) {
  fileOptions out;
  out.path = textValue(options, "path");
  if (out.path.empty()) return i18n::E("err.deploy.required", "file", "path");
  if (options.is_object()) {
    if (auto it = options.find("files"); it != options.end()) {
      if (it->is_array()) {
        for (const auto& el : *it) {
          if (el.is_string()) AddFileName(out.files, el.get_ref<const std::string&>());
        }
      } else if (it->is_string()) {
        for (auto part : base::Split(it->get_ref<const std::string&>(), ",")) AddFileName(out.files, part);
      }
    }
  }
  for (const auto& name : out.files) {
    if (std::find(kFileNames.begin(), kFileNames.end(), name) == kFileNames.end()) {
      std::vector<std::string> valid(kFileNames.begin(), kFileNames.end());
      return i18n::E("err.deploy.file_unknown", name, base::Join(valid, ", "));
    }
  }
  return out;
}

}  // namespace

quorvane::Result<void> FileDeployer::Validate(const Options& options) const {
  QV_RETURN_IF_ERROR(ParseFileOptions(options));
  return Ok();
}

quorvane::Result<Result> FileDeployer::Deploy(const base::Context& /*ctx*/, const Bundle& bundle,
                                              const Options& options) const {
  QV_ASSIGN_OR_RETURN(fileOptions opts, ParseFileOptions(options));
  const std::filesystem::path dir = base::PathFromUTF8(opts.path);
  if (auto made = makePrivateDir(dir); !made) return i18n::Wrap(made.error(), "err.deploy.create_output_dir");
  // A local-CA certificate is stored as the leaf alone, so the full chain
  // takes the issuer from the bundle as well.
  const std::string cert = firstCertificatePEM(bundle.CertificatePEM);
  const std::string fullchain = fullchainPEM(bundle.CertificatePEM, bundle.IssuerPEM);
  const std::string_view contents[] = {cert, fullchain, bundle.IssuerPEM, bundle.PrivateKeyPEM.View()};
  std::vector<std::string> written;
  // One set, so that certificate and key change together.
  fileSet set;
  set.FolderIsTheTargets();
  for (std::size_t i = 0; i < kFileNames.size(); i++) {
    const std::string name(kFileNames[i]);
    bool selected = opts.files.empty() || std::find(opts.files.begin(), opts.files.end(), name) != opts.files.end();
    if (!selected || contents[i].empty()) continue;
    const std::string file = name + ".pem";
    auto wrap = [file](Error err) { return i18n::Wrap(std::move(err), "err.deploy.write", file); };
    QV_RETURN_IF_ERROR(name == "privkey" ? set.StageKey(dir / file, contents[i], wrap)
                                         : set.Stage(dir / file, contents[i], 0644, wrap));
    written.push_back(file);
  }
  QV_RETURN_IF_ERROR(set.Commit());
  return done("msg.deploy.file", bundle.Domain, opts.path, base::Join(written, ", "));
}

}  // namespace quorvane::deploy
