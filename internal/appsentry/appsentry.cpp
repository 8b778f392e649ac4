#include "appsentry/appsentry.h"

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

// Linux keeps no list of installed programs with versions of their own.
Result<void> SyncVersion(std::string_view) { return Ok(); }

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

}  // namespace quorvane::appsentry
