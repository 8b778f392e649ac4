#include "deploy/win_targets_internal.h"

#include <set>

#include "base/random.h"
#include "base/secret.h"
#include "base/strings.h"
#include "deploy/deploy_internal.h"
#include "deploy/material.h"
#include "i18n/message.h"
#include "ossl/ossl.h"

namespace quorvane::deploy {

const std::string_view kImportPFXScript =
    "$ErrorActionPreference = 'Stop'\n"
    "$pw = ConvertTo-SecureString -String $env:QUORVANE_PFX_PASSWORD -AsPlainText -Force\n"
    "$cert = Import-PfxCertificate -FilePath $env:QUORVANE_PFX_PATH -CertStoreLocation ('Cert:\\LocalMachine\\' + "
    "$env:QUORVANE_STORE) -Password $pw\n"
    "Write-Output $cert.Thumbprint";

shellRunner defaultShellRunner() {
  return [](const base::Context& ctx, std::string_view shell, std::string_view script,
            const std::vector<std::string>& env) { return runShell(ctx, shell, script, env); };
}

quorvane::Result<std::string> randomPassword() {
  auto bytes = base::RandomBytes(16);
  if (!bytes) return i18n::Wrap(bytes.error(), "err.deploy.password");
  return ossl::Hex(*bytes, ossl::HexCase::Lower);
}

quorvane::Result<std::string> confirmImported(const winSystem& sys, std::string_view store,
                                              std::string_view certificate_pem, std::string_view output) {
  const std::string location = "Cert:\\LocalMachine\\" + std::string(store);
  const std::string printed(base::TrimSpace(output));
  if (printed.size() != 40 || decodeThumbprint(printed).size() != 20) {
    return i18n::E("err.deploy.import_no_thumbprint", location, base::Quote(printed));
  }
  // The bundle was written from this PEM before the import, so its first block is the certificate.
  auto leaf = ossl::FirstPEMBlock(certificate_pem);
  if (!leaf || leaf->Type != "CERTIFICATE") return i18n::Wrap(Error("no certificate block"), "err.deploy.parse_cert");
  const std::string expected = ossl::Hex(ossl::SHA1(leaf->Bytes.View()), ossl::HexCase::Upper);
  if (!sameThumbprint(printed, expected)) {
    return i18n::E("err.deploy.import_other_cert", location, printed, expected);
  }
  if (!sys.hasCert(store, expected)) return i18n::E("err.deploy.import_not_in_store", location, expected);
  return expected;
}

quorvane::Result<std::string> importPFXToStore(const base::Context& ctx, const shellRunner& run,
                                               const winSystem& sys, std::string_view store,
                                               std::string_view /*domain*/, std::string_view certificate_pem,
                                               std::string_view key_pem, std::string_view issuer_pem) {
  QV_ASSIGN_OR_RETURN(std::string password, randomPassword());
  auto temp = privateTempDir("quorvane-pfx-*");
  if (!temp) return i18n::Wrap(temp.error(), "err.deploy.create_temp_dir");
  // run returns only after PowerShell has ended, so nothing reads the
  // folder while it is removed.
  removeOnExit cleanup(*temp);
  QV_ASSIGN_OR_RETURN(bundlePaths paths,
                      writeBundle(*temp, pfxOptions{.Password = password, .Encoding = PFXEncoding::Legacy},
                                  certificate_pem, key_pem, issuer_pem));
  auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::minutes(2));
  std::vector<std::string> env = {
      "QUORVANE_PFX_PATH=" + paths.PFXPath,
      "QUORVANE_PFX_PASSWORD=" + password,
      "QUORVANE_STORE=" + std::string(store),
  };
  ShellResult out = run(limited, "powershell", kImportPFXScript, env);
  cancel();
  base::WipeBytes(password.data(), password.size());
  base::WipeBytes(env[1].data(), env[1].size());
  if (out.Failure) return i18n::Wrap(*out.Failure, "err.deploy.import_pfx", out.Output);
  return confirmImported(sys, store, certificate_pem, out.Output);
}

bool bindingUses(const winSystem& sys, std::string_view thumbprint) {
  if (sys.serviceExists(kExchangeService)) return true;
  auto bindings = sys.sslBindings();
  if (!bindings) return true;
  for (const auto& b : *bindings) {
    if (sameThumbprint(b.Hash, thumbprint)) return true;
  }
  return false;
}

quorvane::Result<std::string> importBundleToMy(const winSystem& sys, const Bundle& bundle,
                                               std::string_view friendly_name) {
  QV_ASSIGN_OR_RETURN(std::string password, randomPassword());
  QV_ASSIGN_OR_RETURN(std::string pfx, EncodePFX(password, PFXEncoding::Legacy, bundle.CertificatePEM,
                                                 bundle.PrivateKeyPEM.View(), bundle.IssuerPEM));
  auto thumb = sys.importPFX(pfx, password, "My", friendly_name);
  base::WipeBytes(password.data(), password.size());
  if (!thumb) return i18n::Wrap(thumb.error(), "err.deploy.import_cert");
  return *thumb;
}

quorvane::Result<std::vector<changedBinding>> rebindSelected(const winSystem& sys, const logging::Logger& log,
                                                             const std::vector<sslBinding>& selected,
                                                             std::string_view thumbprint,
                                                             const std::function<bool(std::string_view)>& keep) {
  std::vector<changedBinding> changed;
  for (const auto& b : selected) {
    if (keep(b.Hash)) continue;
    if (auto r = sys.rebind(b, thumbprint); !r) {
      return restoreBindings(i18n::Wrap(r.error(), "err.deploy.httpsys_binding", b.Key), sys, log, changed);
    }
    changed.push_back(changedBinding{.Binding = b, .Previous = b.Hash});
  }
  return changed;
}

Error restoreBindings(Error err, const winSystem& sys, const logging::Logger& log,
                      const std::vector<changedBinding>& changed) {
  for (const auto& c : changed) {
    auto back = sys.rebind(c.Binding, c.Previous);
    if (back) continue;
    log.Error("restore http.sys binding failed",
              {{"binding", c.Binding.Key}, {"hash", c.Previous}, {"error", back.error()}});
    err = withUnrestored(std::move(err), c.Binding.Key, back.error());
  }
  return err;
}

std::string removePrevious(const winSystem& sys, const std::vector<changedBinding>& changed) {
  std::set<std::string> previous;
  for (const auto& c : changed) {
    if (!c.Previous.empty()) previous.insert(c.Previous);
  }
  std::string out;
  for (const auto& hash : previous) {
    if (!sys.hasCert("My", hash) || bindingUses(sys, hash)) continue;
    if (auto d = sys.deleteCert("My", hash); !d) {
      out += "; previous certificate " + hash + " not removed: " + d.error().Message();
    } else {
      out += "; previous certificate " + hash + " removed";
    }
  }
  return out;
}

Error withTail(Error err, std::string_view tail) {
  if (tail.empty()) return err;
  std::string text = err.Message() + std::string(tail);
  return Error::WithCause(std::move(text), std::move(err));
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, from.size()) == from) {
      out += to;
      i += from.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::shared_ptr<const logging::Logger> targetLogger(std::shared_ptr<const logging::Logger> log) {
  if (log) return log;
  return logging::New("info", "text");
}

}  // namespace quorvane::deploy
