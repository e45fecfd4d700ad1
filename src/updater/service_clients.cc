/*
 * Builds and holds the clients both jobs use. The constructor fills each empty maker with the
 * process-wide factory's operation. The metadata client is made first and passed to every other
 * maker. The instance-agent clients are cached and made anew when makers_.imdsCacheExpired reports
 * true, and the object storage client is made fresh on every request.
 */
#include "updater/service_clients.h"

#include <utility>

#include "agent/common/clients/factory.h"
#include "agent/common/clients/realm_certs.h"
#include "agent/common/logger/logger.h"

namespace zorvex::updater {
namespace {

// The process-wide client factory fills what the caller left empty.
ClientMakers withFactoryDefaults(ClientMakers m) {
  // Each default maker moves the factory's value into a new shared object and passes a factory
  // error through unchanged.
  if (!m.fallbackIasHost) {
    m.fallbackIasHost = [](const instancemetadata::InstanceMetadata& md) {
      return clients::GetFallbackIasHost(md);
    };
  }
  if (!m.heartbeat) {
    m.heartbeat = [](const ClientMakers::Metadata& md)
        -> base::Result<std::shared_ptr<instanceagent::HeartbeatClient>> {
      auto made = clients::NewHeartbeatClient(md.get());
      if (!made.ok()) return made.error();
      return std::make_shared<instanceagent::HeartbeatClient>(std::move(*made));
    };
  }
  if (!m.update) {
    m.update = [](const ClientMakers::Metadata& md)
        -> base::Result<std::shared_ptr<instanceagent::UpdateClient>> {
      auto made = clients::NewUpdateClient(md.get());
      if (!made.ok()) return made.error();
      return std::make_shared<instanceagent::UpdateClient>(std::move(*made));
    };
  }
  if (!m.objectStorage) {
    m.objectStorage = [](const ClientMakers::Metadata& md)
        -> base::Result<std::shared_ptr<sdk::objectstorage::ObjectStorageClient>> {
      auto made = clients::NewObjectStorageClient(md.get());
      if (!made.ok()) return made.error();
      return std::make_shared<sdk::objectstorage::ObjectStorageClient>(std::move(*made));
    };
  }
  if (!m.setAuthEndpoint) {
    m.setAuthEndpoint = [](const ClientMakers::Metadata& md) {
      clients::SetAuthEndpoint(md.get());
    };
  }
  if (!m.imdsCacheExpired) m.imdsCacheExpired = [] { return clients::IMDSCacheExpired(); };
  return m;
}

}  // namespace

// A null clock is replaced by the real clock, so clock() always has one to return.
ServiceClients::ServiceClients(ClientMakers makers, instancemetadata::ClientOptions metadata,
                               std::string heartbeatUserAgent, std::string updateUserAgent,
                               std::shared_ptr<base::Clock> clock)
    : makers_(withFactoryDefaults(std::move(makers))),
      metadataOptions_(std::move(metadata)),
      heartbeatUserAgent_(std::move(heartbeatUserAgent)),
      updateUserAgent_(std::move(updateUserAgent)),
      clock_(clock ? std::move(clock) : base::RealClock()) {}

std::shared_ptr<instancemetadata::Client> ServiceClients::getMetadataClient() {
  base::Result<std::shared_ptr<instancemetadata::Client>> client = metadataClient_.GetOrCreate(
      [this]() -> base::Result<std::shared_ptr<instancemetadata::Client>> {
        std::shared_ptr<instancemetadata::Client> made =
            instancemetadata::NewClient(metadataOptions_);
        // The authentication endpoint is set from the metadata client as soon as it exists, before
        // any maker receives it.
        makers_.setAuthEndpoint(made);
        return made;
      });
  // The maker here has no failing path, so the result is dereferenced without a check.
  return *client;
}

base::Result<std::shared_ptr<instanceagent::HeartbeatClient>> ServiceClients::getHeartbeatClient() {
  return heartbeatClient_.GetOrReplace(
      [this]() -> base::Result<std::shared_ptr<instanceagent::HeartbeatClient>> {
        // Making the heartbeat client pulls in the metadata client, creating it if this is its
        // first use.
        auto made = makers_.heartbeat(getMetadataClient());
        if (!made.ok()) {
          logger::Print("failed to create Heartbeat client");
          return made.error();
        }
        (*made)->UserAgent += " " + heartbeatUserAgent_;
        return *made;
      },
      [this] { return makers_.imdsCacheExpired(); });
}

base::Result<std::shared_ptr<instanceagent::UpdateClient>> ServiceClients::getUpdateClient() {
  return updateClient_.GetOrReplace(
      [this]() -> base::Result<std::shared_ptr<instanceagent::UpdateClient>> {
        auto made = makers_.update(getMetadataClient());
        if (!made.ok()) return made.error();
        (*made)->UserAgent += " " + updateUserAgent_;
        return *made;
      },
      [this] { return makers_.imdsCacheExpired(); });
}

base::Result<std::shared_ptr<sdk::objectstorage::ObjectStorageClient>>
ServiceClients::getObjectStorageClient() {
  // No cached client is reused: each call makes one, and only a success replaces the slot, so a
  // failed attempt leaves the previous client there.
  auto client = makers_.objectStorage(getMetadataClient());
  if (client.ok()) objectstorageClient_.Set(*client);
  return client;
}

std::string ServiceClients::fallbackIasHost(const instancemetadata::InstanceMetadata& md) const {
  return makers_.fallbackIasHost(md);
}

}  // namespace zorvex::updater
