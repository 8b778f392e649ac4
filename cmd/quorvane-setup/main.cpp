// quorvane-setup.exe: the process arguments, in UTF-8, handed to run.
#include <cstdio>
#include <string>
#include <vector>

#include "base/process.h"
#include "setup.h"
#include "winsetup/console.h"

int main(int argc, char** argv) {
  // A console program, so scripts wait for it and get its exit code; the
  // console window a double-click opened goes at once (winsetup/console.h).
  (void)quorvane::winsetup::LeaveOwnConsole(*quorvane::winsetup::NewWin32Console());
  std::vector<std::string> args = quorvane::base::ProgramArguments(argc, argv);
  quorvane::setupcmd::Env env = quorvane::setupcmd::SystemEnv();
  return quorvane::setupcmd::run(args, stdout, stderr, env);
}
