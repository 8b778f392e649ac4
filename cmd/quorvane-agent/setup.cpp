// The setup command: the agent installed as a service from the
// configuration appended to its program file (or a given agent.yaml).
#include <cstdio>

#include <yaml-cpp/yaml.h>

#include "agentsetup/trailer.h"
#include "agentsetup/yaml.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/wake.h"
#include "cli/flags.h"
#include "install.h"

namespace quorvane::agentcmd {
namespace {

namespace fs = std::filesystem;

bool validUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; k++) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }


}  // namespace

Result<setupConfig> parseSetupConfig(std::string_view text) {
  if (!validUTF8(text)) return Error("configuration: the text is not valid UTF-8");
  setupConfig c;
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    if (!doc.IsDefined() || doc.IsNull()) return c;
    if (!doc.IsMap()) return Error("configuration: the document is no mapping");
    YAML::Node ag = doc["agent"];
    if (!ag.IsDefined() || ag.IsNull()) return c;
    if (!ag.IsMap()) return Error("configuration: agent is no mapping");
    auto text_of = [&ag](const char* key, std::string& out) {
      if (YAML::Node v = ag[key]; v.IsDefined() && !v.IsNull()) out = v.as<std::string>();
    };
    text_of("server_url", c.ServerURL);
    text_of("enroll_token", c.EnrollToken);
    text_of("server_ca_fingerprint", c.ServerCAFingerprint);
    text_of("name", c.Name);
    text_of("data_dir", c.DataDir);
  } catch (const YAML::Exception& e) {
    return Error(std::string("configuration: ") + e.what());
  }
  return c;
}

std::string setupYAML(const setupConfig& c) {
  std::string out = "agent:\n";
  auto key = [&out](std::string_view k, const std::string& v) {
    out += "  " + std::string(k) + ": " + agentsetup::QuoteYAML(v) + "\n";
  };
  key("server_url", c.ServerURL);
  if (!c.EnrollToken.empty()) key("enroll_token", c.EnrollToken);
  if (!c.ServerCAFingerprint.empty()) key("server_ca_fingerprint", c.ServerCAFingerprint);
  if (!c.Name.empty()) key("name", c.Name);
  key("data_dir", c.DataDir);
  return out;
}

bool carriesSetup() {
  auto program = hostOps().RunningProgram();
  if (!program) return false;
  auto found = agentsetup::ExtractFromFile(*program);
  return found && found->has_value();
}

Result<void> copyFile(const fs::path& src, const fs::path& dst) {
  // The program is some megabytes: read whole, the copy is written as every
  // other file is, through a temporary file beside it.
  QV_ASSIGN_OR_RETURN(std::string bytes, base::ReadFile(src, kMaxProgramBytes));
  // Only the bytes before the setup trailer: the copy carries no setup.
  QV_ASSIGN_OR_RETURN(auto trailer, agentsetup::ExtractFromFile(src));
  if (trailer) {
    const std::size_t carried = trailer->size() + agentsetup::kTrailerBytes;
    if (carried > bytes.size()) return Error("read " + base::UTF8Of(src) + ": the file got shorter");
    bytes.resize(bytes.size() - carried);
  }
  return base::WriteFileAtomic(dst, bytes, base::FileMode::Executable);
}

bool sameFile(const fs::path& a, const fs::path& b) {
  // Device and file number on POSIX, volume and file index on Windows.
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

void checkAtSetup(const process& proc, const setupConfig& c) {
  config::Agent cfg = config::Default().Agent;
  cfg.ServerURL = c.ServerURL;
  cfg.ServerCAFingerprint = c.ServerCAFingerprint;
  cfg.DataDir = c.DataDir;
  if (!cfg.ServerURL.starts_with("https://")) return;
  auto summary = checkServer(base::Context::Background(), cfg);
  if (summary) {
    printLine(proc, "check: " + *summary);
    return;
  }
  if (std::string warning = inspectionWarning(summary.error()); !warning.empty()) {
    printLine(proc, "WARNING: " + warning);
    printLine(proc, "WARNING: the service is installed and connects as soon as the server is exempted from TLS inspection.");
    return;
  }
  printLine(proc, "warning: the connection check failed: " + summary.error().Message());
}

Result<void> startService(const process& proc, const fs::path& program, const fs::path& config_path,
                          const base::Clock& clock) {
  systemOps& ops = hostOps();
  programRun installed = ops.RunProgram(program, {"service", "install", "-config", base::UTF8Of(config_path)});
  if (installed.Err) {
    std::string both = base::ToLowerASCII(installed.Output + installed.Err->Message());
    if (both.find("exist") == std::string::npos) {
      return Error("install the service: " + installed.Err->Message() + ": " + trimmed(installed.Output));
    }
    printLine(proc, "service already installed; starting it with the new program");
    (void)ops.RunProgram(program, {"service", "stop"});
  }
  programRun started;
  for (int attempt = 0; attempt < kStartAttempts; attempt++) {
    started = ops.RunProgram(program, {"service", "start"});
    if (!started.Err) return Ok();
    if (ops.RunProgram(program, {"service", "status"}).Output.find("service status: running") != std::string::npos) {
      return Ok();
    }
    base::Sleep(base::Context::Background(), clock, kStartRetryWait);
  }
  return Error("start the service: " + started.Err->Message() + ": " + trimmed(started.Output));
}

Result<void> runSetup(const process& proc, std::span<const std::string> words, const base::Clock& clock) {
  cli::FlagSet flags("setup", proc.Err);
  std::string dir_flag, config_flag;
  flags.StringVar(&dir_flag, "dir", defaultInstallDir(proc.Env), "installation folder");
  flags.StringVar(&config_flag, "config", "", "agent.yaml to install instead of the configuration appended to this program");
  QV_RETURN_IF_ERROR(flags.Parse(words));
  std::error_code ec;
  fs::path dir = fs::absolute(base::PathFromUTF8(dir_flag), ec);
  if (ec) dir = base::PathFromUTF8(dir_flag);
  systemOps& ops = hostOps();
  QV_ASSIGN_OR_RETURN(fs::path self, ops.RunningProgram());

  std::string text;
  if (!config_flag.empty()) {
    QV_ASSIGN_OR_RETURN(text, base::ReadFile(base::PathFromUTF8(config_flag), agentsetup::kMaxConfigBytes));
  } else {
    QV_ASSIGN_OR_RETURN(auto carried, agentsetup::ExtractFromFile(self));
    if (!carried) {
      return Error(
          "this program carries no configuration: download the setup package from the Quorvane server (page Agents), "
          "or give -config <agent.yaml>");
    }
    text = std::move(*carried);
  }
  QV_ASSIGN_OR_RETURN(setupConfig c, parseSetupConfig(text));
  if (c.ServerURL.empty()) return Error("configuration: agent.server_url is missing");
  QV_RETURN_IF_ERROR(requireAdmin(adminTask::Setup));

  const fs::path program = dir / programFileName();
  const fs::path config_path = dir / kConfigFileName;
  const fs::path data_dir = dir / kDataDirName;
  c.DataDir = base::UTF8Of(data_dir);
  QV_RETURN_IF_ERROR(prepareInstallDir(dir, config_path, data_dir, program));
  // Always owner-only: the file holds the enrolment token, whatever mode an
  // earlier hand gave it.
  if (auto w = base::WriteFileAtomic(config_path, setupYAML(c), base::FileMode::OwnerOnly); !w) {
    return Wrap("write " + base::UTF8Of(config_path), std::move(w).error());
  }
  if (!sameFile(self, program)) {
    std::error_code exists_ec;
    if (fs::exists(program, exists_ec)) (void)ops.RunProgram(program, {"service", "stop"});
    if (auto r = copyFile(self, program); !r) return Wrap("copy the program to " + base::UTF8Of(program), std::move(r).error());
    QV_RETURN_IF_ERROR(protectProgram(program));
  }
  if (base::MkdirOwnerOnly(data_dir)) {
    (void)base::WriteFileAtomic(data_dir / kReenrollMarker, "", base::FileMode::OwnerOnly);
  }
  printLine(proc, "installed to " + base::UTF8Of(dir));
  checkAtSetup(proc, c);
  QV_RETURN_IF_ERROR(startService(proc, program, config_path, clock));
  printLine(proc, "service running; the agent connects to " + c.ServerURL + " and appears under Agents in a moment");
  return Ok();
}

}  // namespace quorvane::agentcmd
