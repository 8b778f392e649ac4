#pragma once

// Stand-ins for the server's side of the console, and screens read back
// from the renderer's grid, for the package's tests.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "tui/model_internal.h"
#include "tui/screen.h"
#include "tui/terminal.h"

namespace quorvane::tui::testing {

inline base::Time At(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

class fakeAPI final : public API {
 public:
  std::vector<Certificate> certs;
  std::vector<Agent> agents;
  tui::Overview overview;
  std::optional<Error> fail;  // every call fails with it
  std::vector<std::string> renewed;
  // While set, every call waits for its context to end.
  bool hang = false;
  std::atomic<int> running{0};
  std::atomic<int> mostRunning{0};

  Result<std::vector<Agent>> Agents(const base::Context& ctx) override {
    return call<std::vector<Agent>>(ctx, [&] { return agents; });
  }
  Result<std::vector<Certificate>> List(const base::Context& ctx) override {
    return call<std::vector<Certificate>>(ctx, [&] { return certs; });
  }
  Result<tui::Overview> Overview(const base::Context& ctx) override {
    return call<tui::Overview>(ctx, [&] { return overview; });
  }
  Result<void> Renew(const base::Context& ctx, std::string_view id) override {
    auto r = call<int>(ctx, [&] {
      renewed.emplace_back(id);
      return 0;
    });
    if (!r) return r.error();
    return Ok();
  }

 private:
  template <class T, class F>
  Result<T> call(const base::Context& ctx, F&& f) {
    const int now = ++running;
    int seen = mostRunning.load();
    while (now > seen && !mostRunning.compare_exchange_weak(seen, now)) {
    }
    if (hang) ctx.WaitFor(std::chrono::hours(1));
    --running;
    if (hang) return *ctx.Err();
    if (fail) return *fail;
    return f();
  }
};

class fakeService final : public ServiceManager {
 public:
  std::optional<Error> fail;
  std::string status = "running";
  std::vector<std::string> calls;

  Result<void> Install() override { return act("install"); }
  Result<void> Uninstall() override { return act("uninstall"); }
  Result<void> Start() override { return act("start"); }
  Result<void> Stop() override { return act("stop"); }
  Result<void> Restart() override { return act("restart"); }
  Result<std::string> Status() override {
    if (fail) return *fail;
    return status;
  }
  std::string Platform() override { return "linux-systemd"; }

 private:
  Result<void> act(std::string name) {
    calls.push_back(std::move(name));
    if (fail) return *fail;
    return Ok();
  }
};

class fakeListen final : public ListenConfig {
 public:
  std::string addr = "127.0.0.1:8080";
  std::string Addr() override { return addr; }
  Result<std::string> Toggle() override { return addr; }
};

// The time ctx has left; none without a deadline.
inline std::optional<base::Duration> leftOf(const base::Context& ctx) {
  auto d = ctx.Deadline();
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<base::Duration>(*d - std::chrono::steady_clock::now());
}

// Settings with values a test sets; records saves, tests and port checks.
class fakeSettings final : public Settings {
 public:
  SettingsValues values{.HTTPAddr = "127.0.0.1:8443", .RunningAddr = "127.0.0.1:8443"};
  std::vector<int> taken;  // ports PortInUse reports as in use
  std::vector<int> asked;  // ports PortInUse was asked about
  std::optional<Error> saveFails;
  std::vector<SettingsUpdate> saves;
  ProxyTestResult result{.OK = true, .Detail = "HTTP 200 in 12ms"};
  std::vector<std::pair<std::string, std::vector<std::string>>> tests;
  std::optional<base::Duration> limit;  // the time the last test's context had left

  SettingsValues Current() override { return values; }
  bool PortInUse(int port) override {
    asked.push_back(port);
    return std::find(taken.begin(), taken.end(), port) != taken.end();
  }
  Result<void> Save(const SettingsUpdate& update) override {
    saves.push_back(update);
    if (saveFails) return *saveFails;
    values.HTTPAddr = "127.0.0.1:" + std::to_string(update.Port);
    values.ProxyURL = update.ProxyURL;
    values.NoProxy = update.NoProxy;
    return Ok();
  }
  ProxyTestResult TestProxy(const base::Context& ctx, std::string_view proxy_url,
                            const std::vector<std::string>& exceptions) override {
    limit = leftOf(ctx);
    tests.emplace_back(std::string(proxy_url), exceptions);
    return result;
  }
  std::string ProxyTestHost() override { return "check.example"; }
};

// Resolver presets and a configured list a test sets; Probe answers from
// a table by entry.
class fakeDNS final : public DNSConfig {
 public:
  std::vector<resolvers::Preset> presets{{"google", "Google", {"8.8.8.8:53", "8.8.4.4:53"}},
                                         {"quad9", "Quad9", {"9.9.9.9:53", "149.112.112.112:53"}}};
  std::vector<std::string> selected;
  std::optional<Error> saveFails;
  std::vector<std::vector<std::string>> saves;
  std::vector<std::string> failing;  // entries Probe reports as not answering
  std::optional<base::Duration> limit;  // the time the last probe's context had left
  bool hang = false;  // Probe waits until its context ends
  std::atomic<bool> probing{false};

  std::vector<resolvers::Preset> Presets() override { return presets; }
  std::vector<resolvers::ProbeResult> Probe(const base::Context& ctx, const std::vector<std::string>& entries) override {
    limit = leftOf(ctx);
    if (hang) {
      probing = true;
      ctx.WaitFor(std::chrono::hours(1));
    }
    std::vector<resolvers::ProbeResult> out;
    for (const auto& e : entries) {
      const bool bad = std::find(failing.begin(), failing.end(), e) != failing.end();
      out.push_back({.Entry = e, .OK = !bad, .Detail = bad ? "no answer" : "3ms"});
    }
    return out;
  }
  Result<void> Save(const std::vector<std::string>& entries) override {
    saves.push_back(entries);
    if (saveFails) return *saveFails;
    selected = entries;
    return Ok();
  }
  std::vector<std::string> Selected() override { return selected; }
};

// A terminal in memory: the test queues input, the loop's writes are kept.
class fakeTerminal final : public Terminal {
 public:
  Result<void> Enter() override {
    std::lock_guard lock(mu_);
    ++entered;
    inside = true;
    return Ok();
  }
  void Restore() override {
    std::lock_guard lock(mu_);
    if (inside) ++restored;
    inside = false;
    cv_.notify_all();
  }
  TermSize Size() override {
    std::lock_guard lock(mu_);
    return size;
  }
  ReadResult Read(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    ++reads;
    lastTimeout_ = timeout;
    const auto ready = [&] { return !input_.empty() || woken_; };
    if (timeout.count() < 0) {
      cv_.wait(lock, ready);
    } else if (!cv_.wait_for(lock, timeout, ready)) {
      return {ReadStatus::Timeout, {}};
    }
    if (!input_.empty()) {
      ReadResult r = std::move(input_.front());
      input_.pop_front();
      return r;
    }
    woken_ = false;
    return {ReadStatus::Woken, {}};
  }
  void Wake() override {
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_all();
  }
  Result<void> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    written += bytes;
    ++frames;
    cv_.notify_all();
    return Ok();
  }
  std::vector<std::pair<std::string, std::string>> KeyStrings() override { return {}; }

  void Type(std::string bytes) { push({ReadStatus::Data, std::move(bytes)}); }
  void Resize(TermSize s) {
    {
      std::lock_guard lock(mu_);
      size = s;
    }
    push({ReadStatus::Resized, {}});
  }
  void Close() { push({ReadStatus::Closed, {}}); }
  // Waits (bounded) until the written output holds text.
  bool WaitFor(std::string_view text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return written.find(text) != std::string::npos; });
  }
  std::chrono::milliseconds LastTimeout() {
    std::lock_guard lock(mu_);
    return lastTimeout_;
  }
  std::string Written() {
    std::lock_guard lock(mu_);
    return written;
  }

  // Read under the terminal's own lock by the accessors above.
  TermSize size{80, 24};
  int entered = 0;
  int restored = 0;
  bool inside = false;
  int reads = 0;
  int frames = 0;
  std::string written;

 private:
  void push(ReadResult r) {
    std::lock_guard lock(mu_);
    input_.push_back(std::move(r));
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ReadResult> input_;
  bool woken_ = false;
  std::chrono::milliseconds lastTimeout_{0};
};

// The screen View draws, as the renderer lays it out.
inline Grid screenOf(const model& m, int width = 80, int height = 24) {
  return Grid::Of(View(m), width, height);
}

inline std::vector<std::string> linesOf(const Grid& g) {
  std::vector<std::string> out;
  for (int r = 0; r < g.Height(); ++r) out.push_back(g.Line(r));
  return out;
}

// The row of the first line that contains text; -1 when none does.
inline int rowOf(const Grid& g, std::string_view text) {
  for (int r = 0; r < g.Height(); ++r) {
    if (g.Line(r).find(text) != std::string::npos) return r;
  }
  return -1;
}

// The style of the cell where text starts on its first line.
inline std::optional<Style> styleOf(const Grid& g, std::string_view text) {
  const int r = rowOf(g, text);
  if (r < 0) return std::nullopt;
  // Cells hold one character each: walk them to the byte offset.
  const std::string line = g.Line(r);
  const std::size_t at = line.find(text);
  std::size_t bytes = 0;
  for (int c = 0; c < g.Width(); ++c) {
    if (bytes >= at) return g.At(r, c).Attr;
    bytes += g.At(r, c).Bytes.size();
  }
  return std::nullopt;
}

// The names of the calls a command runs, batches flattened.
inline std::vector<std::string> namesOf(const Cmd& c) {
  if (c.kind == Cmd::Kind::Batch) {
    std::vector<std::string> out;
    for (const auto& one : c.batch) {
      auto inner = namesOf(one);
      out.insert(out.end(), inner.begin(), inner.end());
    }
    return out;
  }
  if (!c) return {};
  return {c.name};
}

// The message a call yields, run here as a worker would.
inline std::optional<Msg> runCall(const Cmd& c) {
  EXPECT_EQ(c.kind, Cmd::Kind::Call);
  if (c.kind != Cmd::Kind::Call) return std::nullopt;
  return c.fn(base::Context::Background());
}

inline std::pair<model, Cmd> key(model m, std::string k) { return Update(std::move(m), KeyMsg{std::move(k)}); }

// The message a command yields, applied to m.
inline model delivered(model m, const Cmd& c) {
  auto msg = runCall(c);
  if (!msg) return m;
  return Update(std::move(m), *msg).first;
}

inline model baseModel() {
  model m;
  static fakeAPI api;
  m.api = &api;
  m.width = 80;
  m.height = 24;
  static const base::FakeClock clock(At("2026-03-01T12:00:00Z"));
  m.clock = &clock;
  return m;
}

inline Certificate cert(std::string name, std::string status, std::optional<base::Time> notAfter = std::nullopt) {
  Certificate c;
  c.ID = "id-" + name;
  c.CommonName = std::move(name);
  c.Status = std::move(status);
  c.NotAfter = notAfter;
  return c;
}

}  // namespace quorvane::tui::testing
