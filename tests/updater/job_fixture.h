// A fixture for the job tests: an agent on a temporary cache directory, its metadata client on
// a loopback metadata service, a loopback repository server for the index documents, a
// recording command runner and a scripted choice of repositories.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "testing/fake_clock.h"
#include "testing/fake_metadata_server.h"
#include "testing/recording_runner.h"
#include "testing/sha512.h"
#include "testing/temp_dir.h"
#include "updater/agent.h"

namespace zorvex::updater::testing_jobs {

namespace fs = std::filesystem;

using zorvex::testing::Sha512Hex;

inline std::string InstanceJson(const std::string& region) {
  return base::Sprintf(R"({"id":"kyvid1.instance.1","compartmentId":"kyvid1.compartment.1",)"
                       R"("availabilityDomain":"AD-1","faultDomain":"FAULT-DOMAIN-2",)"
                       R"("canonicalRegionName":"%s","region":"x"})",
                       region);
}

class JobFixture : public ::testing::Test {
 protected:
  JobFixture() {
    config->Agent.CacheDir.Linux = dir.Join("cache");
    fs::create_directories(dir.Join("cache"));
    fs::create_directories(dir.Join("log"));
    paths.bash = "/bin/bash";
    paths.sudo = dir.WriteFile("bin/sudo", "#!/bin/sh\n", 0755);
    paths.rpm = dir.WriteFile("bin/rpm", "#!/bin/sh\n", 0755);
    paths.dnf = dir.WriteFile("bin/dnf", "#!/bin/sh\n", 0755);
    paths.yum = dir.WriteFile("bin/yum", "#!/bin/sh\n", 0755);
    paths.dpkg = dir.WriteFile("bin/dpkg", "#!/bin/sh\n", 0755);
    paths.snap = dir.WriteFile("bin/snap", "#!/bin/sh\n", 0755);
    paths.yumLock = dir.Join("run/yum.pid");
    paths.dnfLock = dir.Join("run/rpmdb_lock.pid");
    paths.snapRefreshLog = dir.Join("log/snap-refresh.log");
    paths.snapHoldLog = dir.Join("log/snap-hold.log");
    metadata.SetInstance(InstanceJson("eu-frankfurt-1"));
  }

  // The agent of one test; `osName` decides the package family and the Ubuntu route.
  std::shared_ptr<agent> Make(std::string osName = "Zorvex Linux Server",
                              std::string osVersion = "8.9") {
    AgentOptions o;
    o.osNameVersion = [=] { return std::make_pair(osName, osVersion); };
    o.runner = runner;
    o.hostPaths = paths;
    o.metadata.metadata_file = "";
    o.metadata.metadata_ip = metadata.host();
    o.intn = [this](int64_t n) {
      std::lock_guard guard(drawsMu);  // overlapping runs draw from two threads
      draws.push_back(n);
      return pick % n;
    };
    o.clients = clients;
    if (clock) o.scheduler.clock = clock;
    o.breakers = breakers;
    o.wallClock = wall;
    o.freeSpace = [this](const std::string& at) -> base::Result<uint64_t> {
      if (freeSpaceFn) return freeSpaceFn(at);
      return freeBytes;
    };
    o.heartbeatJob = std::make_shared<scheduler::FuncJob>([] {});
    o.upgradeJob = std::make_shared<scheduler::FuncJob>([] {});
    return newAgent(config, o);
  }

  // "http://127.0.0.1:PORT/n/<ns>/b/<bucket>/o" on the repository server.
  std::string RepoUrl(const std::string& ns = "ns", const std::string& bucket = "bucket") {
    return "http://" + repoServer.host() + "/n/" + ns + "/b/" + bucket + "/o";
  }
  void ServeDocument(const std::string& path, const std::string& body, int status = 200) {
    testing::Route r;
    r.path = path;
    r.reply.status = status;
    r.reply.body = body;
    repoServer.SetRoute(r);
  }

  testing::TempDir dir;
  std::shared_ptr<UpdateConfig> config = std::make_shared<UpdateConfig>();
  HostPaths paths;
  std::shared_ptr<testing::RecordingRunner> runner = std::make_shared<testing::RecordingRunner>();
  testing::FakeMetadataServer metadata;
  testing::LoopbackHttpServer repoServer;
  std::mutex drawsMu;
  std::vector<int64_t> draws;
  int64_t pick = 0;
  // The client factory's operations for the agents made from here on.
  ClientMakers clients;
  // The agents' clock (scheduler and call timing); null: the real one.
  std::shared_ptr<base::WaitableClock> clock;
  // The call breakers' clock and jitter for the agents made from here on.
  circuitbreaker::Env breakers;
  // The wall clock of the download's stored times, and the free space it finds.
  std::shared_ptr<testing::FakeClock> wall =
      std::make_shared<testing::FakeClock>(base::SystemTime(std::chrono::system_clock::now()));
  uint64_t freeBytes = uint64_t{1} << 40;
  FreeSpaceFn freeSpaceFn;  // when set, asked in place of `freeBytes`
};

}  // namespace zorvex::updater::testing_jobs
