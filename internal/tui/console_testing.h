#pragma once

// Stand-ins for the server's side of the console, and screens read back
// from the renderer's grid, for the package's tests.

#include <atomic>
#include <condition_variable>
#include <deque>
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
