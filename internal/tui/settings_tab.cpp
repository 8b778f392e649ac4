// The Settings tab: web port, outbound proxy and its exceptions.

#include <algorithm>

#include "base/hostport.h"
#include "base/strings.h"
#include "netproxy/proxy.h"
#include "tui/input.h"
#include "tui/model_internal.h"
#include "tui/styles_internal.h"

namespace quorvane::tui {
namespace {

constexpr auto kProxyTestLimit = std::chrono::seconds(15);
constexpr std::array<std::string_view, kSettingsRows> kLabels{"Web port", "Proxy URL", "Exceptions"};
constexpr int kLabelWidth = 14;
// The edit buffer holds at most one paste's worth of text; typing or
// pasting beyond it is dropped rather than growing the console's memory.
constexpr std::size_t kMaxInput = Decoder::kMaxPaste;

std::string addrPort(std::string_view addr) {
  auto hp = base::SplitHostPort(addr);
  return hp ? hp->Port : std::string();
}

std::string addrHost(std::string_view addr) {
  auto hp = base::SplitHostPort(addr);
  return hp ? hp->Host : std::string();
}

const std::string& fieldEnv(const settingsState& s, int row) {
  static const std::string none;
  switch (row) {
    case kPortRow:
      return s.values.HTTPAddrEnv;
    case kProxyRow:
      return s.values.ProxyURLEnv;
    case kExceptionsRow:
      return s.values.NoProxyEnv;
    default:
      return none;
  }
}

// A pasted line break stays in the buffer (the exceptions take one entry
// per line) but is shown as a replacement character on the one form line.
std::string oneLine(std::string text) {
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
    text.replace(at, 1, "\xef\xbf\xbd");
  }
  return text;
}

bool canRestart(const model& m) { return m.svc != nullptr && m.svcStatus == "running"; }

void setMsg(settingsState& s, std::string msg, bool err) {
  s.msg = std::move(msg);
  s.msgErr = err;
}

std::vector<std::string> exceptionsOf(std::string_view text) { return netproxy::SplitList({std::string(text)}); }

Cmd saveSettings(Settings* settings, SettingsUpdate update) {
  return Cmd::Call("saveSettings", [settings, update = std::move(update)](const base::Context&) -> std::optional<Msg> {
    auto done = settings->Save(update);
    if (!done) return settingsSavedMsg{done.error()};
    return settingsSavedMsg{std::nullopt};
  });
}

Cmd testProxy(Settings* settings, std::string proxy, std::vector<std::string> exceptions) {
  return Cmd::Call("testProxy", [settings, proxy = std::move(proxy), exceptions = std::move(exceptions)](
                                    const base::Context& parent) -> std::optional<Msg> {
    return settingsTestMsg{withLimit(parent, kProxyTestLimit, [&](const base::Context& ctx) {
      return settings->TestProxy(ctx, proxy, exceptions);
    })};
  });
}

// Whether the key types text: one character, the space included, rather
// than a named key such as "enter" or "f1".
bool typesText(std::string_view key) {
  if (key.empty()) return false;
  const auto b = static_cast<unsigned char>(key[0]);
  if (key.size() == 1) return b >= 0x20 && b != 0x7f;
  return b >= 0x80;
}

void append(std::string& input, std::string_view text) {
  if (input.size() >= kMaxInput) return;
  text = cutBytes(text, kMaxInput - input.size());
  input += text;
}

void dropLastCodePoint(std::string& s) {
  if (s.empty()) return;
  std::size_t i = s.size() - 1;
  // Back over continuation bytes to the start of the last character; an
  // invalid byte on its own goes alone.
  std::size_t start = i;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80 && i - start < 3) --start;
  char32_t cp = 0;
  bool valid = false;
  if (textdetail::DecodeUTF8(s, start, cp, valid) == static_cast<int>(s.size() - start) && valid) {
    s.resize(start);
  } else {
    s.resize(i);
  }
}

std::pair<model, Cmd> startSave(model m) {
  auto& s = m.set;
  auto port = checkPort(s.form[kPortRow]);
  if (!port) {
    setMsg(s, "not saved: " + port.error().Message(), true);
    return {std::move(m), {}};
  }
  const std::string proxy(base::TrimSpace(s.form[kProxyRow]));
  if (auto r = netproxy::Validate(proxy); !r) {
    setMsg(s, "not saved: " + r.error().Message(), true);
    return {std::move(m), {}};
  }
  auto exceptions = exceptionsOf(s.form[kExceptionsRow]);
  if (auto r = netproxy::ValidateExceptions(exceptions); !r) {
    setMsg(s, "not saved: " + r.error().Message(), true);
    return {std::move(m), {}};
  }
  setMsg(s, "saving...", false);
  Cmd c = saveSettings(m.settings, SettingsUpdate{.Port = *port, .ProxyURL = proxy, .NoProxy = std::move(exceptions)});
  return {std::move(m), std::move(c)};
}

std::pair<model, Cmd> startTest(model m) {
  auto& s = m.set;
  if (s.testing) return {std::move(m), {}};
  std::string proxy(base::TrimSpace(s.form[kProxyRow]));
  auto exceptions = exceptionsOf(s.form[kExceptionsRow]);
  if (auto r = netproxy::Validate(proxy); !r) {
    setMsg(s, r.error().Message(), true);
    return {std::move(m), {}};
  }
  if (auto r = netproxy::ValidateExceptions(exceptions); !r) {
    setMsg(s, r.error().Message(), true);
    return {std::move(m), {}};
  }
  s.testing = true;
  s.test.reset();
  setMsg(s, "testing the connection to " + m.settings->ProxyTestHost() + "...", false);
  Cmd c = testProxy(m.settings, std::move(proxy), std::move(exceptions));
  return {std::move(m), std::move(c)};
}

model confirmEdit(model m) {
  auto& s = m.set;
  auto value = validateField(s.cursor, s.input);
  if (!value) {
    setMsg(s, value.error().Message(), true);
    return m;
  }
  s.form[static_cast<std::size_t>(s.cursor)] = *value;
  s.editing = false;
  s.input.clear();
  s.dirty = formChanged(s);
  setMsg(s, s.dirty ? "unsaved changes - press s to save" : "", false);
  if (s.cursor == kPortRow && *value != addrPort(s.values.RunningAddr)) {
    auto port = checkPort(*value);
    if (port && m.settings->PortInUse(*port)) {
      setMsg(s, "port " + *value + " is already in use on this machine; the web interface cannot start there", true);
    }
  }
  return m;
}

}  // namespace

Result<int> checkPort(std::string_view text) {
  auto n = base::ParsePort(base::TrimSpace(text));
  if (!n) return Error("the port must be a number from 1 to 65535");
  return *n;
}

Result<std::string> validateField(int row, std::string_view text) {
  const std::string trimmed(base::TrimSpace(text));
  switch (row) {
    case kPortRow: {
      QV_ASSIGN_OR_RETURN(auto port, checkPort(trimmed));
      return std::to_string(port);
    }
    case kProxyRow:
      QV_RETURN_IF_ERROR(netproxy::Validate(trimmed));
      return trimmed;
    case kExceptionsRow: {
      auto entries = exceptionsOf(trimmed);
      QV_RETURN_IF_ERROR(netproxy::ValidateExceptions(entries));
      return base::Join(entries, ", ");
    }
    default:
      return trimmed;
  }
}

bool formChanged(const settingsState& s) {
  return addrPort(s.values.HTTPAddr) != s.form[kPortRow] || base::TrimSpace(s.form[kProxyRow]) != s.values.ProxyURL ||
         base::Join(exceptionsOf(s.form[kExceptionsRow]), ",") != base::Join(s.values.NoProxy, ",");
}

void loadSettings(model& m) {
  if (m.settings == nullptr) return;
  auto& s = m.set;
  s.values = m.settings->Current();
  s.form = {addrPort(s.values.HTTPAddr), s.values.ProxyURL, base::Join(s.values.NoProxy, ", ")};
  s.dirty = false;
}

std::pair<model, Cmd> handleSettingsKey(model m, const std::string& key) {
  if (m.settings == nullptr) return {std::move(m), {}};
  auto& s = m.set;
  if (key == "k" || key == "up") {
    if (s.cursor > 0) --s.cursor;
  } else if (key == "j" || key == "down") {
    if (s.cursor < kSettingsRows - 1) ++s.cursor;
  } else if (key == "enter") {
    if (const auto& env = fieldEnv(s, s.cursor); !env.empty()) {
      setMsg(s, "set by the environment variable " + env + "; change it there", true);
    } else {
      s.editing = true;
      s.input = s.form[static_cast<std::size_t>(s.cursor)];
      setMsg(s, "", false);
    }
  } else if (key == "s") {
    return startSave(std::move(m));
  } else if (key == "t") {
    return startTest(std::move(m));
  } else if (key == "R") {
    if (s.saved && canRestart(m)) {
      m.svcMsg = "restarting the service...";
      Cmd c = svcAction(m.svc, "restart", &ServiceManager::Restart);
      return {std::move(m), std::move(c)};
    }
  }
  return {std::move(m), {}};
}

model handleSettingsEditKey(model m, const std::string& key) {
  auto& s = m.set;
  if (key == "esc") {
    s.editing = false;
    s.input.clear();
    setMsg(s, "", false);
  } else if (key == "enter") {
    return confirmEdit(std::move(m));
  } else if (key == "backspace") {
    dropLastCodePoint(s.input);
  } else if (typesText(key)) {
    append(s.input, key);
  }
  return m;
}

model handleSettingsPaste(model m, const std::string& text) {
  append(m.set.input, text);
  return m;
}

model applySettingsSaved(model m, const std::optional<Error>& err) {
  auto& s = m.set;
  if (err) {
    setMsg(s, "save failed: " + err->Message(), true);
    return m;
  }
  loadSettings(m);
  s.saved = true;
  m.svcMsg.clear();
  setMsg(s, "Saved - takes effect after a restart", false);
  return m;
}

model applySettingsTest(model m, const ProxyTestResult& res) {
  m.set.testing = false;
  m.set.test = res;
  setMsg(m.set, "", false);
  return m;
}

Text settingsView(const model& m) {
  if (m.settings == nullptr) {
    return unavailableView("Settings",
                           "Settings are not available here; set server.http_addr and proxy.url in the config file.");
  }
  const auto& s = m.set;
  const int width = std::max(40, (m.width > 0 ? m.width : 80) - 6);
  Text out = Text("Settings", styles::Heading) + "\n\n";
  out += Text("  The web interface port and the proxy for internet connections (updates,", styles::Dim) + "\n";
  out += Text("  certificate authorities, DNS providers, notifications); saved to config.yaml.", styles::Dim) +
         "\n\n";

  for (int row = 0; row < kSettingsRows; ++row) {
    const bool here = row == s.cursor;
    const auto& form = s.form[static_cast<std::size_t>(row)];
    out += here ? Text("> ", styles::Selected) : Text("  ");
    const Text label(kLabels[static_cast<std::size_t>(row)]);
    out += padRight(here ? label.Styled(styles::Selected) : label, kLabelWidth) + " ";
    if (s.editing && here) {
      out += Text(oneLine(row == kProxyRow ? netproxy::Mask(s.input) : s.input) + "_", styles::Key);
    } else if (row == kPortRow) {
      const std::string host = addrHost(m.listen != nullptr ? m.listen->Addr() : s.values.HTTPAddr);
      out += Text(form) + "  " + Text("listens on " + base::JoinHostPort(host, form), styles::Dim);
      const std::string running = addrPort(s.values.RunningAddr);
      if (!s.values.RunningAddr.empty() && running != form) {
        out += Text(", now running on port " + running, styles::Dim);
      }
    } else if (row == kProxyRow) {
      out += form.empty() ? Text("not set - HTTPS_PROXY or the Windows proxy applies", styles::Dim)
                          : Text(netproxy::Mask(form));
    } else {
      out += form.empty() ? Text("none", styles::Dim) : Text(form);
    }
    if (const auto& env = fieldEnv(s, row); !env.empty()) {
      out += "  " + Text("set by " + env + " (read-only)", styles::Warning);
    }
    out += "\n";
  }

  out += "\n  " + padRight(Text("Always direct", styles::Dim), kLabelWidth) + " " +
         Text(base::Join(std::vector<std::string>(netproxy::kAlwaysDirect.begin(), netproxy::kAlwaysDirect.end()),
                         ", "),
              styles::Dim) +
         "\n";
  out += "  " + padRight(Text("Proxy in use", styles::Dim), kLabelWidth) + " ";
  if (s.values.ActiveProxy.empty()) {
    out += Text("none - direct connections", styles::Dim);
  } else {
    out += Text(netproxy::Mask(s.values.ActiveProxy));
    if (!s.values.ActiveSource.empty()) out += Text(" (from " + s.values.ActiveSource + ")", styles::Dim);
  }
  out += "\n";

  if (s.test) {
    out += "\n";
    if (s.test->OK) {
      out += wrapped("Connection OK: " + s.test->Detail, width, "  ", styles::Success);
    } else {
      std::string line = "Connection failed";
      if (!s.test->Problem.empty()) line += " (" + s.test->Problem + ")";
      out += wrapped(line + ": " + s.test->Detail, width, "  ", styles::Error);
    }
    if (!s.test->Hint.empty()) out += wrapped(s.test->Hint, width, "  ", styles::Warning);
  }
  if (!s.msg.empty()) {
    const Style& style = s.msgErr ? styles::Error : s.dirty ? styles::Warning : s.saved ? styles::Success : styles::Dim;
    out += "\n" + wrapped(s.msg, width, "  ", style);
  }
  if (s.saved && !s.editing) {
    out += Text(canRestart(m) ? "  Press R to restart the service now."
                              : "  Restart quorvane-server to apply: quit with q and start it again, or restart the "
                                "service.",
                styles::Dim) +
           "\n";
    if (!m.svcMsg.empty()) out += Text("  " + m.svcMsg, styles::Dim) + "\n";
  }

  if (s.editing) {
    return out + helpBar({hint("enter", "confirm"), hint("esc", "cancel"), hint("backspace", "delete")});
  }
  std::vector<Text> hints{hint("↑/↓", "move"), hint("enter", "edit"), hint("t", "test connection"), hint("s", "save")};
  if (s.saved && canRestart(m)) hints.push_back(hint("R", "restart service"));
  hints.push_back(hint("←/→", "tabs"));
  hints.push_back(hint("q", "quit"));
  return out + helpBar(hints);
}

Text wrapped(std::string_view text, int width, std::string_view indent, const Style& style) {
  const int room = std::max(1, width - DisplayWidth(indent));
  Text out;
  std::string line;
  int used = 0;
  const auto flush = [&] {
    out += Text(std::string(indent) + line, style) + "\n";
    line.clear();
    used = 0;
  };
  for (auto word : base::Split(text, " ")) {
    if (word.empty()) continue;
    const int w = DisplayWidth(word);
    if (used > 0 && used + 1 + w > room) flush();
    if (used > 0) {
      line += ' ';
      ++used;
    }
    // A word wider than a line is cut into pieces that fit.
    ForEachGlyph(word, [&](const Glyph& g) {
      if (used + g.Width > room && used > 0) flush();
      line += g.Bytes;
      used += g.Width;
    });
  }
  if (used > 0 || out.Empty()) flush();
  return out;
}

}  // namespace quorvane::tui
