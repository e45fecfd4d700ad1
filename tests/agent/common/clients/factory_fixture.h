// An instance for the client factory's tests: the fake metadata service (instance document,
// certificates), the fake authentication service, and one HTTPS loopback server standing for the
// instance-agent service and object storage that checks every request's token signature with
// OpenSSL on its own. The factory's TLS hook trusts the test roots.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/common/clients/factory.h"
#include "sdk/auth/auth_test_util.h"
#include "sdk/config/region.h"
#include "sdk/transport/curl_dispatcher.h"
#include "sdk/transport/transport.h"
#include "testing/fake_auth_service.h"
#include "testing/local_http_server.h"
#include "testing/test_pki.h"

namespace zorvex::clients::testutil {

class FactoryInstance {
 public:
  explicit FactoryInstance(std::string region = "re-vovuved-1") : services_(ca_.IssueServer()) {
    instance_.metadata().SetInstance(
        R"({"id":"kyvid1.instance.x","compartmentId":"kyvid1.compartment.y",)"
        R"("availabilityDomain":"AD-1","canonicalRegionName":")" +
        region + R"("})");
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        targets_.push_back(req.target);
        key_ids_.push_back(keyIdOf(req.get_header_value("Authorization")));
        if (auto why = testing::VerifyTokenSignedRequest(req)) refusals_.push_back(*why);
      }
      res.set_header("wmk-request-id", "svc");
      res.set_content(req.path.rfind("/n/", 0) == 0 ? "object bytes" : "{}",
                      "application/octet-stream");
    };
    services_.server().Post(R"(/20180530/.*)", handler);
    services_.server().Get(R"(/20180530/.*)", handler);
    services_.server().Get(R"(/n/.*)", handler);
    services_.Start();
    overrides_config_.MetadataIp = instance_.metadata().host();
  }

  // Trusts the authentication service's and the services' roots on a plain HTTP client.
  sdk::auth::DispatcherModifier TrustTestRoots() {
    std::string roots = instance_.auth().tls_root_pem() + ca_.cert_pem();
    return [roots](std::shared_ptr<sdk::HTTPRequestDispatcher> d)
               -> base::Result<std::shared_ptr<sdk::HTTPRequestDispatcher>> {
      auto* http = dynamic_cast<sdk::HTTPClient*>(d.get());
      if (http == nullptr) return d;
      sdk::TransportSettings settings;
      settings.proxy_from_environment = false;
      auto transport = sdk::CurlDispatcher::Create(sdk::TLSConfig{roots}, settings);
      if (!transport.ok()) return transport.error();
      http->SetTransport(*transport);
      return d;
    };
  }

  FactoryOptions Options() {
    FactoryOptions options;
    options.overrides = overrides();
    options.appendIMDSCerts = TrustTestRoots();
    options.appendR1Certs = TrustTestRoots();
    options.auth = instance_.Options();
    return options;
  }

  // The overrides as set in overrides_config_ (made anew on each call).
  overrides::EndpointOverrides* overrides() {
    overrides_ = std::make_unique<overrides::EndpointOverrides>(overrides_config_);
    return overrides_.get();
  }
  std::shared_ptr<instancemetadata::Client> Metadata() {
    instancemetadata::ClientOptions options;
    options.metadata_ip = instance_.metadata().host();
    options.metadata_file = "";
    return instancemetadata::NewClient(options);
  }

  std::string services_url() const { return services_.base_url(); }
  std::string auth_url() { return instance_.auth().base_url(); }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  std::vector<std::string> refusals() {
    std::lock_guard lock(mu_);
    return refusals_;
  }
  // The keyId of each request's signature ("ST$" and the security token), in arrival order.
  std::vector<std::string> key_ids() {
    std::lock_guard lock(mu_);
    return key_ids_;
  }

  sdk::auth::testutil::Instance& instance() { return instance_; }
  overrides::ClientEndpointOverridesConfig overrides_config_;

 private:
  sdk::auth::testutil::Instance instance_;
  testing::TestCA ca_;
  testing::LocalHTTPServer services_;
  std::unique_ptr<overrides::EndpointOverrides> overrides_;
  std::mutex mu_;
  std::vector<std::string> targets_;
  std::vector<std::string> refusals_;
  std::vector<std::string> key_ids_;

  static std::string keyIdOf(const std::string& authorization) {
    const std::string marker = "keyId=\"";
    size_t at = authorization.find(marker);
    if (at == std::string::npos) return {};
    at += marker.size();
    return authorization.substr(at, authorization.find('"', at) - at);
  }
};

}  // namespace zorvex::clients::testutil
