#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "winacl/system_sim.h"
#include "winacl/winacl.h"

namespace quorvane::winacl {

inline constexpr std::string_view kAliceSID = "S-1-5-21-100-200-300-1001";  // a plain local user
inline constexpr std::string_view kAdamSID = "S-1-5-21-100-200-300-1002";   // a local administrator
inline constexpr std::string_view kSvcSID = "S-1-5-21-100-200-300-1003";    // a service logon account

inline constexpr std::uint32_t kReadRights = 0x00120089;   // FR
inline constexpr std::uint32_t kWriteRights = 0x00120116;  // FW
inline constexpr std::uint32_t kReadExecute = 0x001200a9;
inline constexpr std::uint32_t kModify = 0x001301bf;

inline ACE Allow(std::string_view sid, std::uint32_t mask, bool inherit = false) {
  return ACE{.Type = kAllowRule, .Mask = mask, .SID = std::string(sid), .Inherit = inherit};
}

inline std::vector<ACE> ProtectedBase(bool folder) {
  return {Allow(kSystemSID, kFileAllAccess, folder), Allow(kAdminsSID, kFileAllAccess, folder)};
}

inline std::vector<std::string> Messages(const std::vector<Error>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.Message());
  return out;
}

// A simulated machine with an NTFS volume C:, a network drive Z:, a FAT
// stick F:, and the accounts alice (user), adam (administrator) and svc.
class SimFixture : public ::testing::Test {
 protected:
  SimFixture() : sim_(std::make_shared<SimSystem>()), clock_(base::Time{}) {
    sim_->AddVolume("C:", {.PersistentACLs = true});
    sim_->AddVolume("Z:", {.Remote = true, .PersistentACLs = true});
    sim_->AddVolume("F:", {.PersistentACLs = false});
    sim_->AddAccount({.SID = std::string(kAliceSID), .Name = "alice", .Domain = "HOST", .Groups = {"Users"}});
    sim_->AddAccount(
        {.SID = std::string(kAdamSID), .Name = "adam", .Domain = "HOST", .Groups = {"Users", "Administrators"}});
    sim_->AddAccount({.SID = std::string(kSvcSID), .Name = "svc", .Domain = "HOST", .Groups = {"Users"}});
    platform_ = NewWindowsPlatform(sim_, clock_);
  }

  ~SimFixture() override { sim_->ReleaseLookups(); }

  // A fresh platform, so the process accounts are found again.
  void Restart() { platform_ = NewWindowsPlatform(sim_, clock_); }

  std::shared_ptr<SimSystem> sim_;
  base::FakeClock clock_;
  std::unique_ptr<Platform> platform_;
};

}  // namespace quorvane::winacl
