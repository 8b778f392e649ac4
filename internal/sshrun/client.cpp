#include "sshrun/sshrun.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/file.h"
#include "i18n/message.h"
#include "sshrun/sshrun_internal.h"
#include "sshrun/wake_fd.h"

namespace quorvane::sshrun {
namespace {

// How long the owner thread sleeps at most between two looks at its work;
// every wake-up it has (socket, new work, a caller giving up, a context
// ending) also ends the sleep at once.
constexpr int kTickMillis = 100;

std::string SessionError(ssh_session session) {
  const char* e = ssh_get_error(session);
  return (e && *e) ? e : "unknown error";
}

// One remote command. The caller and the owner thread share it; the stage
// and the channel are the owner's alone.
struct Op {
  std::string Command;
  std::string Input;
  bool HasInput = false;

  std::mutex mu;
  std::condition_variable cv;
  bool Done = false;       // guarded by mu
  bool Abandoned = false;  // guarded by mu
  RunResult Result;        // guarded by mu

  enum class Stage { Open, Exec, Input, Wait } Stage = Stage::Open;
  ssh_channel Channel = nullptr;
  ssh_channel_callbacks_struct Callbacks{};
  std::size_t Written = 0;
  std::string Out;
  std::optional<int> ExitStatus;
  std::optional<std::string> ExitSignal;

  ~Op() { base::WipeBytes(Input.data(), Input.size()); }
};

int OnChannelData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* userdata) {
  auto* op = static_cast<Op*>(userdata);
  std::size_t room = kMaxOutput - std::min(kMaxOutput, op->Out.size());
  op->Out.append(static_cast<const char*>(data), std::min<std::size_t>(room, len));
  return static_cast<int>(len);
}

void OnExitStatus(ssh_session, ssh_channel, int status, void* userdata) {
  static_cast<Op*>(userdata)->ExitStatus = status;
}

void OnExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* userdata) {
  static_cast<Op*>(userdata)->ExitSignal = signal ? signal : "?";
}

int OnWake(socket_t fd, int, void*) {
  WakeFD::Drain(fd);
  return 0;
}

}  // namespace

struct Client::Impl {
  ~Impl() {
    {
      std::lock_guard lock(mu);
      closing = true;
    }
    if (wake) wake->Notify();
    if (owner.joinable()) owner.join();
  }

  // Queues op for the owner thread; false when the client can take no more work.
  std::optional<Error> Submit(std::shared_ptr<Op> op) {
    {
      std::lock_guard lock(mu);
      if (broken) return broken;
      if (closing) return Error("ssh: client is closed");
      incoming.push_back(std::move(op));
    }
    wake->Notify();
    return std::nullopt;
  }

  // Owner thread, handshake phase.
  Result<void> DoHandshake(const base::Context& hctx, std::string_view address, ClientConfig& config);
  Result<void> WaitSocket(const base::Context& hctx);
  // Owner thread, after the handshake: serves Run calls until the client closes.
  void Loop();
  // Advances op as far as it goes now; whether anything changed.
  bool Step(Op& op);
  void Finish(Op& op, RunResult result);
  void FailAll(const Error& why);
  // Ends the session and frees it, the connection included.
  void CloseSession();
  std::vector<std::shared_ptr<Op>> TakeIncoming(bool& closing_now);

  Conn conn;  // until the handshake hands it to the library
  std::optional<WakeFD> wake;
  ssh_session session = nullptr;
  std::thread owner;

  std::mutex mu;
  std::vector<std::shared_ptr<Op>> incoming;  // guarded by mu
  bool closing = false;                       // guarded by mu
  std::optional<Error> broken;                // guarded by mu

  std::vector<std::shared_ptr<Op>> active;  // owner thread only
};

Result<void> Client::Impl::WaitSocket(const base::Context& hctx) {
  if (hctx.Done()) return *hctx.Err();
  short events = POLLIN;
  if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) events |= POLLOUT;
  // The library's descriptor: -1 once it has closed the connection itself.
  pollfd fds[2] = {{ssh_get_fd(session), events, 0}, {wake->Get(), POLLIN, 0}};
  int n = PollSockets(fds, 2, kTickMillis);
  if (n < 0 && !WouldRetry()) return Error("ssh: poll: " + LastSocketErrorText());
  if (n > 0 && fds[1].revents != 0) wake->Drain();
  if (hctx.Done()) return *hctx.Err();
  return Ok();
}

Result<void> Client::Impl::DoHandshake(const base::Context& hctx, std::string_view address, ClientConfig& config) {
  session = ssh_new();
  if (session == nullptr) return Error("ssh: cannot create a session");
  bool no = false;
  const char* nowhere = "/dev/null";
  if (ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, nowhere) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, nowhere) != SSH_OK ||
      // The library refuses an empty name; a handshake that only reads the
      // host key sends none, as it ends before authentication.
      (!config.User.empty() && ssh_options_set(session, SSH_OPTIONS_USER, config.User.c_str()) != SSH_OK) ||
      (!config.HostKeyAlgorithms.empty() &&
       ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, config.HostKeyAlgorithms.c_str()) != SSH_OK)) {
    return Error("ssh: settings: " + SessionError(session));
  }
  // From here on the connection is the library's: it closes the descriptor
  // on a connection error itself, and CloseSession does otherwise.
  // The library takes its own socket type: an int on Unix, a SOCKET on Windows.
  socket_t fd = static_cast<socket_t>(conn.Release());
  if (ssh_options_set(session, SSH_OPTIONS_FD, &fd) != SSH_OK) {
    CloseSocket(fd);
    return Error("ssh: settings: " + SessionError(session));
  }
  ssh_set_blocking(session, 0);

  while (true) {
    int rc = ssh_connect(session);
    if (rc == SSH_OK) break;
    if (rc == SSH_ERROR) return Error("ssh: handshake failed: " + SessionError(session));
    QV_RETURN_IF_ERROR(WaitSocket(hctx));
  }

  // The host key is checked before anything is sent that a stranger could use.
  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(session, &server_key) != SSH_OK || server_key == nullptr) {
    return Error("ssh: handshake failed: the server sent no host key");
  }
  PublicKey key = KeyAccess::Wrap(server_key);
  QV_RETURN_IF_ERROR(config.HostKeyCheck(address, key));
  QV_RETURN_IF_ERROR(hctx.Check());

  std::string tried = "none";
  for (auto& method : config.Auth) {
    const bool password = std::holds_alternative<PasswordAuth>(method);
    std::string pw = password ? std::string(std::get<PasswordAuth>(method).Password.View()) : std::string();
    int rc = SSH_AUTH_AGAIN;
    Result<void> waited = Ok();
    while (true) {
      rc = password ? ssh_userauth_password(session, nullptr, pw.c_str())
                    : ssh_userauth_publickey(session, nullptr, KeyAccess::Native(std::get<PublicKeyAuth>(method).Key));
      if (rc != SSH_AUTH_AGAIN) break;
      waited = WaitSocket(hctx);
      if (!waited) break;
    }
    base::WipeBytes(pw.data(), pw.size());
    QV_RETURN_IF_ERROR(waited);
    if (rc == SSH_AUTH_SUCCESS) return Ok();
    if (rc == SSH_AUTH_ERROR) return Error("ssh: handshake failed: " + SessionError(session));
    tried += password ? " password" : " publickey";
  }
  return Error("ssh: handshake failed: ssh: unable to authenticate, attempted methods [" + tried +
               "], no supported methods remain");
}

std::vector<std::shared_ptr<Op>> Client::Impl::TakeIncoming(bool& closing_now) {
  std::lock_guard lock(mu);
  closing_now = closing;
  return std::exchange(incoming, {});
}

void Client::Impl::Finish(Op& op, RunResult result) {
  if (op.Channel != nullptr) {
    // The library keeps a freed channel until the server's close arrives and
    // would still call back into op, which is gone by then.
    ssh_remove_channel_callbacks(op.Channel, &op.Callbacks);
    if (ssh_is_connected(session)) ssh_channel_close(op.Channel);
    ssh_channel_free(op.Channel);
    op.Channel = nullptr;
  }
  {
    std::lock_guard lock(op.mu);
    op.Done = true;
    if (!op.Abandoned) op.Result = std::move(result);
  }
  op.cv.notify_all();
}

void Client::Impl::FailAll(const Error& why) {
  for (auto& op : active) Finish(*op, RunResult{std::string(), why});
  active.clear();
}

bool Client::Impl::Step(Op& op) {
  bool abandoned = false;
  {
    std::lock_guard lock(op.mu);
    abandoned = op.Abandoned;
  }
  if (abandoned) {
    // Closing the channel ends the remote command's session; its output is dropped.
    Finish(op, {});
    return true;
  }
  switch (op.Stage) {
    case Op::Stage::Open: {
      if (op.Channel == nullptr) {
        op.Channel = ssh_channel_new(session);
        if (op.Channel == nullptr) {
          Finish(op, {std::string(), Error("ssh: open session: " + SessionError(session))});
          return true;
        }
        op.Callbacks = {};
        op.Callbacks.userdata = &op;
        op.Callbacks.channel_data_function = OnChannelData;
        op.Callbacks.channel_exit_status_function = OnExitStatus;
        op.Callbacks.channel_exit_signal_function = OnExitSignal;
        ssh_callbacks_init(&op.Callbacks);
        ssh_set_channel_callbacks(op.Channel, &op.Callbacks);
      }
      int rc = ssh_channel_open_session(op.Channel);
      if (rc == SSH_AGAIN) return false;
      if (rc != SSH_OK) {
        Finish(op, {std::string(), Error("ssh: open session: " + SessionError(session))});
        return true;
      }
      op.Stage = Op::Stage::Exec;
      return true;
    }
    case Op::Stage::Exec: {
      int rc = ssh_channel_request_exec(op.Channel, op.Command.c_str());
      if (rc == SSH_AGAIN) return false;
      if (rc != SSH_OK) {
        Finish(op, {std::string(), Error("ssh: start command: " + SessionError(session))});
        return true;
      }
      op.Stage = Op::Stage::Input;
      return true;
    }
    case Op::Stage::Input: {
      // A command that ends without reading all its input gets no more.
      bool remote_gone = ssh_channel_is_eof(op.Channel) || ssh_channel_is_closed(op.Channel);
      if (!op.HasInput || op.Written >= op.Input.size() || remote_gone) {
        if (!remote_gone && ssh_channel_send_eof(op.Channel) == SSH_ERROR) {
          Finish(op, {std::string(), Error("ssh: send input: " + SessionError(session))});
          return true;
        }
        op.Stage = Op::Stage::Wait;
        return true;
      }
      std::uint32_t window = ssh_channel_window_size(op.Channel);
      if (window == 0) return false;
      std::size_t chunk = std::min<std::size_t>({op.Input.size() - op.Written, window, 32 * 1024});
      int n = ssh_channel_write(op.Channel, op.Input.data() + op.Written, static_cast<std::uint32_t>(chunk));
      if (n == SSH_ERROR) {
        Finish(op, {std::string(), Error("ssh: send input: " + SessionError(session))});
        return true;
      }
      op.Written += static_cast<std::size_t>(n);
      return n > 0;
    }
    case Op::Stage::Wait: {
      if (!ssh_is_connected(session)) {
        Finish(op, {std::string(), Error("ssh: connection lost: " + SessionError(session))});
        return true;
      }
      bool closed = ssh_channel_is_closed(op.Channel);
      bool eof = ssh_channel_is_eof(op.Channel);
      if (!closed && !(eof && (op.ExitStatus || op.ExitSignal))) return false;
      RunResult r{std::move(op.Out), std::nullopt};
      if (op.ExitSignal) {
        r.Err = Error("ssh: process exited with signal " + *op.ExitSignal);
      } else if (!op.ExitStatus) {
        r.Err = Error("ssh: remote command exited without exit status or exit signal");
      } else if (*op.ExitStatus != 0) {
        r.Err = Error("ssh: process exited with status " + std::to_string(*op.ExitStatus));
      }
      Finish(op, std::move(r));
      return true;
    }
  }
  return false;
}

void Client::Impl::Loop() {
  ssh_event event = ssh_event_new();
  bool in_event = event != nullptr && ssh_event_add_session(event, session) == SSH_OK &&
                  ssh_event_add_fd(event, wake->Get(), POLLIN, OnWake, nullptr) == SSH_OK;
  if (!in_event) {
    std::lock_guard lock(mu);
    broken = Error("ssh: cannot watch the connection");
  }
  while (true) {
    bool closing_now = false;
    for (auto& op : TakeIncoming(closing_now)) active.push_back(std::move(op));
    std::optional<Error> dead;
    {
      std::lock_guard lock(mu);
      dead = broken;
    }
    if (!dead && !ssh_is_connected(session)) {
      dead = Error("ssh: connection lost: " + SessionError(session));
      std::lock_guard lock(mu);
      broken = dead;
    }
    if (dead) FailAll(*dead);
    if (closing_now) {
      for (auto& op : active) {
        {
          std::lock_guard lock(op->mu);
          op->Abandoned = true;
        }
        Finish(*op, {});
      }
      active.clear();
      break;
    }
    // Data one step reads may belong to another command, so go round until
    // nothing moves before sleeping.
    for (bool moved = true; moved && !active.empty();) {
      moved = false;
      for (auto& op : active) moved |= Step(*op);
      std::erase_if(active, [](const std::shared_ptr<Op>& op) {
        std::lock_guard lock(op->mu);
        return op->Done;
      });
    }
    if (dead || !in_event) {
      pollfd pfd{wake->Get(), POLLIN, 0};
      if (PollSockets(&pfd, 1, kTickMillis) > 0) wake->Drain();
    } else {
      ssh_event_dopoll(event, kTickMillis);
    }
  }
  if (event != nullptr) {
    if (in_event) {
      ssh_event_remove_fd(event, wake->Get());
      ssh_event_remove_session(event, session);
    }
    ssh_event_free(event);
  }
  CloseSession();
}

void Client::Impl::CloseSession() {
  if (session == nullptr) return;
  // ssh_disconnect says goodbye but leaves a descriptor given through
  // SSH_OPTIONS_FD open, and ssh_free then leaves it too; a descriptor the
  // library has closed already reads as -1.
  socket_t fd = ssh_get_fd(session);
  if (fd != SSH_INVALID_SOCKET) ssh_disconnect(session);
  ssh_free(session);
  session = nullptr;
  if (fd != SSH_INVALID_SOCKET) CloseSocket(fd);
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Handshake(const base::Context& ctx, Conn conn, std::string_view address, ClientConfig config,
                         std::chrono::nanoseconds timeout) {
  if (!config.HostKeyCheck) return Error("ssh: no host key check given");
  auto [hctx, cancel] = base::WithTimeout(ctx, timeout);
  auto impl = std::make_unique<Client::Impl>();
  impl->conn = std::move(conn);
  QV_ASSIGN_OR_RETURN(auto wake, WakeFD::Make());
  impl->wake.emplace(std::move(wake));
  auto reg = hctx.OnDone([w = impl->wake->Get()] { WakeFD::Notify(w); });

  std::promise<Result<void>> promise;
  auto outcome = promise.get_future();
  Client::Impl* raw = impl.get();
  raw->owner = std::thread([raw, hctx, address = std::string(address), config = std::move(config),
                            promise = std::move(promise)]() mutable {
    Result<void> r = raw->DoHandshake(hctx, address, config);
    config = ClientConfig{};  // the secrets go as soon as they are no longer needed
    hctx = base::Context::Background();
    if (!r) {
      raw->CloseSession();
      promise.set_value(std::move(r));
      return;
    }
    promise.set_value(Ok());
    raw->Loop();
  });
  Result<void> r = outcome.get();
  reg.Reset();
  if (r) return Client(std::move(impl));

  impl.reset();  // joins the owner and closes the connection
  if (ctx.Done()) return *ctx.Err();
  if (!hctx.Done()) return std::move(r).error();
  return i18n::E("err.ssh.handshake_timeout", RoundedSeconds(timeout));
}

RunResult Run(const base::Context& ctx, Client& client, std::string_view command,
              std::optional<std::string_view> stdin_data, std::chrono::nanoseconds timeout) {
  QV_CHECK(client.impl_ != nullptr, "Run is given a client that Handshake returned");
  auto op = std::make_shared<Op>();
  op->Command = std::string(command);
  op->HasInput = stdin_data.has_value();
  if (stdin_data) op->Input = std::string(*stdin_data);

  auto [rctx, cancel] = base::WithTimeout(ctx, timeout);
  auto reg = rctx.OnDone([op] {
    std::lock_guard lock(op->mu);
    op->cv.notify_all();
  });
  if (auto err = client.impl_->Submit(op)) return {std::string(), *err};
  {
    std::unique_lock lock(op->mu);
    op->cv.wait(lock, [&] { return op->Done || rctx.Done(); });
    if (op->Done) return std::move(op->Result);
    op->Abandoned = true;
  }
  client.impl_->wake->Notify();
  if (ctx.Done()) return {std::string(), *ctx.Err()};
  return {std::string(), i18n::E("err.ssh.command_timeout", RoundedSeconds(timeout))};
}

}  // namespace quorvane::sshrun
