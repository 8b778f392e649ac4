#include "remoteinstall/hostkey_internal.h"

#include <array>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "i18n/message.h"
#include "ossl/ossl.h"

namespace quorvane::remoteinstall {
namespace {

// Ends the reading handshake right after the key exchange; never leaves readHostKey.
constexpr Sentinel kHostKeyRead{"host key read"};

// libssh's host-key algorithms in its own order, without the certificate
// forms: a pin is a plain key, and a certificate presented in its place would
// never match it. The second list holds the ones it counts as insecure.
constexpr std::array kHostKeyAlgorithms = {
    "ssh-ed25519",         "ecdsa-sha2-nistp521",        "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp256", "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com",
    "rsa-sha2-512",        "rsa-sha2-256",
};
constexpr std::array kInsecureHostKeyAlgorithms = {"ssh-rsa"};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::optional<sshrun::PublicKey> KeyOfFields(std::string_view type, std::string_view b64) {
  auto key = sshrun::PublicKey::ParseAuthorizedKey(std::string(type) + " " + std::string(b64));
  if (!key) return std::nullopt;
  return std::move(*key);
}

// The end of an authorized-keys options field: the first blank outside
// double quotes (a backslash escapes a quote inside them).
std::size_t OptionsEnd(std::string_view line) {
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (quoted && c == '\\' && i + 1 < line.size()) {
      i++;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && IsBlank(c)) {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string fingerprintOf(const sshrun::PublicKey& key) {
  return "SHA256:" + base::EncodeBase64Raw(ossl::SHA256(key.Marshal()));
}

std::string lineOf(const sshrun::PublicKey& key) {
  return std::string(base::TrimSpace(key.Type() + " " + base::EncodeBase64(key.Marshal())));
}

HostKey hostKeyOf(const sshrun::PublicKey& key) { return HostKey{.Type = key.Type(), .Fingerprint = fingerprintOf(key)}; }

std::optional<sshrun::PublicKey> authorizedKey(std::string_view line) {
  line = base::TrimSpace(line);
  auto fields = base::Fields(line);
  if (fields.size() >= 2) {
    if (auto key = KeyOfFields(fields[0], fields[1])) return key;
  }
  // A first field that is no key type holds the options.
  std::size_t end = OptionsEnd(line);
  if (end == std::string_view::npos) return std::nullopt;
  auto rest = base::Fields(line.substr(end));
  if (rest.size() < 2) return std::nullopt;
  return KeyOfFields(rest[0], rest[1]);
}

std::optional<sshrun::PublicKey> knownHostsKey(std::string_view line) {
  auto fields = base::Fields(line);
  std::size_t i = 0;
  if (!fields.empty() && fields[0].starts_with('@')) i = 1;  // @cert-authority, @revoked
  if (fields.size() < i + 3) return std::nullopt;
  return KeyOfFields(fields[i + 1], fields[i + 2]);
}

Result<hostPin> parseHostPin(std::string_view text) {
  auto fields = base::Fields(base::TrimSpace(text));
  for (std::string_view f : fields) {
    if (!f.starts_with("SHA256:")) continue;
    std::string_view rest = f.substr(7);
    while (rest.ends_with('=')) rest.remove_suffix(1);
    auto digest = base::DecodeBase64Raw(rest);
    if (!digest || digest->size() != 32) return i18n::E("err.setup.host_key_parse");
    return hostPin{.key = std::nullopt, .fingerprint = "SHA256:" + base::EncodeBase64Raw(*digest), .mismatch = {}};
  }
  auto key = authorizedKey(text);
  if (!key) key = knownHostsKey(text);
  if (!key) return i18n::E("err.setup.host_key_parse");
  std::string fp = fingerprintOf(*key);
  return hostPin{.key = std::move(key), .fingerprint = std::move(fp), .mismatch = {}};
}

Result<void> CheckHostPin(std::string_view text) {
  QV_RETURN_IF_ERROR(parseHostPin(text));
  return Ok();
}

bool hostPin::matches(const sshrun::PublicKey& presented) const {
  if (key) return presented.Equal(*key);
  return ossl::ConstantTimeEqual(fingerprintOf(presented), fingerprint);
}

std::string hostPin::algorithms() const {
  if (!key) return "";
  std::vector<std::string> names;
  if (key->Type() == "ssh-rsa") {
    names = {"rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"};
  } else {
    names = {key->Type()};
  }
  auto add = [&names](std::string_view name) {
    for (const auto& n : names) {
      if (n == name) return;
    }
    names.emplace_back(name);
  };
  for (const char* name : kHostKeyAlgorithms) add(name);
  for (const char* name : kInsecureHostKeyAlgorithms) add(name);
  return base::Join(names, ",");
}

Result<sshrun::PublicKey> readHostKey(const base::Context& ctx, std::string_view address) {
  auto conn = sshrun::Dial(ctx, address, kDialLimit);
  if (!conn) return Error::Wrap("ssh", std::move(conn).error());
  // The check runs on the client's own thread while Handshake waits for it.
  auto seen = std::make_shared<std::optional<sshrun::PublicKey>>();
  sshrun::ClientConfig config{.User = "",
                              .Auth = {},
                              .HostKeyCheck = [seen](std::string_view, const sshrun::PublicKey& key) -> Result<void> {
                                *seen = key;
                                return Error(kHostKeyRead);
                              },
                              .HostKeyAlgorithms = ""};
  auto client = sshrun::Handshake(ctx, std::move(*conn), address, std::move(config), kHandshakeLimit);
  if (*seen) return std::move(**seen);
  if (client) return Error("ssh: the target presented no host key");
  return Error::Wrap("ssh", std::move(client).error());
}

Result<hostPin> resolveHostKey(const base::Context& ctx, Job& job, std::string_view address, const Spec& spec,
                               base::Duration wait) {
  if (!base::TrimSpace(spec.HostKey).empty()) {
    QV_ASSIGN_OR_RETURN(hostPin pin, parseHostPin(spec.HostKey));
    pin.mismatch = [](const HostKey& got) {
      return i18n::E("err.install.host_key_mismatch", got.Type, got.Fingerprint);
    };
    return pin;
  }
  if (!spec.KnownHostKey.empty()) {
    if (auto stored = authorizedKey(spec.KnownHostKey)) {
      HostKey known = hostKeyOf(*stored);
      job.Log("msg.install.host_key_known", known.Type, known.Fingerprint);
      return hostPin{.key = std::move(stored),
                     .fingerprint = known.Fingerprint,
                     .mismatch = [stored_fp = known.Fingerprint](const HostKey& got) {
                       return i18n::E("err.install.host_key_changed", got.Type, got.Fingerprint, stored_fp);
                     }};
    }
  }
  job.Log("msg.install.host_key_reading", address);
  QV_ASSIGN_OR_RETURN(sshrun::PublicKey presented, readHostKey(ctx, address));
  HostKey shown = hostKeyOf(presented);
  job.Log("msg.install.host_key_presented", shown.Type, shown.Fingerprint);
  QV_RETURN_IF_ERROR(job.awaitHostKey(ctx, shown.Type, shown.Fingerprint, wait));
  return hostPin{.key = std::move(presented),
                 .fingerprint = shown.Fingerprint,
                 .mismatch = [confirmed = shown.Fingerprint](const HostKey& got) {
                   return i18n::E("err.install.host_key_other", got.Type, got.Fingerprint, confirmed);
                 }};
}

Result<void> Job::awaitHostKey(const base::Context& ctx, std::string_view type, std::string_view fingerprint,
                               base::Duration wait) {
  auto slot = std::make_shared<answerSlot>();
  // The wait is counted from before the key is shown: whoever sees it may
  // already be counting.
  const base::Time deadline = clock_.Now() + wait;
  {
    base::MutexLock lock(mu_);
    host_key_ = remoteinstall::HostKey{.Type = std::string(type), .Fingerprint = std::string(fingerprint)};
    answer_ = slot;
  }
  changed();
  auto ended = ctx.OnDone([slot] { slot->arrived.Signal(); });
  Result<void> out = Ok();
  while (true) {
    std::optional<hostKeyDecision> got;
    {
      base::MutexLock lock(mu_);
      got = slot->decision;
    }
    if (got) {
      if (got->confirm) {
        Log("msg.install.host_key_confirmed", type, fingerprint, got->by);
      } else {
        out = i18n::E("err.install.host_key_rejected", got->by);
      }
      break;
    }
    if (ctx.Done()) {
      out = *ctx.Err();
      break;
    }
    if (clock_.Now() >= deadline) {
      out = i18n::E("err.install.host_key_timeout",
                    static_cast<std::int64_t>(std::llround(std::chrono::duration<double>(wait).count() / 60)));
      break;
    }
    clock_.SleepUntil(slot->arrived, deadline);
  }
  ended.Reset();
  base::MutexLock lock(mu_);
  host_key_.reset();
  return out;
}

Result<void> Job::decide(bool confirm, std::string_view fingerprint, std::string_view by) {
  base::MutexLock lock(mu_);
  if (!host_key_ || !answer_) return Error(ErrNotWaiting);
  if (confirm && !ossl::ConstantTimeEqual(fingerprint, host_key_->Fingerprint)) return Error(ErrOtherHostKey);
  // Filled and let go in this one locked step: a second decision finds no
  // slot, and the waiter reads it whenever it looks again.
  answer_->decision = hostKeyDecision{.confirm = confirm, .by = std::string(by)};
  answer_->arrived.Signal();
  answer_.reset();
  return Ok();
}

}  // namespace quorvane::remoteinstall
