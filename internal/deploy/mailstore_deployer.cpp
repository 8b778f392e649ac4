#include "deploy/mailstore_deployer_internal.h"

#include <re2/re2.h>

#include "base/file.h"
#include "base/strings.h"
#include "deploy/deploy_internal.h"
#include "deploy/win_system.h"
#include "i18n/message.h"
#include "logging/logging.h"

namespace quorvane::deploy {
namespace {

constexpr std::string_view kMailStoreConfig =
    "C:\\Program Files (x86)\\MailStore\\MailStore Server\\MailStoreServer.json";

// MailStore Server writes the member as "Certifcate Thumbprint"; the
// correct spelling is accepted as well.
const RE2& MailStoreThumbPattern() {
  static const RE2 re(R"(("Certifi?cate Thumbprint"\s*:\s*")([0-9A-Fa-f]*)("))");
  return re;
}

struct mailStoreOptions {
  std::string config_path, service, friendly_name;
  bool update_bindings = true;
  bool remove_old = true;
};

mailStoreOptions ParseMailStoreOptions(const Options& options) {
  mailStoreOptions o;
  o.config_path = textValue(options, "config_path");
  if (o.config_path.empty()) o.config_path = kMailStoreConfig;
  o.service = textValue(options, "service");
  if (o.service.empty()) o.service = "MailStoreServer";
  o.friendly_name = textValue(options, "friendly_name");
  o.update_bindings = !isNo(options, "update_bindings");
  o.remove_old = !isNo(options, "remove_old");
  return o;
}

}  // namespace

std::optional<std::string> mailStoreThumb(std::string_view content) {
  std::string digits;
  if (!RE2::PartialMatch(content, MailStoreThumbPattern(), nullptr, &digits)) return std::nullopt;
  return base::ToUpperASCII(digits);
}

quorvane::Result<void> writeMailStoreThumb(const std::filesystem::path& path, std::string_view content,
                                           std::string_view thumbprint) {
  std::string out(content);
  // thumbprint is hexadecimal, so it holds no rewrite escapes.
  RE2::GlobalReplace(&out, MailStoreThumbPattern(), "\\1" + std::string(thumbprint) + "\\3");
  return writeFileAtomic(path, out);
}

Error undo(Error err, const winSystem& sys, const logging::Logger& log, const std::filesystem::path& path,
           std::string_view content, const std::vector<changedBinding>& changed) {
  if (auto back = writeFileAtomic(path, content); !back) {
    log.Error("restore mailstore configuration failed", {{"path", path.string()}, {"error", back.error()}});
    err = withTail(std::move(err), "; " + path.string() + " could not be restored: " + back.error().Message());
  }
  return restoreBindings(std::move(err), sys, log, changed);
}

bool stillBound(const winSystem& sys, std::string_view thumbprint) { return bindingUses(sys, thumbprint); }

MailStoreDeployer::MailStoreDeployer(std::shared_ptr<const winSystem> sys, std::chrono::nanoseconds wait,
                                     std::chrono::nanoseconds settle, std::shared_ptr<const logging::Logger> log)
    : sys_(std::move(sys)), wait_(wait), settle_(settle), log_(targetLogger(std::move(log))) {}

std::unique_ptr<MailStoreDeployer> NewMailStoreDeployer() {
  return std::make_unique<MailStoreDeployer>(newWinSystem(), std::chrono::minutes(2), std::chrono::seconds(10));
}

quorvane::Result<void> MailStoreDeployer::Validate(const Options& /*options*/) const { return Ok(); }

quorvane::Result<Result> MailStoreDeployer::Deploy(const base::Context& /*ctx*/, const Bundle& bundle,
                                                   const Options& options) const {
  const mailStoreOptions o = ParseMailStoreOptions(options);
  const winSystem& sys = *sys_;
  const std::filesystem::path path = o.config_path;
  auto content = base::ReadFile(path);
  if (!content) return i18n::Wrap(content.error(), "err.deploy.mailstore_read_config");
  auto found = mailStoreThumb(*content);
  if (!found) return i18n::E("err.deploy.mailstore_no_thumb", o.config_path);
  const std::string previous = *found;

  QV_ASSIGN_OR_RETURN(std::string thumb,
                      importBundleToMy(sys, bundle, o.friendly_name.empty() ? bundle.Domain : o.friendly_name));
  if (sameThumbprint(thumb, previous)) return Result{.Message = "MailStore Server already uses certificate " + thumb};

  if (auto written = writeMailStoreThumb(path, *content, thumb); !written) {
    return i18n::Wrap(written.error(), "err.deploy.mailstore_write_config");
  }
  std::vector<changedBinding> changed;
  if (o.update_bindings && !previous.empty()) {
    auto listed = sys.sslBindings();
    if (!listed) return undo(i18n::Wrap(listed.error(), "err.deploy.httpsys_read"), sys, *log_, path, *content, {});
    // Exchange keeps its own bindings; they silently stay on the previous certificate.
    std::vector<sslBinding> selected;
    for (const auto& b : *listed) {
      if (sameThumbprint(b.Hash, previous) && !exchangeOwned(sys, b)) selected.push_back(b);
    }
    auto rebound = rebindSelected(sys, *log_, selected, thumb, [](std::string_view) { return false; });
    // rebindSelected has put the bindings back already; the file follows.
    if (!rebound) return undo(std::move(rebound).error(), sys, *log_, path, *content, {});
    changed = std::move(*rebound);
  }

  if (auto started = sys.restartService(o.service, wait_, settle_); !started) {
    Error err = started.error();
    Error restored = undo(Error(""), sys, *log_, path, *content, changed);
    if (auto again = sys.restartService(o.service, wait_, settle_); !again) {
      err = i18n::Wrap(std::move(err), "err.deploy.mailstore_restore_failed", again.error());
    }
    err = i18n::Wrap(std::move(err), "err.deploy.mailstore_not_started", thumb,
                     previous.empty() ? i18n::MsgArg("msg.deploy.none") : previous);
    return withTail(std::move(err), restored.Message());
  }

  std::string message = "MailStore Server uses certificate " + thumb + " for " + bundle.Domain + " (was " +
                        (previous.empty() ? "none" : previous) + ")";
  if (!changed.empty()) {
    std::vector<std::string> keys;
    for (const auto& c : changed) keys.push_back(c.Binding.Key);
    message += "; HTTP.sys bindings " + base::Join(keys, ", ");
  }
  if (o.remove_old && !previous.empty() && sys.hasCert("My", previous)) {
    if (stillBound(sys, previous)) {
      message += "; previous certificate kept, another binding still uses it";
    } else if (auto removed = sys.deleteCert("My", previous); !removed) {
      message += "; previous certificate not removed: " + removed.error().Message();
    } else {
      message += "; previous certificate removed";
    }
  }
  return Result{.Message = std::move(message)};
}

}  // namespace quorvane::deploy
