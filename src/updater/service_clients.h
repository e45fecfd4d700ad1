// The service clients both jobs share: the instance metadata client, the two instance-agent
// clients and the object storage client, each made on first use through the client factory and
// kept in its slot, and the fallback host of the instance-agent calls.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/kyv/instanceagent/client.h"
#include "agent/kyv/instancemetadata/instancemetadata.h"
#include "base/clock.h"
#include "base/result.h"
#include "sdk/objectstorage/objectstorage.h"
#include "updater/cached_client.h"

namespace zorvex::updater {

// How the service clients are made and where the instance-agent calls fall back to: the
// operations of the client factory. Each maker gets the metadata client.
struct ClientMakers {
  using Metadata = std::shared_ptr<instancemetadata::Client>;
  std::function<base::Result<std::shared_ptr<instanceagent::HeartbeatClient>>(const Metadata&)>
      heartbeat;
  std::function<base::Result<std::shared_ptr<instanceagent::UpdateClient>>(const Metadata&)> update;
  std::function<base::Result<std::shared_ptr<sdk::objectstorage::ObjectStorageClient>>(
      const Metadata&)>
      objectStorage;
  // True when the realm certificate cache is too old (or was never filled): the cached
  // instance-agent clients are then made anew at their next use.
  std::function<bool()> imdsCacheExpired;
  // Told of the metadata client once it is made (the authentication endpoint follows from it).
  std::function<void(const Metadata&)> setAuthEndpoint;
  // The host of the one retry of an instance-agent call that got no answer at all.
  std::function<std::string(const instancemetadata::InstanceMetadata&)> fallbackIasHost;
};

class ServiceClients {
 public:
  // An empty member of `makers` takes the process-wide factory's operation. The user agents are
  // appended to those of the instance-agent clients; `clock` times their calls.
  ServiceClients(ClientMakers makers, instancemetadata::ClientOptions metadata,
                 std::string heartbeatUserAgent, std::string updateUserAgent,
                 std::shared_ptr<base::Clock> clock);
  ServiceClients(const ServiceClients&) = delete;
  ServiceClients& operator=(const ServiceClients&) = delete;

  // The instance metadata client, made once on first use.
  std::shared_ptr<instancemetadata::Client> getMetadataClient();
  // The cached instance-agent clients, made on first use and anew once the realm certificate
  // cache has expired. Concurrent callers all get a fully built client.
  base::Result<std::shared_ptr<instanceagent::HeartbeatClient>> getHeartbeatClient();
  base::Result<std::shared_ptr<instanceagent::UpdateClient>> getUpdateClient();
  // A new object storage client for one download, which takes the slot's place.
  base::Result<std::shared_ptr<sdk::objectstorage::ObjectStorageClient>> getObjectStorageClient();

  // The slots of the instance-agent clients, where a call bound to the fallback host leaves its
  // client (see attemptOn).
  CachedClient<instanceagent::HeartbeatClient>& heartbeatClient() { return heartbeatClient_; }
  CachedClient<instanceagent::UpdateClient>& updateClient() { return updateClient_; }

  // The fallback host of an instance-agent call for this instance.
  std::string fallbackIasHost(const instancemetadata::InstanceMetadata& md) const;
  // The clock that times the service calls.
  const base::Clock& clock() const { return *clock_; }

 private:
  ClientMakers makers_;
  instancemetadata::ClientOptions metadataOptions_;
  std::string heartbeatUserAgent_;
  std::string updateUserAgent_;
  std::shared_ptr<base::Clock> clock_;
  CachedClient<instancemetadata::Client> metadataClient_;
  CachedClient<sdk::objectstorage::ObjectStorageClient> objectstorageClient_;
  CachedClient<instanceagent::HeartbeatClient> heartbeatClient_;
  CachedClient<instanceagent::UpdateClient> updateClient_;
};

}  // namespace zorvex::updater
