/*
 * Builds the field descriptors of the instance-agent wire records. Each Descriptor() constructs
 * one function-local static RecordDescriptor on its first call and returns it by reference after
 * that. The descriptor pairs each member with its name and a tag string that gives its JSON key.
 * Every field here is tagged mandatory:"false", and only InstanceState also carries omitempty.
 * Repo's String is defined here, and every String hands the record to sdk::PointerString.
 */
#include "agent/kyv/instanceagent/models.h"

namespace zorvex::instanceagent {

using sdk::Field;
using sdk::RecordDescriptor;

const RecordDescriptor<Repo>& Repo::Descriptor() {
  // The static is initialised once, safely even under concurrent first calls, so the returned
  // reference stays valid for the rest of the program.
  static const RecordDescriptor<Repo> d(
      "Repo", {
                  Field("Id", &Repo::Id, R"(mandatory:"false" json:"id")"),
                  Field("Url", &Repo::Url, R"(mandatory:"false" json:"url")"),
                  Field("Region", &Repo::Region, R"(mandatory:"false" json:"region")"),
              });
  return d;
}

// repo.h only forward-declares the sdk types, so this body is defined here, where the sdk records
// header is included through models.h.
std::string Repo::String() const { return sdk::PointerString(*this); }

// InstanceState is the only field tagged omitempty. It is a TextEnum rather than an optional, so
// this tag is what decides whether an empty value is written.
const RecordDescriptor<HeartbeatInfo>& HeartbeatInfo::Descriptor() {
  using H = HeartbeatInfo;
  static const RecordDescriptor<H> d(
      "HeartbeatInfo",
      {
          Field("InstanceId", &H::InstanceId, R"(mandatory:"false" json:"instanceId")"),
          Field("CompartmentId", &H::CompartmentId, R"(mandatory:"false" json:"compartmentId")"),
          Field("AvailabilityDomain", &H::AvailabilityDomain,
                R"(mandatory:"false" json:"availabilityDomain")"),
          Field("FaultDomain", &H::FaultDomain, R"(mandatory:"false" json:"faultDomain")"),
          Field("AgentStatus", &H::AgentStatus, R"(mandatory:"false" json:"agentStatus")"),
          Field("AgentVersion", &H::AgentVersion, R"(mandatory:"false" json:"agentVersion")"),
          Field("AgentPackageId", &H::AgentPackageId, R"(mandatory:"false" json:"agentPackageId")"),
          Field("OsName", &H::OsName, R"(mandatory:"false" json:"osName")"),
          Field("OsVersion", &H::OsVersion, R"(mandatory:"false" json:"osVersion")"),
          Field("InstanceState", &H::InstanceState,
                R"(mandatory:"false" json:"instanceState,omitempty")"),
          Field("Message", &H::Message, R"(mandatory:"false" json:"message")"),
      });
  return d;
}

// Filesize is the only number among these fields; the rest are optional texts.
const RecordDescriptor<PackageSummary>& PackageSummary::Descriptor() {
  using P = PackageSummary;
  static const RecordDescriptor<P> d(
      "PackageSummary", {
                            Field("Id", &P::Id, R"(mandatory:"false" json:"id")"),
                            Field("Name", &P::Name, R"(mandatory:"false" json:"name")"),
                            Field("Version", &P::Version, R"(mandatory:"false" json:"version")"),
                            Field("Filesize", &P::Filesize, R"(mandatory:"false" json:"filesize")"),
                            Field("Sha512", &P::Sha512, R"(mandatory:"false" json:"sha512")"),
                        });
  return d;
}

// LatestPackage is a nested optional record, and Repos is a plain vector of Repo records, each
// described by its own Descriptor.
const RecordDescriptor<UpdateInfo>& UpdateInfo::Descriptor() {
  using U = UpdateInfo;
  static const RecordDescriptor<U> d(
      "UpdateInfo",
      {
          Field("LatestPackage", &U::LatestPackage, R"(mandatory:"false" json:"latestPackage")"),
          Field("Repos", &U::Repos, R"(mandatory:"false" json:"repos")"),
      });
  return d;
}

}  // namespace zorvex::instanceagent
