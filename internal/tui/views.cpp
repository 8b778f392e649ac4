// View and every tab view of the console.

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/timefmt.h"
#include "tui/model_internal.h"
#include "tui/styles_internal.h"

namespace quorvane::tui {
namespace {

constexpr std::array<std::string_view, kTabCount> kTabLabels{"Dashboard", "Domains", "Agents", "DNS",
                                                             "Service",   "Settings", "Logs"};

// Three lines of box-drawing letters, three columns each with one blank
// between: 31 columns.
constexpr std::array<std::array<std::string_view, 3>, 8> kLogo{{
    {"╭─╮", "│ │", "╰─┼"},  // Q
    {"╷ ╷", "│ │", "╰─╯"},  // U
    {"╭─╮", "│ │", "╰─╯"},  // O
    {"╭─╮", "├┬╯", "╵╰╴"},  // R
    {"╷ ╷", "╰╮╭", " ╵ "},  // V
    {"╭─╮", "├─┤", "╵ ╵"},  // A
    {"╭─╮", "│ │", "╵ ╵"},  // N
    {"╭─╴", "├─ ", "╰─╴"},  // E
}};

int heightOr24(const model& m) { return m.height > 0 ? m.height : 24; }
int widthOr80(const model& m) { return m.width > 0 ? m.width : 80; }

std::string twoDigits(int v) { return fmt::format("{:02}", v); }

std::string cutName(std::string_view name) {
  if (name.size() <= 30) return std::string(name);
  return std::string(cutBytes(name, 29)) + "…";
}

Text header(const model& m) {
  Text out;
  for (int line = 0; line < 3; ++line) {
    std::string row;
    for (std::size_t letter = 0; letter < kLogo.size(); ++letter) {
      if (letter > 0) row += ' ';
      row += kLogo[letter][static_cast<std::size_t>(line)];
    }
    out += Text(row, styles::Title) + "\n";
  }
  out += Text("certificate manager", styles::Dim) + "\n\n";
  // The tab bar.
  for (int t = 0; t < kTabCount; ++t) {
    if (t > 0) out += Text("|", styles::Dim);
    const std::string label = " " + std::string(kTabLabels[static_cast<std::size_t>(t)]) + " ";
    out += Text(label, t == static_cast<int>(m.active) ? styles::ActiveTab : styles::Tab);
  }
  return out;
}

Text statusBar(const model& m) {
  const std::string left = "  " + m.status;
  std::string right;
  if (!base::IsZero(m.lastRefresh)) {
    const auto c = base::ToLocal(m.lastRefresh);
    right = "refreshed " + twoDigits(c.Hour) + ":" + twoDigits(c.Minute) + ":" + twoDigits(c.Second) + "  ";
  }
  const long gap = std::max<long>(1, static_cast<long>(widthOr80(m)) - static_cast<long>(left.size()) -
                                         static_cast<long>(right.size()));
  return Text(left + std::string(static_cast<std::size_t>(gap), ' ') + right, styles::StatusBar);
}

// A list that scrolls: top, the list's lines, bottom. When the whole does
// not fit in maxBreaks line breaks, only a window of the list is drawn,
// the one that ends at the focused line once it is past the first screen.
Text scrolled(const Text& top, int count, int focus, const std::function<Text(int)>& line, const Text& bottom,
              int maxBreaks) {
  Text out = top;
  const int room = std::max(1, maxBreaks - top.LineBreaks() - bottom.LineBreaks());
  int start = 0;
  int end = count;
  if (count > room) {
    start = std::clamp(focus - room + 1, 0, count - room);
    end = start + room;
  }
  for (int i = start; i < end; ++i) out += line(i) + "\n";
  return out + bottom;
}

// Card: a rounded border around text padded by one column, the given width
// inside the border. Lines wider than the room are wrapped.
std::vector<Text> card(const Text& content, int width) {
  const int room = std::max(1, width - 2);
  std::vector<Text> rows;
  for (const auto& line : content.Lines()) {
    Text row;
    int used = 0;
    for (const auto& span : line.Spans()) {
      std::string piece;
      ForEachGlyph(span.Text, [&](const Glyph& g) {
        if (used + g.Width > room) {
          row += Text(piece, span.Attr);
          rows.push_back(row);
          row = Text();
          piece.clear();
          used = 0;
        }
        piece += g.Bytes;
        used += g.Width;
      });
      row += Text(piece, span.Attr);
    }
    rows.push_back(row);
  }
  std::string rule;
  for (int i = 0; i < width; ++i) rule += "─";
  std::vector<Text> out;
  out.push_back(Text("╭" + rule + "╮", styles::CardBorder));
  for (const auto& r : rows) {
    out.push_back(Text("│", styles::CardBorder) + " " + padRight(r, room) + " " + Text("│", styles::CardBorder));
  }
  out.push_back(Text("╰" + rule + "╯", styles::CardBorder));
  return out;
}

Text cardRows(std::string_view title, const std::vector<std::pair<std::string_view, Text>>& rows) {
  Text out = Text(title, styles::Title) + "\n\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += "\n";
    out += padRight(Text(rows[i].first, styles::Dim), 10) + "  " + rows[i].second;
  }
  return out;
}

Text joinColumns(const std::vector<Text>& left, int leftWidth, const std::vector<Text>& right) {
  Text out;
  const std::size_t n = std::max(left.size(), right.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += "\n";
    out += padRight(i < left.size() ? left[i] : Text(), leftWidth);
    if (i < right.size()) out += right[i];
  }
  return out;
}

std::string listenDirection(std::string_view addr) {
  if (addr.starts_with("127.0.0.1:") || addr.starts_with("localhost:") || addr.starts_with("[::1]:")) {
    return "→ all interfaces";
  }
  return "→ localhost only";
}

Text dashboardView(const model& m) {
  Text out;
  const std::string notice = m.noticeFunc ? m.noticeFunc() : m.notice;
  if (!notice.empty()) out += Text(notice, styles::Warning.MadeBold()) + "\n\n";
  const int width = std::max(20, (widthOr80(m) - 10) / 2);
  const auto num = [](std::int64_t v) { return fmt::format("{}", v); };
  const auto& o = m.overview;
  const auto& s = m.sys;
  const auto orDash = [](const std::string& v) { return v.empty() ? Text("-", styles::Dim) : Text(v); };

  std::vector<std::pair<std::string_view, Text>> system;
  if (!m.webURL.empty()) system.emplace_back("URL", Text(m.webURL, styles::Success));
  system.emplace_back("IP", orDash(s.IP));
  system.emplace_back("Listen", orDash(s.ListenAddr));
  system.emplace_back("CPU", Text(fmt::format("{:.1f} %", s.CPUPercent)));
  system.emplace_back("Memory", Text(fmt::format("{:.1f} MiB", s.MemMB)));
  system.emplace_back("Tasks", Text(num(s.Tasks)));
  system.emplace_back("Uptime", uptimeText(s.Uptime));
  std::vector<std::pair<std::string_view, Text>> service{{"Status", svcStatusText(m.svcStatus)}};
  if (m.svc != nullptr) service.emplace_back("Platform", Text(m.svc->Platform()));

  std::vector<Text> left = card(cardRows("Domains", {{"Total", Text(num(o.Domains))},
                                                     {"Active", Text(num(o.DomainsActive), styles::Success)},
                                                     {"Pending", Text(num(o.DomainsPending), styles::Warning)},
                                                     {"Error", Text(num(o.DomainsError), styles::Error)}}),
                                width);
  for (auto& l : card(cardRows("Agents", {{"Total", Text(num(o.Agents))},
                                          {"Online", Text(num(o.AgentsOnline), styles::Success)},
                                          {"Offline", Text(num(o.AgentsOffline), styles::Dim)}}),
                      width)) {
    left.push_back(std::move(l));
  }
  std::vector<Text> right = card(cardRows("System", system), width);
  for (auto& l : card(cardRows("Service", service), width)) right.push_back(std::move(l));
  out += joinColumns(left, width + 2 + 2, right) + "\n";

  std::vector<Text> hints{hint("1-7/←/→", "tabs")};
  if (!m.webURL.empty()) hints.push_back(hint("o", "web"));
  if (m.listen != nullptr) hints.push_back(hint("l", "listen " + listenDirection(m.listen->Addr())));
  hints.push_back(hint("r", "refresh"));
  hints.push_back(hint("q", "quit"));
  return out + helpBar(hints);
}

Text domainsView(const model& m, int maxBreaks, base::Time now) {
  if (m.certs->empty()) {
    return Text("No certificates yet.", styles::Dim) + "\n" +
           helpBar({hint("←/→", "tabs"), hint("r", "refresh"), hint("q", "quit")});
  }
  struct group {
    std::string_view title;
    Style style;
  };
  const group groups[] = {{"Active", styles::Success},
                          {"Pending", styles::Warning},
                          {"Error", styles::Error},
                          {"Other", styles::Dim}};
  const auto order = sortedCertIndices(m);
  // The list's lines: a heading (-1 - group), a row (its display position)
  // or the empty line after a group (-100).
  constexpr int kGap = -100;
  std::vector<int> lines;
  lines.reserve(order.size() + 12);
  int focus = 0;
  std::size_t pos = 0;
  for (int g = 0; g < 4; ++g) {
    const std::size_t first = pos;
    while (pos < order.size() && certGroup((*m.certs)[order[pos]].Status) == g) ++pos;
    if (pos == first) continue;
    lines.push_back(-1 - g);
    for (std::size_t i = first; i < pos; ++i) {
      if (static_cast<int>(i) == m.cursor) focus = static_cast<int>(lines.size());
      lines.push_back(static_cast<int>(i));
    }
    lines.push_back(kGap);
  }
  std::array<int, 4> counts{};
  for (auto i : order) ++counts[static_cast<std::size_t>(certGroup((*m.certs)[i].Status))];
  const int selected = m.cursor < static_cast<int>(order.size()) ? m.cursor : -1;
  const auto line = [&](int n) -> Text {
    const int what = lines[static_cast<std::size_t>(n)];
    if (what == kGap) return Text();
    if (what < 0) {
      const auto& g = groups[-1 - what];
      return Text(fmt::format("{}  ({})", g.title, counts[static_cast<std::size_t>(-1 - what)]), g.style.MadeBold());
    }
    const auto& c = (*m.certs)[order[static_cast<std::size_t>(what)]];
    Text row = padRight(Text(cutName(c.CommonName)), 30) + " " + padRight(statusText(c.Status), 12) + " " +
               expiryText(c.NotAfter, now);
    if (what == selected) return Text("> ", styles::Selected) + row.Styled(styles::Selected);
    return Text("  ") + row;
  };
  const Text help =
      helpBar({hint("↑/↓", "move"), hint("enter", "details"), hint("R", "renew"), hint("←/→", "tabs"), hint("q", "quit")});
  return scrolled(Text(), static_cast<int>(lines.size()), focus, line, help, maxBreaks);
}

Text detailView(const model& m, base::Time now) {
  const int idx = selectedCertIdx(m);
  if (idx < 0) return Text();
  const auto& c = (*m.certs)[static_cast<std::size_t>(idx)];
  Text out = Text("Certificate detail", styles::Heading) + "\n\n";
  const auto row = [&](std::string_view label, const Text& value) {
    out += Text("  ") + padRight(Text(label, styles::Dim), 16) + " " + value + "\n";
  };
  row("Common name", Text(c.CommonName));
  if (!c.SANs.empty()) row("SANs", Text(base::Join(c.SANs, ", ")));
  row("Status", statusText(c.Status));
  row("Key type", Text(c.KeyType));
  row("Challenge", Text(c.Challenge));
  row("Account", Text(c.AccountEmail));
  row("Expires", expiryText(c.NotAfter, now));
  if (c.LastRenewedAt) row("Last renewed", lastSeenText(c.LastRenewedAt));
  if (!c.LastError.empty()) row("Last error", Text(c.LastError, styles::Error));
  return out + "\n" + helpBar({hint("R", "renew"), hint("esc", "back")});
}

Text agentsView(const model& m, int maxBreaks) {
  const Text heading = Text("Agents", styles::Heading) + "\n\n";
  if (m.agents->empty()) {
    return heading + Text("No agents enrolled yet.", styles::Dim) + "\n\n" +
           helpBar({hint("←/→", "tabs"), hint("r", "refresh"), hint("q", "quit")});
  }
  const Text top =
      heading + Text(fmt::format("  {:<30} {:<12} {:<16}", "NAME/HOST", "STATUS", "LAST SEEN"), styles::Heading) + "\n";
  const int n = static_cast<int>(m.agents->size());
  const auto line = [&](int i) -> Text {
    const auto& a = (*m.agents)[static_cast<std::size_t>(i)];
    Text row = padRight(Text(cutName(a.Display())), 30) + " " + padRight(agentStatusText(a.Status), 12) + " " +
               lastSeenText(a.LastSeen);
    if (i == m.cursor) return Text("> ", styles::Selected) + row.Styled(styles::Selected);
    return Text("  ") + row;
  };
  const Text bottom = Text("\n") + Text(fmt::format("{} agent(s)", n), styles::Dim) + "\n" +
                      helpBar({hint("↑/↓", "move"), hint("←/→", "tabs"), hint("r", "refresh"), hint("q", "quit")});
  return scrolled(top, n, std::clamp(m.cursor, 0, n - 1), line, bottom, maxBreaks);
}

Text serviceView(const model& m) {
  Text out = Text("Service management", styles::Heading) + "\n\n";
  const auto row = [&](std::string_view label, const Text& value) {
    out += Text("  ") + padRight(Text(label, styles::Dim), 12) + " " + value + "\n";
  };
  row("Status", svcStatusText(m.svcStatus));
  if (m.svc == nullptr) {
    return out + "\n" + Text("Service management is not available.", styles::Dim) + "\n\n" +
           helpBar({hint("←/→", "tabs"), hint("q", "quit")});
  }
  row("Platform", Text(m.svc->Platform()));
  if (!m.svcMsg.empty()) out += Text("\n  ") + Text(m.svcMsg, styles::Dim) + "\n";
  return out + "\n" +
         helpBar({hint("i", "install"), hint("u", "uninstall"), hint("s", "start"), hint("x", "stop"),
                  hint("←/→", "tabs"), hint("q", "quit")});
}

Text logsView(const model& m) {
  std::string title = "Live logs";
  if (!m.logTail) title += fmt::format("  (scrolled +{})", m.logOffset);
  Text out = Text(title, styles::Heading) + "\n\n";
  if (!m.logs) {
    return out + Text("Live logging is not available.", styles::Dim) + "\n\n" +
           helpBar({hint("←/→", "tabs"), hint("q", "quit")});
  }
  const auto lines = m.logs->Lines();
  if (lines.empty()) {
    out += Text("No log output yet.", styles::Dim) + "\n";
  } else {
    const long n = static_cast<long>(lines.size());
    const long end = std::max(0L, n - m.logOffset);
    const long start = std::max(0L, end - logCapacity(m));
    for (long i = start; i < end; ++i) {
      std::string_view line = lines[static_cast<std::size_t>(i)];
      std::string shown(line);
      if (m.width > 1 && line.size() > static_cast<std::size_t>(m.width)) {
        shown = std::string(cutBytes(line, static_cast<std::size_t>(m.width - 1))) + "…";
      }
      out += logLineStyle(shown) + "\n";
    }
  }
  return out + "\n" + helpBar({hint("↑/↓", "scroll"), hint("end", "follow"), hint("←/→", "tabs"), hint("q", "quit")});
}

}  // namespace

std::vector<std::size_t> sortedCertIndices(const model& m) {
  std::vector<std::size_t> out;
  out.reserve(m.certs->size());
  for (int g = 0; g < 4; ++g) {
    for (std::size_t i = 0; i < m.certs->size(); ++i) {
      if (certGroup((*m.certs)[i].Status) == g) out.push_back(i);
    }
  }
  return out;
}

int selectedCertIdx(const model& m) {
  if (m.cursor < 0 || static_cast<std::size_t>(m.cursor) >= m.certs->size()) return -1;
  return static_cast<int>(sortedCertIndices(m)[static_cast<std::size_t>(m.cursor)]);
}

Text unavailableView(std::string_view heading, std::string_view text) {
  return Text(heading, styles::Heading) + "\n\n" + Text(text, styles::Dim) + "\n" +
         helpBar({hint("←/→", "tabs"), hint("q", "quit")});
}

int logCapacity(const model& m) { return std::max(3, heightOr24(m) - 13); }

Text View(const model& m) {
  const base::Time now = m.clock->Now();
  Text out = header(m) + "\n\n";
  if (m.err) out += Text("Error: " + m.err->Message(), styles::Error) + "\n\n";
  const int h = heightOr24(m);
  const int room = std::max(0, h - 2 - out.LineBreaks());
  switch (m.active) {
    case tab::Dashboard:
      out += dashboardView(m);
      break;
    case tab::Domains:
      out += m.detail && !m.certs->empty() ? detailView(m, now) : domainsView(m, room, now);
      break;
    case tab::Agents:
      out += agentsView(m, room);
      break;
    case tab::DNS:
      out += dnsView(m);
      break;
    case tab::Service:
      out += serviceView(m);
      break;
    case tab::Settings:
      out += settingsView(m);
      break;
    case tab::Logs:
      out += logsView(m);
      break;
  }
  if (h <= 1) return statusBar(m);
  int breaks = out.LineBreaks();
  if (breaks > h - 2) {
    // Too tall for the terminal: the status bar keeps the last line.
    auto lines = out.Lines();
    out = Text();
    for (int i = 0; i < h - 1; ++i) {
      if (i > 0) out += "\n";
      out += lines[static_cast<std::size_t>(i)];
    }
    breaks = out.LineBreaks();
  }
  if (breaks < h - 2) out += Text(std::string(static_cast<std::size_t>(h - 2 - breaks), '\n'));
  return out + "\n" + statusBar(m);
}

std::string Agent::Display() const {
  if (!Name.empty()) return Name;
  if (!Hostname.empty()) return Hostname;
  return ID;
}

}  // namespace quorvane::tui
