// Wire records of the instance-agent service: the heartbeat body and the update information
// with its package summary and repositories. Unset fields stay out of request bodies and stay
// unset when a received body lacks their key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/kyv/instanceagent/enums.h"
#include "agent/kyv/instanceagent/repo.h"
#include "sdk/records/record.h"

namespace zorvex::instanceagent {

struct HeartbeatInfo {
  std::optional<std::string> InstanceId;
  std::optional<std::string> CompartmentId;
  std::optional<std::string> AvailabilityDomain;
  std::optional<std::string> FaultDomain;
  std::optional<std::string> AgentStatus;
  std::optional<std::string> AgentVersion;
  std::optional<std::string> AgentPackageId;
  std::optional<std::string> OsName;
  std::optional<std::string> OsVersion;
  HeartbeatInfoInstanceStateEnum InstanceState;  // left out of the body when empty
  std::optional<std::string> Message;

  static const sdk::RecordDescriptor<HeartbeatInfo>& Descriptor();
  std::string String() const { return sdk::PointerString(*this); }
};

struct PackageSummary {
  std::optional<std::string> Id;
  std::optional<std::string> Name;
  std::optional<std::string> Version;
  std::optional<int64_t> Filesize;
  std::optional<std::string> Sha512;  // hex SHA-512 digest of the package file

  static const sdk::RecordDescriptor<PackageSummary>& Descriptor();
  std::string String() const { return sdk::PointerString(*this); }
};

struct UpdateInfo {
  std::optional<PackageSummary> LatestPackage;
  std::vector<Repo> Repos;

  static const sdk::RecordDescriptor<UpdateInfo>& Descriptor();
  std::string String() const { return sdk::PointerString(*this); }
};

}  // namespace zorvex::instanceagent
