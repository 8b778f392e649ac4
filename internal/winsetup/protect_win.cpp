#include "winsetup/protect.h"

#include "winacl/winacl.h"
#include "winsetup/machine_layers.h"
#include "winsetup/protect_internal.h"

namespace quorvane::winsetup {

ProtectReport Protect(const Layout& layout, const ProtectOptions& options) {
  const MachineLayers layers = NewMachineLayers();
  return protectOn(*layers.ACL, filesLister(*layers.Files), layout, options, DefaultDir(*layers.Known),
                   protectedDirs(*layers.Known));
}

}  // namespace quorvane::winsetup
