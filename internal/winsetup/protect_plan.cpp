#include "winsetup/protect_internal.h"

#include <algorithm>
#include <memory>

#include "base/strings.h"
#include "winacl/system.h"
#include "winsetup/winpath.h"

namespace quorvane::winsetup {
namespace {

constexpr std::string_view kProtectedService = "quorvane-server";

bool ownable(std::string_view dir, const std::vector<std::string>& shared_dirs) {
  if (dir.empty()) return false;
  const std::string cleaned = cleanPath(dir);
  if (parentOf(cleaned) == cleaned) return false;
  return std::none_of(shared_dirs.begin(), shared_dirs.end(),
                      [&](const std::string& s) { return !s.empty() && sameFile(cleaned, s); });
}

bool covered(const std::vector<std::string>& trees, std::string_view path) {
  return std::any_of(trees.begin(), trees.end(),
                     [&](const std::string& t) { return sameFile(path, t) || within(path, t); });
}

void addTree(std::vector<std::string>& trees, std::string_view dir) {
  if (covered(trees, dir)) return;
  std::erase_if(trees, [&](const std::string& t) { return within(t, dir); });
  trees.push_back(cleanPath(dir));
}

bool sameOrWithin(std::string_view a, std::string_view b) { return sameFile(a, b) || within(a, b); }

}  // namespace

std::optional<std::string> protectPlan::programName(std::string_view root, std::string_view rel) const {
  if (ProgramDir.empty()) return std::nullopt;
  std::string name(rel);
  std::replace(name.begin(), name.end(), '/', '\\');
  const std::string joined = cleanPath(std::string(root) + "\\" + name);
  if (!sameFile(parentOf(joined), ProgramDir)) return std::nullopt;
  return baseOf(joined);
}

bool programFile(std::string_view name) {
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  const std::string lower = base::ToLowerASCII(name);
  return lower.ends_with(".exe") || lower.find(".exe.") != std::string::npos;
}

bool updateLeftover(std::string_view name) {
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  const std::string lower = base::ToLowerASCII(name);
  return lower.starts_with("quorvane-server.exe.") || lower.starts_with("quorvane-setup.exe.") ||
         lower.starts_with(".quorvane-");
}

protectPlan planProtect(const Layout& layout, bool keep_self, std::string_view default_dir,
                        const std::vector<std::string>& shared_dirs) {
  protectPlan plan;
  if (!layout.Exe.empty() && !keep_self) {
    plan.ProgramDir = parentOf(layout.Exe);
    if (ownable(plan.ProgramDir, shared_dirs) && WholeFolder(plan.ProgramDir, default_dir)) {
      addTree(plan.Trees, plan.ProgramDir);
    } else {
      plan.OwnedIn = plan.ProgramDir;
    }
  }
  std::string config_dir;
  if (!layout.Config.empty()) {
    config_dir = parentOf(layout.Config);
    if (!keep_self && ownable(config_dir, shared_dirs) && WholeFolder(config_dir, default_dir)) {
      addTree(plan.Trees, config_dir);
    }
  }
  if (!layout.DataDir.empty() && !covered(plan.Trees, layout.DataDir)) {
    const bool holds_program = !plan.ProgramDir.empty() && sameOrWithin(plan.ProgramDir, layout.DataDir);
    const bool holds_config = !config_dir.empty() && sameOrWithin(config_dir, layout.DataDir);
    if (ownable(layout.DataDir, shared_dirs) && !holds_program && !holds_config) {
      addTree(plan.Trees, layout.DataDir);
    } else {
      plan.Shared.push_back(layout.DataDir);
    }
  }
  if (!plan.OwnedIn.empty() && covered(plan.Trees, plan.OwnedIn)) plan.OwnedIn.clear();
  std::vector<std::string> candidates{layout.Config};
  if (!layout.Database.empty()) {
    candidates.insert(candidates.end(), {layout.Database, layout.Database + "-wal", layout.Database + "-shm"});
  }
  for (const auto& c : candidates) {
    if (!c.empty() && !covered(plan.Trees, c)) plan.Files.push_back(c);
  }
  return plan;
}

ProtectReport protectOn(winacl::Platform& platform, const folderLister& list, const Layout& layout,
                        const ProtectOptions& options, std::string_view default_dir,
                        const std::vector<std::string>& shared_dirs) {
  // The tests handed to the platform may outlive this call.
  const auto shared_plan =
      std::make_shared<const protectPlan>(planProtect(layout, options.KeepSelf, default_dir, shared_dirs));
  const protectPlan& plan = *shared_plan;
  ProtectReport report;
  auto base_options = [&] {
    winacl::Options o;
    o.Fix = options.Fix;
    o.Accounts = {platform.ServiceAccount(kProtectedService)};
    o.KeepSelf = options.KeepSelf;
    return o;
  };
  auto with_tests = [&](winacl::Options o, std::string root) {
    o.Program = [shared_plan, root](std::string_view rel) {
      auto name = shared_plan->programName(root, rel);
      return name && programFile(*name);
    };
    o.Leftover = [shared_plan, root](std::string_view rel) {
      auto name = shared_plan->programName(root, rel);
      return name && updateLeftover(*name);
    };
    return o;
  };
  for (const auto& tree : plan.Trees) {
    winacl::Options o = with_tests(base_options(), tree);
    o.Create = options.CreateData && !layout.DataDir.empty() && sameFile(tree, layout.DataDir);
    report.Merge(platform.Dir(tree, o));
  }
  if (!plan.OwnedIn.empty()) {
    auto entries = list(plan.OwnedIn);
    if (!entries) {
      if (!entries.error().Is(winacl::ErrNotThere)) report.Errs.push_back(std::move(entries).error());
    } else {
      for (const auto& e : *entries) {
        if (!e.Regular || !Owned(e.Name)) continue;
        winacl::Options o = with_tests(base_options(), plan.OwnedIn);
        report.Merge(platform.File(cleanPath(plan.OwnedIn + "\\" + e.Name), e.Name, o));
      }
    }
  }
  for (const auto& file : plan.Files) report.Merge(platform.File(file, baseOf(file), base_options()));
  report.Fixed = options.Fix;
  report.Shared = plan.Shared;
  return report;
}

}  // namespace quorvane::winsetup
