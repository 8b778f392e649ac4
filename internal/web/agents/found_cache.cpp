#include "web/agents/found_cache_internal.h"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "logging/logging.h"
#include "ossl/ossl.h"
#include "store/certificate_repo.h"
#include "web/views/found.h"

namespace quorvane::web {

namespace {

constexpr std::string_view kUseSeparator = " \u00b7 ";

// More stale reports than this are read in one statement over all agents,
// fewer one by one: one statement reads every report, wanted or not.
constexpr std::size_t kReadOneByOne = 8;
// Decoding the reports is nearly all of a first request (about 2 ms of JSON
// for each report of 100 KB); they are independent, so many are decoded on
// a few threads, each thread taking at least this many.
constexpr std::size_t kDecodePerThread = 16;
constexpr unsigned kDecodeThreads = 8;

std::string thumbprintOf(std::string_view pem) {
  auto block = ossl::FirstPEMBlock(pem);
  if (!block) return "";
  return ossl::Hex(ossl::SHA1(block->Bytes.View()), ossl::HexCase::Upper);
}

}  // namespace

reportDigest digestReport(const discover::Report& report) {
  reportDigest d{.ScannedAt = report.ScannedAt,
                 .Stamp = views::ScanStamp(report.ScannedAt),
                 .Apps = {},
                 .Claimed = claimedTargets(report.Apps)};
  d.Apps.reserve(report.Apps.size());
  for (const auto& app : report.Apps) {
    std::string use(discover::Label(app.Kind));
    if (!app.Name.empty() && app.Name != use) use += std::string(kUseSeparator) + app.Name;
    d.Apps.push_back(reportApp{.Kind = app.Kind,
                               .Key = appKey(app),
                               .Use = std::move(use),
                               .Cert = app.Cert,
                               .Suggest = app.Managed.empty() ? app.Suggest : std::nullopt});
  }
  return d;
}

reportCache::current reportCache::Current(const base::Context& ctx, const store::AgentRepo& agents,
                                          const std::map<std::string, store::InventoryState>& states,
                                          const logging::Logger& log) {
  current out;
  std::set<std::string, std::less<>> stale;
  {
    base::MutexLock lock(mu_);
    std::erase_if(entries_, [&](const auto& e) { return !states.contains(e.first); });
    for (const auto& [id, state] : states) {
      auto it = entries_.find(id);
      if (it == entries_.end() || it->second.Rev != state.Rev || it->second.At != state.At) {
        stale.insert(id);
      } else if (it->second.Digest) {
        out.Found.emplace(id, it->second.Digest);
      }
    }
  }
  if (stale.empty()) return out;

  std::map<std::string, entry> fresh;
  auto decode = [&](const std::string& id, const store::StoredInventory& stored) {
    entry e{.At = stored.At, .Rev = stored.Rev, .Digest = nullptr};
    if (!stored.JSON.empty()) {
      auto decoded = discover::DecodeReport(stored.JSON);
      if (decoded) {
        e.Digest = std::make_shared<const reportDigest>(digestReport(*decoded));
      } else {
        log.Error("decode agent scan result", {{"agent", id}, {"error", decoded.error()}});
      }
    }
    return e;
  };
  if (stale.size() > kReadOneByOne) {
    // Only the stale texts are copied here; decoding waits until the connection is free.
    std::vector<std::pair<std::string, store::StoredInventory>> texts;
    auto keep = [&](std::string_view id, const store::AgentRepo::InventoryView& stored) -> Result<void> {
      if (stale.contains(id)) {
        store::StoredInventory copy{.At = stored.At, .Rev = stored.Rev, .JSON = std::string(stored.JSON)};
        texts.emplace_back(std::string(id), std::move(copy));
      }
      return Ok();
    };
    auto read = agents.EachInventory(ctx, keep);
    if (!read) {
      log.Error("read agent scan result", {{"error", read.error()}});
      texts.clear();
      out.Complete = false;
    }
    std::vector<entry> decoded(texts.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i = next++; i < texts.size(); i = next++) {
        decoded[i] = decode(texts[i].first, texts[i].second);
        texts[i].second.JSON = std::string();  // its text is no longer needed
      }
    };
    const std::size_t threads =
        std::min<std::size_t>({texts.size() / kDecodePerThread, std::max(1u, std::thread::hardware_concurrency()),
                               kDecodeThreads});
    std::vector<std::thread> helpers;
    try {
      for (std::size_t t = 1; t < threads; t++) helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer threads only take longer: this one decodes what is left.
    }
    work();
    for (auto& t : helpers) t.join();
    for (std::size_t i = 0; i < texts.size(); i++) fresh.emplace(std::move(texts[i].first), std::move(decoded[i]));
  } else {
    for (const auto& id : stale) {
      auto stored = agents.ReadInventory(ctx, id);
      if (!stored) {
        log.Error("read agent scan result", {{"agent", id}, {"error", stored.error()}});
        out.Complete = false;
        continue;
      }
      fresh.emplace(id, decode(id, *stored));
    }
  }

  base::MutexLock lock(mu_);
  for (auto& [id, e] : fresh) {
    if (e.Digest) out.Found[id] = e.Digest;
    // An agent removed meanwhile is dropped on the next call.
    entries_.insert_or_assign(id, std::move(e));
  }
  return out;
}

std::shared_ptr<const managedCerts> managedCache::Current(const base::Context& ctx,
                                                          const store::CertificateRepo& certs) {
  // The counter is read before the rows: a write after it moves it on, so
  // a snapshot is never newer in name than in content.
  auto count = certs.ChangeCount(ctx);
  std::unordered_map<std::string, thumb> known;
  {
    base::MutexLock lock(mu_);
    if (count && count_ == *count && snapshot_) return snapshot_;
    known = thumbs_;
  }

  bool complete = count.has_value();
  std::vector<store::Certificate> list;
  if (auto listed = certs.List(ctx)) {
    list = std::move(*listed);
  } else {
    complete = false;
  }
  auto snapshot = std::make_shared<managedCerts>(std::move(list));

  std::unordered_map<std::string, thumb> thumbs;
  thumbs.reserve(known.size());
  // Texts of changed rows are copied while the connection is held and
  // hashed after it is free.
  std::vector<std::pair<std::string, thumb>> changed;
  std::vector<std::string> texts;
  auto read = certs.EachCertificatePEM(ctx, [&](std::string_view id, std::int64_t rev, std::string_view pem) {
    auto it = known.find(std::string(id));
    if (it != known.end() && it->second.Rev == rev) {
      thumbs.emplace(it->first, std::move(it->second));
    } else {
      changed.emplace_back(std::string(id), thumb{.Rev = rev, .Thumbprint = {}});
      texts.emplace_back(pem);
    }
    return Result<void>{};
  });
  if (!read) complete = false;
  for (std::size_t i = 0; i < changed.size(); i++) {
    changed[i].second.Thumbprint = thumbprintOf(texts[i]);
    thumbs.insert_or_assign(std::move(changed[i].first), std::move(changed[i].second));
  }
  // Only the rows of the list count, as the list is what the view matches.
  for (const auto& c : snapshot->Certs) {
    if (auto it = thumbs.find(c.ID); it != thumbs.end() && !it->second.Thumbprint.empty()) {
      snapshot->Thumbprints.insert(it->second.Thumbprint);
    }
  }

  snapshot->Complete = complete;
  if (complete) {
    base::MutexLock lock(mu_);
    count_ = *count;
    snapshot_ = snapshot;
    thumbs_ = std::move(thumbs);
  }
  return snapshot;
}

std::shared_ptr<const views::FoundData> foundViewCache::Find(const foundInputs& in) {
  base::MutexLock lock(mu_);
  auto it = byLang_.find(in.Lang);
  if (it == byLang_.end() || !(it->second.In == in)) return nullptr;
  return it->second.View;
}

void foundViewCache::Keep(foundInputs in, std::shared_ptr<const managedCerts> managed,
                          std::shared_ptr<const views::FoundData> view) {
  // The languages are the catalogue's few; this only guards the bound.
  constexpr std::size_t kLanguages = 8;
  base::MutexLock lock(mu_);
  if (byLang_.size() >= kLanguages && !byLang_.contains(in.Lang)) byLang_.clear();
  std::string lang = in.Lang;
  byLang_.insert_or_assign(std::move(lang), entry{.In = std::move(in), .Managed = std::move(managed), .View = std::move(view)});
}

}  // namespace quorvane::web
