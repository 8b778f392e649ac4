// Systems other than Windows have no progress window: the installer runs
// without one, and the drawing is still exercised by the tests.
#include <cstdlib>

#include "setupui/setupui_internal.h"

namespace quorvane::setupui {
namespace {

class absentHost final : public windowHost {
 public:
  Result<void> registerBoxClass() override { return Error("no window system on this platform"); }
  void loop(Box::Impl&, const std::function<void(Result<void>)>& ready) override {
    ready(Error("CreateWindowEx: no window system on this platform"));
  }
  void postReplace() override {}
};

class absentFont final : public systemFont {
 public:
  double measure(std::string_view, double) override { return 0; }
  bool draw(Image&, std::string_view, RGB, double, double, double) override { return false; }
};

}  // namespace

std::unique_ptr<windowHost> newWindowHost() { return std::make_unique<absentHost>(); }
std::unique_ptr<systemFont> newSystemFont() { return std::make_unique<absentFont>(); }

std::string userLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return std::string(v).substr(0, 85);
  }
  return "";
}

}  // namespace quorvane::setupui
