#pragma once

// The installation's protection as the server applies it to itself at
// start-up and before a rollback: the files that hold its secrets and state
// are kept to their owner.

#include <string>
#include <vector>

#include "winacl/winacl.h"

namespace quorvane::logging {
class Logger;
}

namespace quorvane::winsetup {

// The files of one installation; an empty field is left out.
struct Layout {
  std::string Exe;       // the server's program file
  std::string Config;    // the configuration file
  std::string Database;  // the database file; "-wal" and "-shm" beside it are covered too
  std::string DataDir;   // server.data_dir
};

struct ProtectOptions {
  // Repair what is found; without it the files are only checked.
  bool Fix = false;
  // The caller is a console run, not the service: the current account keeps
  // its access and no program or configuration folder is claimed whole.
  bool KeepSelf = false;
  // Create a missing data folder (owner-only).
  bool CreateData = false;
};

// Whose accounts a report's texts name: those that keep access after a
// repair, and who may repair.
enum class AccountWords { Windows, Unix };

// What Protect found and did.
struct ProtectReport : winacl::Report {
  bool Fixed = false;               // repair was asked for
  std::vector<std::string> Shared;  // data folders left alone because other programs use them
  AccountWords Words = AccountWords::Windows;  // set by the platform that made the report

  // The hardening report is clean and no data folder was left shared.
  bool Clean() const { return winacl::Report::Clean() && Shared.empty(); }

  // Writes the findings and repairs as log records, warnings unless they
  // only inform.
  void Log(const logging::Logger& logger) const;
};

// On Linux: creates a missing data folder 0700 when asked; checks that the
// configuration file, the database files and the data folder are not open
// to group or others and, with Fix, narrows them to 0600 (files) and 0700
// (the folder). A data folder that is a system folder or holds the program
// or the configuration file is left alone and listed in Shared. The
// program file keeps its mode. Never fails: every problem is in the report.
ProtectReport Protect(const Layout& layout, const ProtectOptions& options);

}  // namespace quorvane::winsetup
