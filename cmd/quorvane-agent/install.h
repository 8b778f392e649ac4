#pragma once

// Installing the agent on its host and taking it off again: the connection
// check, setup from the configuration appended to the program, uninstall,
// and the removal the server asks for.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent.h"
#include "base/context.h"
#include "base/error.h"
#include "dispatch.h"
#include "program_identity.h"

namespace quorvane::agentcmd {

inline constexpr std::string_view kDefaultInstallDir = "/opt/quorvane-agent";
inline constexpr std::string_view kDataDirName = "agent-data";
inline constexpr std::string_view kConfigFileName = "agent.yaml";
inline constexpr auto kCheckConnectTimeout = std::chrono::seconds(10);
inline constexpr auto kCheckTimeout = std::chrono::seconds(15);
inline constexpr int kReportAttempts = 3;
inline constexpr auto kReportRetryWait = std::chrono::seconds(3);
inline constexpr auto kUninstallReportTimeout = std::chrono::seconds(30);
inline constexpr int kRemoveAttempts = 20;
inline constexpr auto kRemoveRetryWait = std::chrono::milliseconds(500);
inline constexpr int kStartAttempts = 5;
inline constexpr auto kStartRetryWait = std::chrono::seconds(2);

// A logger that drops every record.
std::shared_ptr<logging::Logger> discardLogger();

// The connection check.
Result<void> runCheck(const process& proc, std::span<const std::string> words);
// The success text, or why the server cannot be reached or is not accepted.
// roots replaces the system's certificate store when set (tests).
Result<std::string> checkServer(const base::Context& ctx, const config::Agent& cfg,
                                const agentca::SystemRoots& roots = nullptr);
// The text of the TLS inspection found inside err, or "".
std::string inspectionWarning(const Error& err);

// The configuration a setup package carries and setup writes.
struct setupConfig {
  std::string ServerURL;
  std::string EnrollToken;
  std::string ServerCAFingerprint;
  std::string Name;
  std::string DataDir;
};
Result<setupConfig> parseSetupConfig(std::string_view text);
// The YAML of agent.yaml: the agent section with its five keys.
std::string setupYAML(const setupConfig& c);

bool carriesSetup();
Result<void> runSetup(const process& proc, std::span<const std::string> words,
                      const base::Clock& clock = base::RealClock::Get());
Result<void> prepareInstallDir(const std::filesystem::path& dir, const std::filesystem::path& config_path,
                               const std::filesystem::path& data_dir, const std::filesystem::path& program);
Result<void> startService(const process& proc, const std::filesystem::path& program,
                          const std::filesystem::path& config_path, const base::Clock& clock);
// Copies the program; a setup trailer at the source's end stays behind, so
// the installed program carries no enrolment token.
Result<void> copyFile(const std::filesystem::path& src, const std::filesystem::path& dst);
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b);
void checkAtSetup(const process& proc, const setupConfig& c);

// What a removal deletes.
struct removalPlan {
  std::filesystem::path configPath;
  std::filesystem::path dataDir;
  bool ownDataDir = false;
  std::vector<std::filesystem::path> programs;
  std::filesystem::path programDir;
};
// The state files in the data folder, in the order they are removed.
std::span<const std::string_view> stateFiles();

// What was and was not removed.
struct removalLists {
  std::vector<std::string> removed;
  std::vector<std::string> notRemoved;
};
using pendingStep = std::function<void()>;

void removeConfigAndIdentity(const removalPlan& plan, removalLists& lists);
void note(removalLists& lists, const std::filesystem::path& path, const Result<void>& outcome);
Result<void> removeFile(const std::filesystem::path& path);
// Whether anything is at path, a dangling link too (the link is not followed).
bool present(const std::filesystem::path& path);
// Removes dir if it is an empty folder (never a file, never what is in it);
// true when it did.
bool removeEmptyDir(const std::filesystem::path& dir);
bool serviceMissing(const Error& err);
Result<pendingStep> removeProgram(const removalPlan& plan, removalLists& lists);
// The JSON body of the removal report.
std::string removalReport(bool ok, bool local, const removalLists& lists);

Result<void> runUninstall(const process& proc, std::span<const std::string> words,
                          const base::Clock& clock = base::RealClock::Get());
// remove stands for removeFile (tests give it the errors of other systems).
Result<void> removeWithRetry(const std::filesystem::path& path, const base::Clock& clock,
                             const std::function<Result<void>(const std::filesystem::path&)>& remove = removeFile);

// What differs between the systems the agent is built for: one definition
// of each in host_unix.cpp and one in host_win.cpp.

// The installation folder setup and uninstall use without -dir.
std::string defaultInstallDir(const config::Environment& env);
enum class adminTask { Setup, Uninstall };
// Ok when the process may install or remove a service; otherwise the
// task's refusal text.
Result<void> requireAdmin(adminTask task);
// Gives the installed program the access it needs once it is copied.
Result<void> protectProgram(const std::filesystem::path& program);
// The program's name with suffix (".new", ".old") added: appended to the
// path itself, so the folder's name never passes through narrow text.
inline std::filesystem::path programWithSuffix(std::filesystem::path program, const char* suffix) {
  program += suffix;
  return program;
}
// Puts the verified program next (path+".new") in place of the running one.
Result<void> swapProgram(const std::filesystem::path& next, const std::filesystem::path& program);
// Runs a command only this system's builds have; nullopt when command is
// none of them.
std::optional<Result<void>> runHostCommand(const process& proc, std::string_view command,
                                           std::span<const std::string> words);
// The path of the running program (links not resolved); the default of
// runningProgram.
Result<std::filesystem::path> hostRunningProgram();
// What the process sets up before anything else: a write to a closed pipe
// or socket is an error of that write, never the end of the process.
void prepareHostProcess();
// What realSystemOps' FinishRemoval does on this system.
void finishRemovalHost(const pendingStep& pending, bool as_service);

}  // namespace quorvane::agentcmd
