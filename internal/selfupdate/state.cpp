#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/timefmt.h"
#include "selfupdate/files_internal.h"
#include "selfupdate/state_internal.h"
#include "selfupdate/steps_internal.h"

namespace quorvane::selfupdate {
namespace {

using ordered_json = nlohmann::ordered_json;

// RFC 3339 in UTC with the fraction of the second as far as it is not zero.
std::string formatTime(base::Time t) {
  // Before 1970 the second would have to be rounded down past the range of
  // times; such a clock gets whole seconds.
  if (t < base::Time{}) return base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::string text = base::FormatRFC3339(base::Time(secs));
  if (nanos == 0 || text.empty()) return text;
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
  std::string f = frac;
  while (f.ends_with('0')) f.pop_back();
  text.insert(text.size() - 1, f);
  return text;
}

std::string textAt(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::invalid_argument(key);
  return it->get<std::string>();
}

base::Time timeAt(const ordered_json& obj, const char* key) {
  std::string text = textAt(obj, key);
  if (text.empty()) return base::Time{};
  auto t = base::ParseRFC3339(text);
  // This program writes the times it sees on its clock; a date before 1970
  // or beyond the range of times is none of them.
  if (!t || *t < base::Time{} || *t == base::Time::max()) throw std::invalid_argument(key);
  return *t;
}

}  // namespace

std::optional<updateState> decodeState(std::string_view text) {
  auto doc = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  try {
    updateState s;
    if (auto it = doc.find("pending"); it != doc.end() && !it->is_null()) {
      if (!it->is_object()) return std::nullopt;
      pendingUpdate p;
      p.From = textAt(*it, "from");
      p.To = textAt(*it, "to");
      if (auto a = it->find("attempts"); a != it->end() && !a->is_null()) {
        if (!a->is_number_integer()) return std::nullopt;
        p.Attempts = a->get<std::int64_t>();
      }
      p.Installed = timeAt(*it, "installed");
      p.BackupSHA256 = textAt(*it, "backup_sha256");
      s.Pending = std::move(p);
    }
    s.Skip = textAt(doc, "skip");
    s.Runs = textAt(doc, "runs");
    s.RunsSince = timeAt(doc, "runs_since");
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Result<void> knownProgram(const Installation& at) {
  if (at.Program.empty()) return Error("find the program file: the system does not tell it");
  return Ok();
}

std::string encodeState(const updateState& state) {
  ordered_json doc = ordered_json::object();
  if (state.Pending) {
    const auto& p = *state.Pending;
    ordered_json pending = ordered_json::object();
    if (!p.From.empty()) pending["from"] = p.From;
    if (!p.To.empty()) pending["to"] = p.To;
    if (p.Attempts != 0) pending["attempts"] = p.Attempts;
    if (!base::IsZero(p.Installed)) pending["installed"] = formatTime(p.Installed);
    if (!p.BackupSHA256.empty()) pending["backup_sha256"] = p.BackupSHA256;
    doc["pending"] = std::move(pending);
  }
  if (!state.Skip.empty()) doc["skip"] = state.Skip;
  if (!state.Runs.empty()) doc["runs"] = state.Runs;
  if (!base::IsZero(state.RunsSince)) doc["runs_since"] = formatTime(state.RunsSince);
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<updateState> loadState(const Installation& at) {
  QV_RETURN_IF_ERROR(knownProgram(at));
  updateState empty{.Path = withSuffix(at.Program, ".update.json")};
  std::error_code ec;
  auto size = std::filesystem::file_size(empty.Path, ec);
  if (ec) {
    if (!entryExists(empty.Path)) return empty;
  } else if (size > kMaxStateBytes) {
    return empty;
  }
  auto text = base::ReadFile(empty.Path, kMaxStateBytes);
  if (!text) {
    if (!entryExists(empty.Path)) return empty;
    return Wrap("read update state", std::move(text).error());
  }
  auto state = decodeState(*text);
  if (!state) return empty;
  state->Path = empty.Path;
  return *state;
}

Result<void> saveState(const updateState& state) {
  QV_RETURN_IF_ERROR(step("state.save"));
  if (!state.Pending && state.Skip.empty() && state.Runs.empty()) {
    if (unlinkEntry(state.Path) != 0 && errno != ENOENT) return sysError("remove", state.Path, errno);
    return Ok();
  }
  const auto dir = folderOf(state.Path);
  // A torn file would read as "no pending update" and lose the rollback, so
  // the state is written beside it and renamed into place.
  QV_ASSIGN_OR_RETURN(TempFile tmp, createTemp(dir, ".quorvane-state-"));
  if (setModeFD(tmp.FD, 0644) != 0) {
    int err = errno;
    closeFD(tmp.FD);
    removeQuietly(tmp.Path);
    return sysError("chmod", tmp.Path, err);
  }
  if (auto w = writeSyncClose(tmp.FD, tmp.Path, encodeState(state)); !w) {
    removeQuietly(tmp.Path);
    return std::move(w).error();
  }
  if (renameEntry(tmp.Path, state.Path) != 0) {
    int err = errno;
    removeQuietly(tmp.Path);
    return sysError("rename", tmp.Path, err);
  }
  syncFolder(dir);
  return Ok();
}

Result<void> markPending(const Installation& at, std::string_view from, std::string_view to) {
  QV_ASSIGN_OR_RETURN(updateState state, loadState(at));
  // The record is written before the swap, and the program in place now is
  // the backup the swap keeps: its hash both guards the rollback and tells a
  // later start whether the swap ever happened.
  auto hash = fileSHA256(at.Program);
  if (!hash) return Wrap("hash the program to back up", std::move(hash).error());
  pendingUpdate p{.From = std::string(from), .To = std::string(to), .Installed = at.Clock->Now(), .BackupSHA256 = *hash};
  state.Pending = std::move(p);
  if (state.Skip == to) state.Skip.clear();
  return saveState(state);
}

void clearPending(const Installation& at) {
  auto state = loadState(at);
  if (!state || !state->Pending) return;
  state->Pending.reset();
  (void)saveState(*state);
}

Result<base::Time> runsSince(const Installation& at, std::string_view version, base::Time now) {
  auto state = loadState(at);
  if (!state) return std::move(state).error();
  if (state->Runs == version && !base::IsZero(state->RunsSince) && state->RunsSince <= now) return state->RunsSince;
  state->Runs = std::string(version);
  state->RunsSince = now;
  QV_RETURN_IF_ERROR(saveState(*state));
  return now;
}

std::string skippedVersion(const Installation& at) {
  auto state = loadState(at);
  return state ? state->Skip : "";
}

}  // namespace quorvane::selfupdate
