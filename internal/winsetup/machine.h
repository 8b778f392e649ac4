#pragma once

// The install sequence's machine operations on Windows: the server's service,
// its console instances and listen ports, the restart-time deletions, the
// program folder's access rules and the Apps & Features entry. Each Windows
// concern is a small interface of its own, so the rules run over simulated
// layers in tests; NewMachineLayers gives this system's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "winsetup/sequence.h"

namespace quorvane::svc {
class WinSystem;
}
namespace quorvane::winacl {
class Platform;
}
namespace quorvane::winreg {
class Registry;
}

namespace quorvane::winsetup {

// A process as a snapshot lists it.
struct ProcessEntry {
  std::uint32_t ID = 0;
  std::string Image;  // the program's file name
};

// An open process; 0 is never valid.
using ProcHandle = std::uint64_t;

// Rights a process is opened with.
enum ProcRight : unsigned { QueryLimited = 1, Terminate = 2, Synchronize = 4 };

// Processes of this computer. Handles are closed by Close.
class Processes {
 public:
  virtual ~Processes() = default;
  virtual Result<std::vector<ProcessEntry>> Snapshot() = 0;
  // This process's id.
  virtual std::uint32_t Self() = 0;
  virtual Result<ProcHandle> Open(std::uint32_t pid, unsigned rights) = 0;
  // The full image path, read into at most 32,768 units.
  virtual Result<std::string> ImagePath(ProcHandle h) = 0;
  virtual Result<void> Terminate(ProcHandle h, std::uint32_t exit_code) = 0;
  // Waits up to limit; true when the process has ended.
  virtual Result<bool> Wait(ProcHandle h, std::chrono::milliseconds limit) = 0;
  virtual void Close(ProcHandle h) = 0;
  // Enables the debug privilege of this process's token.
  virtual Result<void> EnableDebugPrivilege() = 0;
};

// The top-level windows of the desktop.
class Windows {
 public:
  virtual ~Windows() = default;
  // Calls each with every top-level window and its owning process id, on
  // this thread, to the end of the list.
  virtual void EachTopLevel(const std::function<void(std::uint64_t window, std::uint32_t pid)>& each) = 0;
  // Posts the close-window message without parameters.
  virtual void PostClose(std::uint64_t window) = 0;
};

enum class IPFamily { IPv4, IPv6 };

// The system's tables of listening TCP endpoints with their owners.
class TCPTables {
 public:
  virtual ~TCPTables() = default;
  // The raw table (a row count, then fixed rows); empty when there is none.
  virtual Result<std::vector<std::uint8_t>> Listeners(IPFamily family) = 0;
};

// What a look at a path without following links shows.
enum class PathKind { Missing, File, Folder, Link };

struct FolderEntry {
  std::string Name;
  PathKind Kind = PathKind::File;
};

// The file operations of the program folder. Missing paths fail with
// winacl::ErrNotThere where a call needs them.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Symbolic links, junctions and other irregular entries are Link.
  virtual Result<PathKind> Look(std::string_view path) = 0;
  // Creates the folder and its missing parents with the rules they inherit.
  virtual Result<void> CreateFolders(std::string_view path) = 0;
  // Sets the access list of the rules text, protected from inheritance,
  // and with admins_owner the Administrators as owner, in one call.
  virtual Result<void> SetSecurity(std::string_view path, std::string_view sddl, bool admins_owner) = 0;
  virtual Result<std::vector<FolderEntry>> List(std::string_view folder) = 0;
  // Deletes a file or a link (a folder link as the link alone).
  virtual Result<void> Remove(std::string_view path) = 0;
  // Deletes an empty folder.
  virtual Result<void> RemoveFolder(std::string_view folder) = 0;
  // Has the system delete the path at the next restart.
  virtual Result<void> DeleteAtRestart(std::string_view path) = 0;
};

// The folders the system names.
enum class KnownFolder {
  Windows,
  System,
  ProgramFiles,
  ProgramFilesX86,
  ProgramData,
  UserProfiles,
  Profile,
  Desktop,
  Downloads,
  Documents,
};

class Folders {
 public:
  virtual ~Folders() = default;
  // The folder for the calling user with default flags.
  virtual Result<std::string> Known(KnownFolder folder) = 0;
  // An environment variable; empty when unset.
  virtual std::string Env(std::string_view name) = 0;
};

// The layers a Machine works through; none is owned.
struct MachineLayers {
  svc::WinSystem* SCM = nullptr;
  winacl::Platform* ACL = nullptr;
  winreg::Registry* Registry = nullptr;
  winsetup::Processes* Procs = nullptr;
  winsetup::Windows* Wins = nullptr;
  TCPTables* TCP = nullptr;
  FileSystem* Files = nullptr;
  Folders* Known = nullptr;
  const base::Clock* Clock = nullptr;
};

// This system's layers (Windows builds); never destroyed.
MachineLayers NewMachineLayers();

// The access rules of a program folder the installer creates, and of each
// staged program file.
inline constexpr std::string_view kProgramDirRules = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr std::string_view kProgramFileRules = "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)";

// The installer's machine for one run, on one thread.
class Machine final : public System {
 public:
  Machine(const logging::Logger& log, std::string setup_exe, MachineLayers layers);

  // Receives every warning and information record.
  const logging::Logger* Log;
  // The running installer's path; empty during removal.
  std::string SetupExe;
  // The environment the configuration is read with.
  config::Environment Env;

  quorvane::Result<void> ApplyExtras(std::string_view dir, std::string_view config, std::string_view version,
                                     std::uint64_t size) override;
  quorvane::Result<void> ApplyService(std::string_view exe, std::string_view config) override;
  quorvane::Result<void> CheckPorts(std::string_view config) override;
  quorvane::Result<void> ClearPending(std::string_view dir) override;
  quorvane::Result<void> CloseConsoles(const base::Context& ctx, std::string_view dir,
                                       const std::function<void()>& found) override;
  quorvane::Result<void> DeleteAtReboot(std::string_view path) override;
  quorvane::Result<winsetup::Inventory> Inventory(const base::Context& ctx) override;
  quorvane::Result<void> PrepareDir(std::string_view dir) override;
  void Protect(const Layout& layout) override;
  quorvane::Result<void> RevertService(const winsetup::Inventory& inv) override;
  quorvane::Result<void> SecureFile(std::string_view path) override;
  quorvane::Result<void> StartService(const base::Context& ctx) override;
  quorvane::Result<void> StopService(const base::Context& ctx) override;

  // The programs that listen on the address's port, as a text.
  std::string HeldBy(std::string_view addr);

 private:
  MachineLayers layers_;
};

// The version of a server program file; unknown when its build information
// cannot be read.
Ver InstalledVersion(std::string_view program);

// The service's command line: the program, "service run" and the
// configuration, each part quoted only where the Windows rules need it.
std::string serviceCommand(std::string_view program, std::string_view config);

// The process ids of a raw listener table with the port, each once, in the
// order found; a short or cut table ends the walk.
std::vector<std::uint32_t> listenersIn(std::span<const std::uint8_t> table, IPFamily family, int port);

// Drops the restart-time renames and deletions of folder from the Session
// Manager's list.
Result<void> ClearPending(winreg::Registry& registry, std::string_view folder);

// Program folder groundwork over the layers.
std::string DefaultDir(Folders& folders);
std::vector<std::string> protectedDirs(Folders& folders);
Result<void> PrepareProgramDir(FileSystem& files, std::string_view folder);
Result<void> SecureDir(FileSystem& files, std::string_view folder, std::string_view sddl);
Result<void> SetSDDL(FileSystem& files, std::string_view path, std::string_view sddl);
Result<void> deleteAtReboot(FileSystem& files, std::string_view path);
// What a removal left for deletion at the next restart, and the failure
// that ended it.
struct Removal {
  int Left = 0;
  std::optional<Error> Err;
};
Removal removeFile(FileSystem& files, std::string_view path);
Removal removeTree(FileSystem& files, std::string_view folder);

// "refused: path is a link, not a folder" carries this.
inline constexpr Sentinel ErrIsLink{"is a link, not a folder"};

}  // namespace quorvane::winsetup
