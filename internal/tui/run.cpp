#include "base/clock.h"
#include "tui/log_buffer.h"
#include "tui/loop_internal.h"
#include "tui/tui.h"

namespace quorvane::tui {

Result<void> Run(const base::Context& ctx, RunArgs args) {
  QV_CHECK(args.api != nullptr, "the server always gives the console its store");
  QV_ASSIGN_OR_RETURN(auto term, NewTerminal());
  model m;
  m.api = args.api;
  m.svc = args.svc;
  m.system = args.system;
  m.logs = std::move(args.logs);
  m.dns = args.dns;
  m.settings = args.settings;
  m.webURL = std::move(args.webURL);
  m.listen = args.listen;
  m.notice = std::move(args.notice);
  m.noticeFunc = std::move(args.noticeFunc);
  m.openURL = openInBrowser;
  m.dnsRows = loadDNSRows(m);
  loadSettings(m);
  return runLoop(ctx, std::move(m), *term, base::RealClock::Get());
}

}  // namespace quorvane::tui
