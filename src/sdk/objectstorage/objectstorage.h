// The object storage client of the cloud SDK, with the one operation the updater needs:
// GetObject, which streams an object out of a bucket. The host is formed from the region (or
// set by the caller) and may hold placeholders such as "{namespaceName+Dot}" that each call
// fills from its request on a copy of the host; the client's own host never changes on a call.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sdk/call/base_client.h"
#include "sdk/call/retry.h"
#include "sdk/call/typed_operation.h"
#include "sdk/config/region.h"
#include "sdk/core/context.h"
#include "sdk/core/http.h"
#include "sdk/core/sdktime.h"
#include "sdk/records/record.h"
#include "sdk/signing/configuration.h"

namespace zorvex::sdk::objectstorage {

inline constexpr std::string_view kServiceName = "objectstorage";
// The name of the service in errors and in its SDK circuit breaker.
inline constexpr std::string_view kTargetService = "ObjectStorage";
inline constexpr std::string_view kHostTemplate =
    "https://objectstorage.{region}.{secondLevelDomain}";
// Realm vyr1's realm-specific template, used when realm-specific templates are switched on.
inline constexpr std::string_view kRealmSpecificHostTemplate =
    "https://{namespaceName+Dot}objectstorage.{region}.kyv.zorvexcloud.com";
// The namespace's place in a host formed from an endpoint override ("https://${namespace}.R.S"):
// filled like the template placeholders, from each call's request.
inline constexpr std::string_view kNamespaceHostPlaceholder = "${namespace}";
inline constexpr std::string_view kGetObjectReferenceLink =
    "https://docs.kyv.zorvexcloud.com/iaas/api/#/en/objectstorage/20160918/Object/GetObject";

inline constexpr std::array<std::string_view, 3> kStorageTiers = {"Standard", "InfrequentAccess",
                                                                  "Archive"};
inline constexpr std::array<std::string_view, 3> kArchivalStates = {"Archived", "Restoring",
                                                                    "Restored"};

// Values of the "storage-tier" and "archival-state" headers; Mapping looks a text up exactly,
// MappingLowerCase regardless of case.
struct GetObjectStorageTierEnum : TextEnum<GetObjectStorageTierEnum, kStorageTiers> {
  using TextEnum::TextEnum;
};
struct GetObjectArchivalStateEnum : TextEnum<GetObjectArchivalStateEnum, kArchivalStates> {
  using TextEnum::TextEnum;
};

struct GetObjectRequest {
  std::optional<std::string> NamespaceName;
  std::optional<std::string> BucketName;
  // May hold slashes: they stay path separators.
  std::optional<std::string> ObjectName;
  std::optional<std::string> VersionId;
  std::optional<std::string> IfMatch;
  std::optional<std::string> IfNoneMatch;
  std::optional<std::string> WmkClientRequestId;
  std::optional<std::string> Range;
  std::optional<std::string> WmkSseCustomerAlgorithm;
  std::optional<std::string> WmkSseCustomerKey;  // a secret
  std::optional<std::string> WmkSseCustomerKeySha256;
  std::optional<std::string> HttpResponseContentDisposition;
  std::optional<std::string> HttpResponseCacheControl;
  std::optional<std::string> HttpResponseContentType;
  std::optional<std::string> HttpResponseContentLanguage;
  std::optional<std::string> HttpResponseContentEncoding;
  std::optional<std::string> HttpResponseExpires;
  // Not sent: the request's own retry policy, when it has one.
  sdk::RequestMetadata RequestMetadata;

  static const RecordDescriptor<GetObjectRequest>& Descriptor();
  std::string String() const { return PointerString(*this); }
};

struct GetObjectResponse final : KYVResponse {
  std::shared_ptr<Response> RawResponse;
  // The object's bytes, open: the caller reads and closes it.
  std::shared_ptr<Body> Content;
  std::optional<std::string> WmkClientRequestId;
  std::optional<std::string> WmkRequestId;
  std::optional<std::string> ETag;
  // Every "wmk-meta-*" header, keyed by the rest of its name.
  std::map<std::string, std::string> WmkMeta;
  std::optional<int64_t> ContentLength;
  std::optional<std::string> ContentRange;
  std::optional<std::string> ContentMd5;
  std::optional<std::string> WmkMultipartMd5;
  std::optional<std::string> WmkContentCrc32c;
  std::optional<std::string> WmkContentSha256;
  std::optional<std::string> WmkMultipartSha256;
  std::optional<std::string> WmkContentSha384;
  std::optional<std::string> WmkMultipartSha384;
  std::optional<std::string> ContentType;
  std::optional<std::string> ContentLanguage;
  std::optional<std::string> ContentEncoding;
  std::optional<std::string> CacheControl;
  std::optional<std::string> ContentDisposition;
  std::optional<SDKTime> LastModified;
  GetObjectStorageTierEnum StorageTier;
  GetObjectArchivalStateEnum ArchivalState;
  std::optional<SDKTime> TimeOfArchival;
  std::optional<std::string> VersionId;
  std::optional<SDKTime> Expires;
  bool IsNotModified = false;  // not decoded: stays false

  static const RecordDescriptor<GetObjectResponse>& Descriptor();
  std::shared_ptr<Response> HTTPResponse() const override { return RawResponse; }
  std::string String() const { return PointerString(*this); }
};

class ObjectStorageClient : public BaseClient {
 public:
  // Forms the host from the region: realm vyr1's realm-specific template when those are
  // switched on, else the service's template; then records the host's placeholders.
  void SetRegion(std::string_view region);
  std::shared_ptr<sdk::ConfigurationProvider> ConfigurationProvider() const { return config; }

  // GET /n/{namespaceName}/b/{bucketName}/o/{objectName}. The policy is the default one, or the
  // client configuration's, or the request's (the last one set wins). On success the caller
  // owns Content and closes it.
  base::Result<GetObjectResponse> GetObject(const ContextPtr& ctx,
                                            const GetObjectRequest& request) const;

  // Parameter name -> the places where the host names it (the placeholder as written and
  // whether a dot follows the value).
  const std::map<std::string, std::vector<TemplateParamForPerRealmEndpoint>>&
  RequiredParamsInEndpoint() const {
    return requiredParamsInEndpoint;
  }

 private:
  friend base::Result<ObjectStorageClient> NewObjectStorageClientWithConfigurationProvider(
      const std::shared_ptr<sdk::ConfigurationProvider>& provider);

  base::Status setConfigurationProvider(std::shared_ptr<sdk::ConfigurationProvider> provider);
  // The host of one call: the request's namespace at "${namespace}", the request's values in
  // the placeholders, the rest removed.
  std::string hostFor(const GetObjectRequest& request) const;

  std::shared_ptr<sdk::ConfigurationProvider> config;
  std::map<std::string, std::vector<TemplateParamForPerRealmEndpoint>> requiredParamsInEndpoint;
};

base::Result<ObjectStorageClient> NewObjectStorageClientWithConfigurationProvider(
    const std::shared_ptr<ConfigurationProvider>& provider);

}  // namespace zorvex::sdk::objectstorage
