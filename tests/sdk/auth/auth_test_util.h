// A compute instance as the instance-principal provider sees it: a fake metadata service serving
// a PKI made at test time, a fake authentication service on HTTPS that verifies every
// federation request on its own, and the provider's seams (fake clock, recorded waits).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/auth/instance_principal.h"
#include "sdk/auth/settings.h"
#include "sdk/transport/curl_dispatcher.h"
#include "sdk/transport/transport.h"
#include "testing/fake_auth_service.h"
#include "testing/fake_clock.h"
#include "testing/fake_metadata_server.h"
#include "testing/test_pki.h"

namespace zorvex::sdk::auth::testutil {

inline constexpr const char* kTenancy = "ocid1.tenancy.kyv..aaaatest";

// Leaf certificates cost an RSA key each: made once per test program.
inline const testing::TestInstancePKI& SharedPKI() {
  static const auto* pki = new testing::TestInstancePKI();
  return *pki;
}
inline const testing::InstanceIdentity& SharedIdentity() {
  static const auto* identity = new testing::InstanceIdentity(SharedPKI().IssueLeaf(kTenancy));
  return *identity;
}

// Records the waits asked for and returns at once (or with the context's error when it ended).
class RecordedWaits {
 public:
  InterruptibleWait Fn() {
    return [this](const ContextPtr& ctx, std::chrono::nanoseconds d) -> base::Status {
      {
        std::lock_guard<std::mutex> lock(mu_);
        waits_.push_back(d);
      }
      return ctx->Err();
    };
  }
  std::vector<std::chrono::nanoseconds> waits() const {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> waits_;
};

class Instance {
 public:
  Instance()
      : auth_(SharedPKI().root_pem(), [this] {
          return std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch());
        }) {
    const auto& id = SharedIdentity();
    metadata_.SetRegion("iad");
    metadata_.SetCertPem(id.leaf_cert_pem);
    metadata_.SetKeyPem(id.leaf_key_pem);
    metadata_.SetIntermediatePem(id.intermediate_pem);
    SetMetadataBaseUrl("http://" + metadata_.host() + "/wmk/v2");
    SetAuthClientRegionUrl(auth_.base_url());
  }
  ~Instance() {
    SetMetadataBaseUrl(std::nullopt);
    SetAuthClientRegionUrl(std::nullopt);
  }

  // Gives a plain HTTP client a transport that trusts the fake authentication service.
  DispatcherModifier TrustAuthService() const {
    std::string root = auth_.tls_root_pem();
    return [root](std::shared_ptr<HTTPRequestDispatcher> d)
               -> base::Result<std::shared_ptr<HTTPRequestDispatcher>> {
      auto* http = dynamic_cast<HTTPClient*>(d.get());
      if (http == nullptr) return d;
      TLSConfig tls;
      tls.ca_pem = root;
      TransportSettings settings;
      settings.proxy_from_environment = false;
      auto transport = CurlDispatcher::Create(tls, settings);
      if (!transport.ok()) return transport.error();
      http->SetTransport(*transport);
      return d;
    };
  }

  AuthOptions Options() {
    AuthOptions options;
    options.clock = clock_;
    options.wait = waits_.Fn();
    options.random_fraction = [] { return 0.25; };
    return options;
  }

  base::Result<std::shared_ptr<instancePrincipalConfigurationProvider>> NewProvider(
      std::string_view region = "") {
    return newInstancePrincipalConfigurationProvider(region, TrustAuthService(), Options());
  }

  testing::FakeMetadataServer& metadata() { return metadata_; }
  testing::FakeAuthService& auth() { return auth_; }
  testing::FakeClock& clock() { return *clock_; }
  RecordedWaits& waits() { return waits_; }

 private:
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  testing::FakeMetadataServer metadata_;
  testing::FakeAuthService auth_;
  RecordedWaits waits_;
};

}  // namespace zorvex::sdk::auth::testutil
