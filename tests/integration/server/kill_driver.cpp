// Applies an update or a rollback to a program folder and kills itself
// with SIGKILL at the named step, as a power cut or an operator's kill -9
// would stop the server there.
//
//   kill_driver STEP apply PROGRAM NEW-PROGRAM FROM TO
//   kill_driver STEP abort PROGRAM TO
//   kill_driver STEP rollback PROGRAM
//
// Exits 3 when the step was never reached, 2 on bad arguments.

#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "selfupdate/selfupdate.h"
#include "selfupdate/steps_testing.h"
#include "selfupdate/updater.h"

using namespace quorvane;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3) return 2;
  selfupdate::testing::KillAt(args[0]);
  const selfupdate::Installation at{.Program = args[2], .ServiceAccount = ""};
  const std::string& op = args[1];
  if (op == "apply" && args.size() == 6) {
    auto bytes = base::ReadFile(args[3], 1u << 30);
    if (!bytes) return 2;
    if (auto r = selfupdate::replaceExecutable(base::Context::Background(), at, *bytes, args[4], args[5]); !r) {
      std::fprintf(stderr, "%s\n", r.error().Message().c_str());
      return 1;
    }
  } else if (op == "abort" && args.size() == 4) {
    (void)selfupdate::AbortPending(at, args[3]);
  } else if (op == "rollback") {
    (void)selfupdate::Rollback(at);
  } else {
    return 2;
  }
  return 3;
}
