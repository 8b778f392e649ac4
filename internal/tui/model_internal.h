#pragma once

// The console's state, its messages and commands, and the three functions
// the loop calls: Init, Update and View. Included by tui/*.cpp and the
// package's tests only.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "tui/log_buffer.h"
#include "tui/text.h"
#include "tui/tui.h"

namespace quorvane::tui {

// Tabs in display order.
enum class tab : int { Dashboard = 0, Domains, Agents, DNS, Service, Settings, Logs };
inline constexpr int kTabCount = 7;

struct KeyMsg {
  std::string Key;
};
struct PasteMsg {
  std::string Text;
};
struct WindowSizeMsg {
  int Width = 0;
  int Height = 0;
};
struct tickMsg {
  base::Time At;
};
struct overviewMsg {
  tui::Overview Value;
};
struct sysMsg {
  SysStats Value;
};
struct certsMsg {
  std::vector<Certificate> Certs;
};
struct agentsMsg {
  std::vector<Agent> Agents;
};
struct svcStatusMsg {
  std::string Status;
};
struct svcActionMsg {
  std::string msg;
  std::optional<Error> err;
};
struct renewedMsg {
  std::string id;
};
struct listenMsg {
  std::string addr;
  std::optional<Error> err;
};
struct errMsg {
  Error err;
};
struct dnsProbeMsg {
  std::vector<resolvers::ProbeResult> results;
};
struct dnsSavedMsg {
  std::optional<Error> err;
};
struct settingsSavedMsg {
  std::optional<Error> err;
};
struct settingsTestMsg {
  ProxyTestResult res;
};

using Msg = std::variant<KeyMsg, PasteMsg, WindowSizeMsg, tickMsg, overviewMsg, sysMsg, certsMsg, agentsMsg,
                         svcStatusMsg, svcActionMsg, renewedMsg, listenMsg, errMsg, dnsProbeMsg, dnsSavedMsg,
                         settingsSavedMsg, settingsTestMsg>;

// What the loop does after an update: nothing, run a call on a worker
// (which yields at most one message), run a batch concurrently, fire a
// one-shot tick, or quit.
struct Cmd {
  enum class Kind { None, Call, Batch, Tick, Quit };
  // Gets a context that ends when the console closes or the server stops.
  using Fn = std::function<std::optional<Msg>(const base::Context&)>;

  Kind kind = Kind::None;
  std::string name;  // what the call does, for tests
  Fn fn;
  std::vector<Cmd> batch;
  base::Duration after{};

  static Cmd Call(std::string name, Fn fn) { return {Kind::Call, std::move(name), std::move(fn), {}, {}}; }
  static Cmd Batch(std::vector<Cmd> cmds);
  static Cmd Tick(base::Duration after) { return {Kind::Tick, "tick", {}, {}, after}; }
  static Cmd Quit() { return {Kind::Quit, "quit", {}, {}, {}}; }
  explicit operator bool() const { return kind != Kind::None; }
};

inline constexpr auto kTickEvery = std::chrono::seconds(2);

// The Settings tab's rows.
inline constexpr int kPortRow = 0;
inline constexpr int kProxyRow = 1;
inline constexpr int kExceptionsRow = 2;
inline constexpr int kSettingsRows = 3;

// The Settings tab's form.
struct settingsState {
  SettingsValues values;  // as Current gave them at the last load
  std::array<std::string, kSettingsRows> form;  // port, proxy and exceptions as shown and edited
  int cursor = 0;
  bool editing = false;
  std::string input;  // the edit buffer
  std::string msg;
  bool msgErr = false;
  bool dirty = false;  // the form differs from values
  bool saved = false;  // a save succeeded since the console started
  bool testing = false;
  std::optional<ProxyTestResult> test;
};

// One line of the DNS tab.
struct dnsRow {
  std::string entry;  // what is saved: a preset code or the configured entry, trimmed
  std::string name;   // the preset's name, or "Custom"
  std::vector<std::string> addrs;
  bool selected = false;
  std::optional<resolvers::ProbeResult> probe;
};

// The whole console state. Lists are shared and never changed in place, so
// copying the state for every message stays cheap with thousands of rows.
struct model {
  API* api = nullptr;
  ServiceManager* svc = nullptr;
  SystemProvider* system = nullptr;
  std::shared_ptr<LogBuffer> logs;
  std::shared_ptr<const std::vector<Certificate>> certs = std::make_shared<const std::vector<Certificate>>();
  std::shared_ptr<const std::vector<Agent>> agents = std::make_shared<const std::vector<Agent>>();
  tui::Overview overview;
  SysStats sys;
  int cursor = 0;
  tab active = tab::Dashboard;
  bool detail = false;
  bool logTail = true;
  int logOffset = 0;
  int width = 0;
  int height = 0;
  std::string status = "Loading...";
  std::optional<Error> err;
  std::string svcStatus = "unknown";
  std::string svcMsg;
  base::Time lastRefresh{};
  std::string webURL;
  ListenConfig* listen = nullptr;
  std::string notice;
  std::function<std::string()> noticeFunc;
  DNSConfig* dns = nullptr;
  std::vector<dnsRow> dnsRows;
  int dnsCursor = 0;
  std::string dnsMsg;
  bool dnsDirty = false;
  Settings* settings = nullptr;
  settingsState set;
  // Opens the web address; the browser opener unless a test sets another.
  std::function<void(const std::string&)> openURL;
  // The clock the tick reads; the real one unless a test sets another.
  const base::Clock* clock = &base::RealClock::Get();
};

Cmd Init(const model& m);
std::pair<model, Cmd> Update(model m, const Msg& msg);
Text View(const model& m);

// Runs fn with a context that ends after limit or with parent.
template <class F>
auto withLimit(const base::Context& parent, base::Duration limit, F&& fn) {
  auto [ctx, cancel] = base::WithTimeout(parent, limit);
  auto out = fn(ctx);
  cancel();
  return out;
}

// A service action as a command; yields svcActionMsg.
Cmd svcAction(ServiceManager* svc, std::string name, Result<void> (ServiceManager::*op)());

// The Settings tab.
Result<int> checkPort(std::string_view text);
Result<std::string> validateField(int row, std::string_view text);
bool formChanged(const settingsState& s);
void loadSettings(model& m);
std::pair<model, Cmd> handleSettingsKey(model m, const std::string& key);
model handleSettingsEditKey(model m, const std::string& key);
model handleSettingsPaste(model m, const std::string& text);
model applySettingsSaved(model m, const std::optional<Error>& err);
model applySettingsTest(model m, const ProxyTestResult& res);
Text settingsView(const model& m);

// The DNS tab.
std::vector<dnsRow> loadDNSRows(const model& m);
std::vector<std::string> dnsSelection(const model& m);
std::pair<model, Cmd> handleDNSKey(model m, const std::string& key);
model applyProbeResults(model m, const std::vector<resolvers::ProbeResult>& results);
model applyDNSSaved(model m, const std::optional<Error>& err);
Text dnsView(const model& m);

// A tab's heading and the text that says why it has nothing to show.
Text unavailableView(std::string_view heading, std::string_view text);

// Wraps text at blanks to lines of at most width columns, each after
// indent, in style; a word longer than a line is cut.
Text wrapped(std::string_view text, int width, std::string_view indent, const Style& style);

// Shared by the key handlers and the views.
std::vector<std::size_t> sortedCertIndices(const model& m);
int selectedCertIdx(const model& m);
int logCapacity(const model& m);

}  // namespace quorvane::tui
