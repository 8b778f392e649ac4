// Deployment tasks: fetch the due tasks, run them through the targets with
// bounded parallelism and one lock per target, defer the reloads they share
// and report each result.
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "agent.h"
#include "deploy/deployer.h"
#include "deploy/reload_batch.h"
#include "deploy/staging.h"
#include "i18n/message.h"

namespace quorvane::agentcmd {
namespace {

constexpr auto kUTF8Replace = nlohmann::json::error_handler_t::replace;

// The settings of a task; an empty text gives none.
Result<deploy::Options> decodeSettings(std::string_view config) {
  if (config.empty()) return deploy::Options::object();
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(config);
  } catch (const nlohmann::json::exception& e) {
    return i18n::Wrap(Error(e.what()), "err.deploy.decode_config");
  }
  if (!doc.is_object()) {
    return i18n::Wrap(Error(std::string("cannot read a JSON ") + doc.type_name() + " as settings"),
                      "err.deploy.decode_config");
  }
  return doc;
}

// The list's JSON form, or the empty list when it does not encode.
nlohmann::json listJSON(const i18n::Text& t) {
  return nlohmann::json::parse(t.Encode(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace

Result<std::vector<agentTask>> decodeTasks(const nlohmann::json& doc) {
  if (!doc.is_array()) return Error("decode tasks: the answer is no list");
  std::vector<agentTask> out;
  out.reserve(doc.size());
  for (const auto& item : doc) {
    if (!item.is_object()) return Error("decode tasks: a task is no object");
    auto text = [&](const char* key, std::string& into) -> Result<void> {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) return Ok();
      if (!it->is_string()) return Error(std::string("decode tasks: \"") + key + "\" is no text");
      into = it->get<std::string>();
      return Ok();
    };
    agentTask t;
    std::string key_pem;
    QV_RETURN_IF_ERROR(text("id", t.ID));
    QV_RETURN_IF_ERROR(text("type", t.Type));
    QV_RETURN_IF_ERROR(text("config", t.Config));
    QV_RETURN_IF_ERROR(text("domain", t.Domain));
    QV_RETURN_IF_ERROR(text("certificate_pem", t.CertificatePEM));
    QV_RETURN_IF_ERROR(text("chain_pem", t.ChainPEM));
    QV_RETURN_IF_ERROR(text("private_key_pem", key_pem));
    t.PrivateKeyPEM = base::Secret(std::move(key_pem));
    out.push_back(std::move(t));
  }
  return out;
}

std::string lockKey(const agentTask& task) {
  std::string target = task.Domain;
  if (auto settings = decodeSettings(task.Config)) {
    for (const char* key : {"site", "cert_path", "path", "host", "store"}) {
      auto it = settings->find(key);
      if (it != settings->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        target = it->get<std::string>();
        break;
      }
    }
  }
  return task.Type + "|" + target;
}

std::function<void()> keyedMutex::lock(const std::string& key) {
  std::mutex* m = nullptr;
  {
    base::MutexLock hold(mu);
    auto& slot = locks[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  m->lock();
  return [m] { m->unlock(); };
}

Result<void> agent::execute(const base::Context& ctx, const agentTask& task) const {
  QV_ASSIGN_OR_RETURN(deploy::Options settings, decodeSettings(task.Config));
  deploy::Bundle bundle{.Domain = task.Domain,
                        .CertificatePEM = task.CertificatePEM,
                        .PrivateKeyPEM = task.PrivateKeyPEM.Clone(),
                        .IssuerPEM = task.ChainPEM};
  auto done = registry->Deploy(ctx, task.Type, settings, bundle);
  if (!done) return std::move(done).error();
  return Ok();
}

void agent::report(const base::Context& ctx, const agentTask& task, const std::optional<Error>& err) {
  Result<void> sent = Ok();
  if (err) {
    logger->Error("task failed", {{"task", task.ID}, {"type", task.Type}, {"error", *err}});
    const std::string text = err->Message();
    i18n::Text list = i18n::ErrorText(*err);
    // A list that renders to less than the error's words would lose them.
    if (!list.Matches(text)) list = i18n::Text();
    sent = reportResult(ctx, task.ID, "", text, i18n::Text(), list);
  } else {
    logger->Info("task completed", {{"task", task.ID}, {"type", task.Type}, {"domain", task.Domain}});
    const i18n::Text done = i18n::TextOf("msg.deploy.by_agent", hostname);
    sent = reportResult(ctx, task.ID, done.In("en"), "", done, i18n::Text());
  }
  if (!sent) logger->Warn("report task result failed", {{"task", task.ID}, {"error", sent.error()}});
}

Result<void> agent::reportResult(const base::Context& ctx, std::string_view task_id, std::string_view message,
                                 std::string_view error_text, const i18n::Text& message_list,
                                 const i18n::Text& error_list) {
  const std::string path = "/api/v1/agents/" + pathSegment(agentID()) + "/tasks/" + pathSegment(task_id) + "/result";
  const nlohmann::json plain = {{"success", error_text.empty()}, {"message", message}, {"error", error_text}};
  if (!textOnlyResults.load() && (!message_list.Empty() || !error_list.Empty())) {
    nlohmann::json full = plain;
    if (auto m = listJSON(message_list); !message_list.Empty() && m.is_array()) full["message_text"] = std::move(m);
    if (auto e = listJSON(error_list); !error_list.Empty() && e.is_array()) full["error_text"] = std::move(e);
    std::string body = full.dump(-1, ' ', false, kUTF8Replace);
    if (body.size() <= kMaxResultBytes) {
      auto r = doRequest(ctx, "POST", path, std::move(body), nullptr);
      if (r) return Ok();
      if (refusedStatus(r.error()) != 400) return r;
      if (!textOnlyResults.exchange(true)) {
        logger->Info("the server does not know translatable results yet; sending text only");
      }
    }
  }
  return doRequest(ctx, "POST", path, plain.dump(-1, ' ', false, kUTF8Replace), nullptr);
}

void agent::sweepTargets(const std::vector<agentTask>& list) {
  std::vector<std::filesystem::path> fresh;
  base::MutexLock hold(sweptMu);
  for (const auto& task : list) {
    for (auto& dir : deploy::TargetFolders(task.Config)) {
      if (swept.insert(dir).second) fresh.push_back(std::move(dir));
    }
  }
  if (fresh.empty()) return;
  if (int removed = deploy::RemoveStagedLeftovers(fresh); removed > 0) {
    logger->Info("removed staged deployment files a stop left behind", {{"count", removed}});
  }
}

Result<void> agent::processTasks(const base::Context& ctx) {
  nlohmann::json doc;
  QV_RETURN_IF_ERROR(doRequest(ctx, "GET", "/api/v1/agents/" + pathSegment(agentID()) + "/tasks", std::nullopt, &doc,
                               kMaxTaskListBytes));
  QV_ASSIGN_OR_RETURN(std::vector<agentTask> list, decodeTasks(doc));
  doc = nullptr;
  if (list.empty()) return Ok();
  sweepTargets(list);

  const std::size_t limit = static_cast<std::size_t>(std::max<std::int64_t>(cfg.MaxParallel, 1));
  deploy::ReloadBatch batch;
  batch.Runner = reloadRunner;
  // Whether a task's report waits for its deferred reload.
  std::vector<char> deferred(list.size(), 0);

  auto work = [&](std::size_t i) {
    const agentTask& task = list[i];
    auto unlock = keys.lock(lockKey(task));
    auto r = execute(batch.ForTask(ctx, task.ID), task);
    if (r && batch.Waits(task.ID)) {
      deferred[i] = 1;
    } else {
      report(ctx, task, r ? std::nullopt : std::optional<Error>(r.error()));
    }
    unlock();
  };

  // As many workers as there are slots, each taking the next task in the
  // order received: at most limit tasks at once, started in order.
  std::atomic<std::size_t> next{0};
  const std::size_t workers = std::min(limit, list.size());
  {
    base::TaskGroup group;
    for (std::size_t w = 0; w < workers; w++) {
      group.Go([&] {
        for (std::size_t i = next++; i < list.size(); i = next++) work(i);
      });
    }
    group.Wait();
  }

  if (batch.Reloads() > 0) {
    auto failed = batch.Run(ctx);
    logger->Info("batched reloads ran", {{"commands", batch.Reloads()}, {"failed", failed.size()}});
    for (std::size_t i = 0; i < list.size(); i++) {
      if (!deferred[i]) continue;
      auto it = failed.find(list[i].ID);
      report(ctx, list[i], it == failed.end() ? std::nullopt : std::optional<Error>(it->second));
    }
  }
  return Ok();
}

}  // namespace quorvane::agentcmd
