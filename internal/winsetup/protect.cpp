#include "winsetup/protect.h"

#include <algorithm>
#include <array>

#include "base/strings.h"
#include "logging/logging.h"

namespace quorvane::winsetup {

namespace {

struct OpenFilesTexts {
  AccountWords Words;
  std::string_view Repaired, Unrepaired;
};

// Each platform names its own accounts: on Unix the modes leave the owner,
// and root reads everything anyway.
constexpr std::array kOpenFilesTexts{
    OpenFilesTexts{.Words = AccountWords::Windows,
                   .Repaired = "access rules repaired: other local accounts could open files of the installation, "
                               "now only SYSTEM, the Administrators and the account the server runs as can",
                   .Unrepaired = "other local accounts can open files of the installation. Nothing was changed: the "
                                 "server repairs this when it runs as a service or with administrator rights"},
    OpenFilesTexts{.Words = AccountWords::Unix,
                   .Repaired = "access rules repaired: other local accounts could open files of the installation, "
                               "now only root and the account the server runs as can",
                   .Unrepaired = "other local accounts can open files of the installation. Nothing was changed: the "
                                 "server repairs this when it runs as a service or as root"},
};

const OpenFilesTexts& OpenFilesTextsOf(AccountWords words) {
  for (const auto& t : kOpenFilesTexts) {
    if (t.Words == words) return t;
  }
  return kOpenFilesTexts.front();
}

}  // namespace

void ProtectReport::Log(const logging::Logger& logger) const {
  if (!Open.empty()) {
    logging::Attr entries{"entries", Open.size()}, first{"first", Open.front().Path}, open_to{"open_to", Open.front().Who};
    const OpenFilesTexts& texts = OpenFilesTextsOf(Words);
    logger.Warn(Fixed ? texts.Repaired : texts.Unrepaired, {entries, first, open_to});
  }
  for (const auto& f : Foreign) {
    const bool removed = std::find(Removed.begin(), Removed.end(), f.Path) != Removed.end();
    std::string_view msg =
        removed ? "update leftover of an account that is no administrator removed, it never becomes the service program"
        : Fixed ? "belonged to an account that is no administrator and now belongs to the Administrators: check that "
                  "its content is yours"
                : "belongs to an account that is no administrator, which can open it whatever the access rules say";
    logger.Warn(msg, {{"path", f.Path}, {"owner", f.Who}});
  }
  // Owners changed that the records above did not already name: a foreign
  // entry that was removed was not taken over.
  const long long unreported = static_cast<long long>(Taken) -
                               (static_cast<long long>(Foreign.size()) - static_cast<long long>(Removed.size()));
  if (Fixed && Open.empty() && unreported > 0) {
    logger.Info("owner of files of the installation set to the Administrators", {{"entries", unreported}});
  }
  if (!Links.empty()) {
    logger.Warn("links in the installation are left as they are, with whatever they point to",
                {{"paths", base::Join(Links, ", ")}});
  }
  if (!Shared.empty()) {
    logger.Warn(
        "server.data_dir is a folder other programs use as well: its access rules stay as they are. Give Quorvane a "
        "data folder of its own",
        {{"paths", base::Join(Shared, ", ")}});
  }
  if (!NoRules.empty()) {
    logger.Warn(
        "the volume keeps no access rules of its own (a network share or FAT): the server cannot close these files, "
        "the rights of the share or the volume decide who opens them",
        {{"paths", base::Join(NoRules, ", ")}});
  }
  for (const auto& err : Errs) logger.Warn("access rules not repaired", {{"error", err}});
}

}  // namespace quorvane::winsetup
