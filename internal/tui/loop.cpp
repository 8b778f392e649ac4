#include "tui/loop_internal.h"

#include <deque>
#include <map>
#include <thread>

#include "base/mutex.h"
#include "tui/input.h"
#include "tui/screen.h"

namespace quorvane::tui {
namespace {

// The loop's inbox: any thread posts, the loop thread takes.
class inbox {
 public:
  explicit inbox(Terminal& term) : term_(term) {}
  void Post(Msg m) {
    {
      base::MutexLock lock(mu_);
      msgs_.push_back(std::move(m));
    }
    term_.Wake();
  }
  std::deque<Msg> TakeAll() {
    base::MutexLock lock(mu_);
    return std::exchange(msgs_, {});
  }

 private:
  Terminal& term_;
  base::Mutex mu_;
  std::deque<Msg> msgs_ QV_GUARDED_BY(mu_);
};

class workerPool {
 public:
  workerPool(int n, std::size_t maxQueued, const base::Context& ctx, inbox& box)
      : maxQueued_(maxQueued), ctx_(ctx), box_(box) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  ~workerPool() { Stop(); }

  void Submit(Cmd::Fn fn) {
    {
      std::lock_guard lock(mu_);
      if (stopping_ || jobs_.size() >= maxQueued_) return;
      jobs_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      jobs_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void work() {
    for (;;) {
      Cmd::Fn fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (auto msg = fn(ctx_)) box_.Post(std::move(*msg));
    }
  }

  const std::size_t maxQueued_;
  const base::Context ctx_;
  inbox& box_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Cmd::Fn> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// One-shot timers on one thread, on the loop's clock.
class timer {
 public:
  timer(const base::Clock& clock, inbox& box) : clock_(clock), box_(box), thread_([this] { run(); }) {}
  ~timer() { Stop(); }

  void After(base::Duration d, Cmd::Fn fn) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      due_.emplace(clock_.Now() + d, std::move(fn));
    }
    wake_.Signal();
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.Signal();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    const base::Context none = base::Context::Background();
    for (;;) {
      std::optional<base::Time> next;
      std::vector<Cmd::Fn> fire;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        const base::Time now = clock_.Now();
        while (!due_.empty() && due_.begin()->first <= now) {
          fire.push_back(std::move(due_.begin()->second));
          due_.erase(due_.begin());
        }
        if (!due_.empty()) next = due_.begin()->first;
      }
      for (auto& fn : fire) {
        if (auto msg = fn(none)) box_.Post(std::move(*msg));
      }
      if (!fire.empty()) continue;
      if (next) {
        clock_.SleepUntil(wake_, *next);
      } else {
        wake_.Wait();
      }
    }
  }

  const base::Clock& clock_;
  inbox& box_;
  std::mutex mu_;
  std::multimap<base::Time, Cmd::Fn> due_;
  bool stopping_ = false;
  base::Notifier wake_;
  std::thread thread_;
};

TermSize sizeOr(TermSize s) {
  if (s.Width <= 0 || s.Height <= 0) return {80, 24};
  return s;
}

}  // namespace

Result<void> runLoop(const base::Context& ctx, model m, Terminal& term, const base::Clock& clock,
                     const loopLimits& limits) {
  m.clock = &clock;
  TerminalSession session(term);
  QV_RETURN_IF_ERROR(term.Enter());
  auto [cmdCtx, cancelCmds] = base::WithCancel(ctx);
  inbox box(term);
  // Declared after the inbox they post to and destroyed before it: the
  // timer and the workers are joined on every way out.
  workerPool pool(limits.Workers, limits.MaxQueued, cmdCtx, box);
  timer ticks(clock, box);
  const auto stopped = ctx.OnDone([&term] { term.Wake(); });

  Decoder decoder(term.KeyStrings());
  Renderer renderer;
  bool quit = false;

  const std::function<void(Cmd)> schedule = [&](Cmd c) {
    switch (c.kind) {
      case Cmd::Kind::None:
        break;
      case Cmd::Kind::Call:
        pool.Submit(std::move(c.fn));
        break;
      case Cmd::Kind::Batch:
        for (auto& one : c.batch) schedule(std::move(one));
        break;
      case Cmd::Kind::Tick:
        ticks.After(c.after, std::move(c.fn));
        break;
      case Cmd::Kind::Quit:
        quit = true;
        break;
    }
  };
  const auto apply = [&](const Msg& msg) {
    auto [next, cmd] = Update(std::move(m), msg);
    m = std::move(next);
    schedule(std::move(cmd));
  };
  const auto applyInput = [&](std::vector<InputEvent> events) {
    for (auto& e : events) {
      if (quit) return;
      if (auto* k = std::get_if<KeyEvent>(&e)) {
        apply(KeyMsg{std::move(k->Key)});
      } else if (auto* p = std::get_if<PasteEvent>(&e)) {
        apply(PasteMsg{std::move(p->Text)});
      }
    }
  };
  const auto resize = [&] {
    const TermSize s = term.Size();
    renderer.Invalidate();
    apply(WindowSizeMsg{s.Width, s.Height});
  };

  resize();
  schedule(Init(m));
  Result<void> out = Ok();
  while (!quit && !ctx.Done()) {
    for (auto& msg : box.TakeAll()) {
      if (quit) break;
      apply(msg);
    }
    if (quit) break;
    const TermSize s = sizeOr({m.width, m.height});
    if (auto written = term.Write(renderer.Frame(Grid::Of(View(m), s.Width, s.Height))); !written) {
      out = Wrap("draw the console", written.error());
      break;
    }
    const auto wait = decoder.Pending() ? limits.EscWait : std::chrono::milliseconds(-1);
    ReadResult r = term.Read(wait);
    switch (r.Status) {
      case ReadStatus::Data:
        applyInput(decoder.Feed(r.Bytes));
        break;
      case ReadStatus::Timeout:
        applyInput(decoder.Timeout());
        break;
      case ReadStatus::Resized:
        resize();
        break;
      case ReadStatus::Woken:
        break;
      case ReadStatus::Closed:
        out = Error("the terminal went away");
        quit = true;
        break;
    }
  }
  // The operator gets the terminal back at once, even while a command
  // still waits for a slow call.
  term.Restore();
  cancelCmds();
  ticks.Stop();
  pool.Stop();
  return out;
}

}  // namespace quorvane::tui
