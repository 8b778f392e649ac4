#include "version/version.h"

#include "version/build_values.h"

namespace quorvane::version {

const char* const Version = QV_BUILD_VERSION;
const char* const Commit = QV_BUILD_COMMIT;

namespace {
// Kept as one piece of text in the program file.
[[gnu::used]] constexpr char kRevisionText[] = "quorvane-source-revision:" QV_BUILD_REVISION;
static_assert(std::string_view(kRevisionText).starts_with(kRevisionMarker));
}  // namespace

const char* const Revision = kRevisionText + kRevisionMarker.size();
const char* const Date = QV_BUILD_DATE;

namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

constexpr const char* OSName() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

constexpr const char* ArchName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#else
  return "unknown";
#endif
}

std::string RuntimeName() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "c++";
#endif
}

}  // namespace

std::string Display(std::string_view version) {
  std::string_view core = version, revision, suffix;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    revision = core.substr(plus + 1);
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    suffix = core.substr(dash);
    core = core.substr(0, dash);
  }
  std::string_view check = core;
  if (check.starts_with('v')) check.remove_prefix(1);
  std::string_view parts[4];
  int n = 0;
  std::string_view rest = check;
  while (true) {
    auto dot = rest.find('.');
    if (n == 4) return std::string(version);
    parts[n++] = rest.substr(0, dot);
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  if (n != 4) return std::string(version);
  for (auto p : parts) {
    if (!AllDigits(p)) return std::string(version);
  }
  std::string out(core.substr(0, core.rfind('.')));
  out += '-';
  out += revision.empty() ? std::string(parts[3]) : std::string(revision);
  out += suffix;
  return out;
}

std::string Platform() { return std::string(OSName()) + "-" + ArchName(); }
std::string_view OS() { return OSName(); }
std::string_view Arch() { return ArchName(); }

std::string Info() {
  return std::string(Version) + " (commit " + Commit + ", built " + Date + ", " + OSName() + "/" + ArchName() +
         ", " + RuntimeName() + ")";
}

std::string RevisionIn(std::string_view content) {
  std::size_t at = 0;
  while ((at = content.find(kRevisionMarker, at)) != std::string_view::npos) {
    at += kRevisionMarker.size();
    const std::string_view rev = content.substr(at, 40);
    bool hex = rev.size() == 40;
    for (char c : rev) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (hex) return std::string(rev);
  }
  return "";
}

}  // namespace quorvane::version
