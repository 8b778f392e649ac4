// Init, Update and the key routing of the console.

#include <fmt/format.h>

#include "tui/model_internal.h"

namespace quorvane::tui {
namespace {

constexpr auto kFetchLimit = std::chrono::seconds(30);
constexpr auto kSystemLimit = std::chrono::seconds(5);
constexpr auto kRenewLimit = std::chrono::seconds(30);

Cmd tickCmd(const base::Clock* clock) {
  Cmd c = Cmd::Tick(kTickEvery);
  c.fn = [clock](const base::Context&) -> std::optional<Msg> { return tickMsg{clock->Now()}; };
  return c;
}

Cmd fetchOverview(API* api) {
  return Cmd::Call("fetchOverview", [api](const base::Context& parent) -> std::optional<Msg> {
    auto got = withLimit(parent, kFetchLimit, [&](const base::Context& ctx) { return api->Overview(ctx); });
    if (!got) return errMsg{got.error()};
    return overviewMsg{*got};
  });
}

Cmd fetchCerts(API* api) {
  return Cmd::Call("fetchCerts", [api](const base::Context& parent) -> std::optional<Msg> {
    auto got = withLimit(parent, kFetchLimit, [&](const base::Context& ctx) { return api->List(ctx); });
    if (!got) return errMsg{got.error()};
    return certsMsg{std::move(*got)};
  });
}

Cmd fetchAgents(API* api) {
  return Cmd::Call("fetchAgents", [api](const base::Context& parent) -> std::optional<Msg> {
    auto got = withLimit(parent, kFetchLimit, [&](const base::Context& ctx) { return api->Agents(ctx); });
    if (!got) return errMsg{got.error()};
    return agentsMsg{std::move(*got)};
  });
}

Cmd fetchSystem(SystemProvider* system) {
  return Cmd::Call("fetchSystem", [system](const base::Context& parent) -> std::optional<Msg> {
    if (system == nullptr) return sysMsg{};
    auto got = withLimit(parent, kSystemLimit, [&](const base::Context& ctx) { return system->System(ctx); });
    if (!got) return sysMsg{};
    return sysMsg{*got};
  });
}

Cmd fetchSvcStatus(ServiceManager* svc) {
  return Cmd::Call("fetchSvcStatus", [svc](const base::Context&) -> std::optional<Msg> {
    if (svc == nullptr) return svcStatusMsg{"unavailable"};
    auto got = svc->Status();
    if (!got) return svcStatusMsg{"error: " + got.error().Message()};
    return svcStatusMsg{*got};
  });
}

Cmd toggleListenCmd(ListenConfig* listen) {
  return Cmd::Call("toggleListen", [listen](const base::Context&) -> std::optional<Msg> {
    auto got = listen->Toggle();
    if (!got) return listenMsg{"", got.error()};
    return listenMsg{*got, std::nullopt};
  });
}

Cmd openBrowserCmd(const model& m) {
  return Cmd::Call("openBrowser", [open = m.openURL, url = m.webURL](const base::Context&) -> std::optional<Msg> {
    if (open) open(url);
    return std::nullopt;
  });
}

Cmd renewSelected(const model& m) {
  const int idx = selectedCertIdx(m);
  if (idx < 0) return {};
  return Cmd::Call("renew", [api = m.api, id = (*m.certs)[static_cast<std::size_t>(idx)].ID](
                                const base::Context& parent) -> std::optional<Msg> {
    auto done = withLimit(parent, kRenewLimit, [&](const base::Context& ctx) { return api->Renew(ctx, id); });
    if (!done) return errMsg{done.error()};
    return renewedMsg{id};
  });
}

Cmd refreshTab(const model& m) {
  switch (m.active) {
    case tab::Dashboard:
      return Cmd::Batch({fetchOverview(m.api), fetchSystem(m.system)});
    case tab::Domains:
      return fetchCerts(m.api);
    case tab::Agents:
      return fetchAgents(m.api);
    case tab::Service:
      return fetchSvcStatus(m.svc);
    default:
      return {};
  }
}

int agentCount(const model& m) { return static_cast<int>(m.agents->size()); }
int certCount(const model& m) { return static_cast<int>(m.certs->size()); }

std::pair<model, Cmd> selectTab(model m, int t) {
  m.active = static_cast<tab>(t);
  m.cursor = 0;
  Cmd c = refreshTab(m);
  return {std::move(m), std::move(c)};
}

std::pair<model, Cmd> handleDomainsKey(model m, const std::string& key) {
  if (key == "j" || key == "down") {
    if (m.cursor < certCount(m) - 1) ++m.cursor;
  } else if (key == "k" || key == "up") {
    if (m.cursor > 0) --m.cursor;
  } else if (key == "enter") {
    if (!m.certs->empty()) m.detail = true;
  } else if (key == "R") {
    if (!m.certs->empty()) {
      m.status = "Requesting renewal...";
      Cmd c = renewSelected(m);
      return {std::move(m), std::move(c)};
    }
  }
  return {std::move(m), {}};
}

std::pair<model, Cmd> handleAgentsKey(model m, const std::string& key) {
  if (key == "j" || key == "down") {
    if (m.cursor < agentCount(m) - 1) ++m.cursor;
  } else if (key == "k" || key == "up") {
    if (m.cursor > 0) --m.cursor;
  }
  return {std::move(m), {}};
}

std::pair<model, Cmd> handleServiceKey(model m, const std::string& key) {
  if (m.svc == nullptr || key.size() != 1) return {std::move(m), {}};
  struct action {
    std::string_view keys, pending, name;
    Result<void> (ServiceManager::*op)();
  };
  static constexpr action kActions[] = {
      {"i", "installing...", "install", &ServiceManager::Install},
      {"u", "uninstalling...", "uninstall", &ServiceManager::Uninstall},
      {"sS", "starting...", "start", &ServiceManager::Start},
      {"xX", "stopping...", "stop", &ServiceManager::Stop},
  };
  for (const auto& a : kActions) {
    if (a.keys.find(key[0]) == std::string_view::npos) continue;
    m.svcMsg = a.pending;
    Cmd c = svcAction(m.svc, std::string(a.name), a.op);
    return {std::move(m), std::move(c)};
  }
  return {std::move(m), {}};
}

int maxLogOffset(const model& m) {
  const int lines = m.logs ? static_cast<int>(m.logs->Lines().size()) : 0;
  return std::max(0, lines - logCapacity(m));
}

std::pair<model, Cmd> handleLogsKey(model m, const std::string& key) {
  if (key == "G" || key == "end") {
    m.logOffset = 0;
    m.logTail = true;
  } else if (key == "k" || key == "up") {
    if (m.logOffset < maxLogOffset(m)) ++m.logOffset;
    m.logTail = m.logOffset == 0;
  } else if (key == "j" || key == "down") {
    if (m.logOffset > 0) --m.logOffset;
    m.logTail = m.logOffset == 0;
  }
  return {std::move(m), {}};
}

std::pair<model, Cmd> handleKey(model m, const std::string& key) {
  if (key == "ctrl+c") return {std::move(m), Cmd::Quit()};
  if (m.active == tab::Settings && m.set.editing) return {handleSettingsEditKey(std::move(m), key), {}};
  if (m.active == tab::Domains && m.detail) {
    if (key == "R") {
      if (!m.certs->empty()) {
        m.status = "Requesting renewal...";
        Cmd c = renewSelected(m);
        return {std::move(m), std::move(c)};
      }
    } else if (key == "q" || key == "esc" || key == "backspace") {
      m.detail = false;
    }
    return {std::move(m), {}};
  }
  if (key == "q" || key == "esc") return {std::move(m), Cmd::Quit()};
  if (key.size() == 1 && key[0] >= '1' && key[0] <= '9') {
    const int t = key[0] - '1';
    if (t < kTabCount) return selectTab(std::move(m), t);
    return {std::move(m), {}};
  }
  if (key == "tab" || key == "right") return selectTab(std::move(m), (static_cast<int>(m.active) + 1) % kTabCount);
  if (key == "shift+tab" || key == "left") {
    return selectTab(std::move(m), (static_cast<int>(m.active) + kTabCount - 1) % kTabCount);
  }
  if (key == "r") {
    Cmd c = refreshTab(m);
    return {std::move(m), std::move(c)};
  }
  if ((key == "o" || key == "w") && !m.webURL.empty()) {
    Cmd c = openBrowserCmd(m);
    return {std::move(m), std::move(c)};
  }
  if (key == "l" && m.listen != nullptr) return {std::move(m), toggleListenCmd(m.listen)};
  switch (m.active) {
    case tab::Domains:
      return handleDomainsKey(std::move(m), key);
    case tab::Agents:
      return handleAgentsKey(std::move(m), key);
    case tab::Service:
      return handleServiceKey(std::move(m), key);
    case tab::DNS:
      return handleDNSKey(std::move(m), key);
    case tab::Settings:
      return handleSettingsKey(std::move(m), key);
    case tab::Logs:
      return handleLogsKey(std::move(m), key);
    default:
      return {std::move(m), {}};
  }
}

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace

Cmd svcAction(ServiceManager* svc, std::string name, Result<void> (ServiceManager::*op)()) {
  return Cmd::Call("svcAction " + name, [svc, name, op](const base::Context&) -> std::optional<Msg> {
    auto done = (svc->*op)();
    if (!done) return svcActionMsg{name + " failed", done.error()};
    return svcActionMsg{name + " ok", std::nullopt};
  });
}

Cmd Cmd::Batch(std::vector<Cmd> cmds) {
  Cmd c;
  c.kind = Kind::Batch;
  c.name = "batch";
  for (auto& one : cmds) {
    if (one) c.batch.push_back(std::move(one));
  }
  return c;
}

Cmd Init(const model& m) {
  return Cmd::Batch({fetchOverview(m.api), fetchSvcStatus(m.svc), fetchSystem(m.system), fetchCerts(m.api),
                     fetchAgents(m.api), tickCmd(m.clock)});
}

std::pair<model, Cmd> Update(model m, const Msg& msg) {
  return std::visit(
      overloaded{
          [&](const KeyMsg& k) { return handleKey(std::move(m), k.Key); },
          // Nothing outside an edit field takes pasted text.
          [&](const PasteMsg& p) {
            if (m.active == tab::Settings && m.set.editing) m = handleSettingsPaste(std::move(m), p.Text);
            return std::pair<model, Cmd>{std::move(m), {}};
          },
          [&](const WindowSizeMsg& w) {
            m.width = w.Width;
            m.height = w.Height;
            return std::pair<model, Cmd>{std::move(m), {}};
          },
          [&](const tickMsg& t) {
            m.lastRefresh = t.At;
            Cmd c = Cmd::Batch({fetchOverview(m.api), fetchSystem(m.system), fetchSvcStatus(m.svc), tickCmd(m.clock)});
            return std::pair<model, Cmd>{std::move(m), std::move(c)};
          },
          [&](const overviewMsg& o) {
            m.overview = o.Value;
            m.err.reset();
            return std::pair<model, Cmd>{std::move(m), {}};
          },
          [&](const sysMsg& s) {
            m.sys = s.Value;
            return std::pair<model, Cmd>{std::move(m), {}};
          },
          [&](const certsMsg& c) {
            m.certs = std::make_shared<const std::vector<Certificate>>(c.Certs);
            m.err.reset();
            const int n = certCount(m);
            if (m.cursor >= n) m.cursor = std::max(0, n - 1);
            m.status = fmt::format("{} certificate(s)", n);
            return std::pair<model, Cmd>{std::move(m), {}};
          },
          [&](const agentsMsg& a) {
            m.agents = std::make_shared<const std::vector<Agent>>(a.Agents);
            m.err.reset();
            return std::pair<model, Cmd>{std::move(m), {}};
          },
          [&](const svcStatusMsg& s) {
            m.svcStatus = s.Status;
            return std::pair<model, Cmd>{std::move(m), {}};
          },
          [&](const errMsg& e) {
            m.err = e.err;
            return std::pair<model, Cmd>{std::move(m), {}};
          },
          [&](const renewedMsg&) {
            m.status = "Renewal requested; refreshing...";
            Cmd c = fetchCerts(m.api);
            return std::pair<model, Cmd>{std::move(m), std::move(c)};
          },
          [&](const svcActionMsg& a) {
            m.svcMsg = a.err ? a.msg + ": " + a.err->Message() : a.msg;
            Cmd c = fetchSvcStatus(m.svc);
            return std::pair<model, Cmd>{std::move(m), std::move(c)};
          },
          [&](const dnsProbeMsg& p) { return std::pair<model, Cmd>{applyProbeResults(std::move(m), p.results), {}}; },
          [&](const dnsSavedMsg& d) { return std::pair<model, Cmd>{applyDNSSaved(std::move(m), d.err), {}}; },
          [&](const settingsSavedMsg& s) {
            return std::pair<model, Cmd>{applySettingsSaved(std::move(m), s.err), {}};
          },
          [&](const settingsTestMsg& t) { return std::pair<model, Cmd>{applySettingsTest(std::move(m), t.res), {}}; },
          [&](const listenMsg& l) {
            m.status = l.err ? "Listen address not changed: " + l.err->Message()
                             : "Listen address set to " + l.addr + " - takes effect after a restart";
            return std::pair<model, Cmd>{std::move(m), {}};
          },
      },
      msg);
}

}  // namespace quorvane::tui
