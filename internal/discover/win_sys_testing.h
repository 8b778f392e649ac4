#pragma once

// The machine's own registry and certificate stores loaded with a test's
// fixture (Windows builds, under wine in the tests).

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"

namespace quorvane::discover::testing {

// A registryWinSys over the machine's registry and local-machine stores
// that holds exactly the fixture: reg (the text of a .reg export) is
// imported with regedit below a key of this call's own, and every
// certificate file of stores/<name>/ is added to a local-machine store of
// this call's own name for <name>. Each call gets fresh names. Its
// listeners are the machine's own.
Result<std::shared_ptr<winSys>> realWinSysForTest(std::string_view reg, const std::string& stores);

}  // namespace quorvane::discover::testing
