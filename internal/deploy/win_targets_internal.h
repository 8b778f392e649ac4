#pragma once

// What the Windows targets share: the one-time PKCS#12 password, the import
// through PowerShell, and switching HTTP.sys bindings with their way back.
// Included by deploy/*.cpp and the package's tests only.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "deploy/certstore_deployer.h"
#include "deploy/deployer.h"
#include "deploy/shell.h"
#include "deploy/win_system.h"
#include "logging/logging.h"

namespace quorvane::deploy {

// runShell's shape: how a target runs a PowerShell script, so tests can
// stand in for PowerShell.
using shellRunner = CertStoreDeployer::Runner;
// runShell itself.
shellRunner defaultShellRunner();

// 16 bytes of the system's secure random source as 32 lower-case hexadecimal
// digits; "err.deploy.password" when the source fails.
quorvane::Result<std::string> randomPassword();

// The script that imports $env:QUORVANE_PFX_PATH with the password in
// $env:QUORVANE_PFX_PASSWORD into Cert:\LocalMachine\$env:QUORVANE_STORE and
// prints the thumbprint.
extern const std::string_view kImportPFXScript;

// Imports the bundle into Cert:\LocalMachine\<store> through PowerShell
// within 2 minutes and returns the thumbprint once confirmImported has
// checked it. The store name and password reach the script only through its
// environment; the temporary folder is gone after every outcome. Fails with
// "err.deploy.password", "err.deploy.create_temp_dir", writeBundle's
// errors, "err.deploy.import_pfx" with the combined output, or
// confirmImported's errors.
quorvane::Result<std::string> importPFXToStore(const base::Context& ctx, const shellRunner& run,
                                               const winSystem& sys, std::string_view store,
                                               std::string_view domain, std::string_view certificate_pem,
                                               std::string_view key_pem, std::string_view issuer_pem);

// What a successful import printed, checked before anyone is told it worked:
// an exit code of 0 proves nothing (a PowerShell that did nothing ends so
// too). The output must be 40 hexadecimal digits, equal the SHA-1 of the
// first certificate of certificate_pem, and the store must then hold that
// certificate (read back through sys). Returns the upper-case thumbprint;
// fails with "err.deploy.import_no_thumbprint", "err.deploy.import_other_cert"
// or "err.deploy.import_not_in_store", each naming the store.
quorvane::Result<std::string> confirmImported(const winSystem& sys, std::string_view store,
                                              std::string_view certificate_pem, std::string_view output);

// Whether a certificate counts as in use: on an Exchange server always,
// when the bindings cannot be listed, and when a binding's hash equals it.
bool bindingUses(const winSystem& sys, std::string_view thumbprint);

// The bundle as a legacy PKCS#12 file with a one-time password, imported
// into "My" with friendly_name; returns the thumbprint. The password's and
// the encoding's errors pass unchanged; the import's is
// "err.deploy.import_cert".
quorvane::Result<std::string> importBundleToMy(const winSystem& sys, const Bundle& bundle,
                                               std::string_view friendly_name);

// A binding this run changed, with the hash it had before.
struct changedBinding {
  sslBinding Binding;
  std::string Previous;
};

// Rebinds each selected binding for which keep(its hash) is false to
// thumbprint and returns the changed ones in order. A failure puts the
// changed ones back and is "err.deploy.httpsys_binding" with the key.
quorvane::Result<std::vector<changedBinding>> rebindSelected(const winSystem& sys, const logging::Logger& log,
                                                             const std::vector<sslBinding>& selected,
                                                             std::string_view thumbprint,
                                                             const std::function<bool(std::string_view)>& keep);

// Points every changed binding back at its previous hash, in order. Each
// failure is logged at error level and appended to err, so an error that
// says the previous binding was restored never stands alone when it was not.
Error restoreBindings(Error err, const winSystem& sys, const logging::Logger& log,
                      const std::vector<changedBinding>& changed);

// Removes from "My" each distinct, non-empty previous hash that the store
// holds and that nothing uses any more; returns the message tail
// ("; previous certificate X removed" or "... not removed: why").
std::string removePrevious(const winSystem& sys, const std::vector<changedBinding>& changed);

// err with tail behind its text, err staying the cause so that its
// catalogue key still renders in other languages; err itself for an empty
// tail. How a failed restore step joins the error that claims the restore.
Error withTail(Error err, std::string_view tail);

// text with every from replaced by to, left to right.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

// The logger of a target: log when set, else one on standard error.
std::shared_ptr<const logging::Logger> targetLogger(std::shared_ptr<const logging::Logger> log);

}  // namespace quorvane::deploy
