#include "appsentry/appsentry.h"

#include <limits>
#include <utility>
#include <vector>

#include "i18n/casefold.h"
#include "version/version.h"
#include "winreg/winreg.h"

namespace quorvane::appsentry {
namespace {

// A Windows path cleaned as the system compares folders: "/" read as "\",
// repeated separators, "." and ".." resolved, no trailing separator except
// after a bare drive.
std::string cleanWindowsPath(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  std::string volume;
  if (p.size() >= 2 && p[1] == ':') {
    volume = p.substr(0, 2);
    p.erase(0, 2);
  } else if (p.starts_with("\\\\")) {
    volume = "\\\\";
    p.erase(0, 2);
  }
  const bool rooted = p.starts_with('\\');
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find('\\', start);
    if (end == std::string::npos) end = p.size();
    std::string part = p.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
      continue;
    }
    if (part == ".." && rooted) continue;
    parts.push_back(std::move(part));
  }
  std::string out = volume;
  if (rooted) out += '\\';
  for (std::size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += '\\';
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

std::string folderOf(std::string_view program) {
  auto cut = program.find_last_of("\\/");
  if (cut == std::string_view::npos) return ".";
  if (cut == 2 && program[1] == ':') return std::string(program.substr(0, 3));
  return std::string(program.substr(0, cut));
}

}  // namespace

Result<void> SyncVersionIn(winreg::Registry& registry, std::string_view program_path, std::string_view version) {
  auto key = registry.Open(kEntryKey, winreg::Query | winreg::Set);
  if (!key) {
    if (key.error().Is(winreg::ErrNotExist)) return Ok();
    return std::move(key).error();
  }
  auto location = (*key)->String("InstallLocation");
  if (!location) return Ok();
  if (!i18n::EqualFold(cleanWindowsPath(*location), cleanWindowsPath(folderOf(program_path)))) return Ok();
  const std::string display = version::Display(version);
  if (auto shown = (*key)->String("DisplayVersion"); shown && *shown == display) return Ok();
  return (*key)->SetString("DisplayVersion", display);
}

std::uint32_t EstimatedSize(std::uint64_t size) {
  const std::uint64_t kib = size / 1024;
  return kib > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(kib);
}

Result<void> Write(winreg::Registry& registry, std::string_view version, std::string_view dir,
                   std::string_view icon, std::string_view uninstaller, std::uint64_t size) {
  QV_ASSIGN_OR_RETURN(auto key, registry.Create(kEntryKey));
  const std::string quoted = "\"" + std::string(uninstaller) + "\"";
  const std::pair<std::string_view, std::string> texts[] = {
      {"DisplayName", "Quorvane"},
      // The maker's name and web address are settings of the build.
      {"Publisher", QV_MAKER_NAME},
      {"HelpLink", QV_MAKER_URL},
      {"DisplayVersion", version::Display(version)},
      {"DisplayIcon", std::string(icon) + ",0"},
      {"InstallLocation", std::string(dir)},
      {"UninstallString", quoted + " --uninstall"},
      {"QuietUninstallString", quoted + " --uninstall --silent"},
  };
  for (const auto& [name, value] : texts) QV_RETURN_IF_ERROR(key->SetString(name, value));
  const std::pair<std::string_view, std::uint32_t> numbers[] = {
      {"NoModify", 1}, {"NoRepair", 1}, {"EstimatedSize", EstimatedSize(size)}};
  for (const auto& [name, value] : numbers) QV_RETURN_IF_ERROR(key->SetDWord(name, value));
  return Ok();
}

Result<void> Remove(winreg::Registry& registry) {
  auto deleted = registry.DeleteKey(kEntryKey);
  if (!deleted && deleted.error().Is(winreg::ErrNotExist)) return Ok();
  return deleted;
}

std::string InstallLocation(winreg::Registry& registry) {
  auto key = registry.Open(kEntryKey, winreg::Query);
  if (!key) return "";
  auto location = (*key)->String("InstallLocation");
  return location ? *location : "";
}

}  // namespace quorvane::appsentry
