/*
 * Builds the object storage client's host and runs GetObject. SetRegion picks a host template from
 * the region, and placeholdersOf records where the resulting host names request parameters.
 * setConfigurationProvider runs SetRegion and keeps the provider only once a host has come out of
 * it. Each GetObject call works on a copy of the client whose host hostFor fills from the request,
 * and the request is sent with the tags that GetObjectRequest::Descriptor gives the marshaller.
 * The factory at the end builds the base client, chooses the circuit breaker, and sets the
 * provider and host last.
 */
#include <utility>

#include "base/strings.h"
#include "sdk/auth/instance_principal.h"
#include "sdk/call/circuit_breaker.h"
#include "sdk/config/region.h"
#include "sdk/objectstorage/objectstorage.h"
#include "sdk/records/service_error.h"

namespace zorvex::sdk::objectstorage {

// Built on the first call and shared afterwards. Each Field pairs a member with the tag text the
// marshaller reads. The three path fields fill the {namespaceName}, {bucketName} and {objectName}
// placeholders of GetObject's path, and the header and query fields are sent under their name
// tags. RequestMetadata has no Field here, so it is never marshaled.
const RecordDescriptor<GetObjectRequest>& GetObjectRequest::Descriptor() {
  using R = GetObjectRequest;
  static const RecordDescriptor<R> d(
      "GetObjectRequest",
      {
          Field("NamespaceName", &R::NamespaceName,
                R"(mandatory:"true" contributesTo:"path" name:"namespaceName")"),
          Field("BucketName", &R::BucketName,
                R"(mandatory:"true" contributesTo:"path" name:"bucketName")"),
          Field("ObjectName", &R::ObjectName,
                R"(mandatory:"true" contributesTo:"path" name:"objectName")"),
          Field("VersionId", &R::VersionId,
                R"(mandatory:"false" contributesTo:"query" name:"versionId")"),
          Field("IfMatch", &R::IfMatch,
                R"(mandatory:"false" contributesTo:"header" name:"if-match")"),
          Field("IfNoneMatch", &R::IfNoneMatch,
                R"(mandatory:"false" contributesTo:"header" name:"if-none-match")"),
          Field("WmkClientRequestId", &R::WmkClientRequestId,
                R"(mandatory:"false" contributesTo:"header" name:"wmk-client-request-id")"),
          Field("Range", &R::Range, R"(mandatory:"false" contributesTo:"header" name:"range")"),
          Field("WmkSseCustomerAlgorithm", &R::WmkSseCustomerAlgorithm,
                R"(mandatory:"false" contributesTo:"header" name:"wmk-sse-customer-algorithm")"),
          Field("WmkSseCustomerKey", &R::WmkSseCustomerKey,
                R"(mandatory:"false" contributesTo:"header" name:"wmk-sse-customer-key")"),
          Field("WmkSseCustomerKeySha256", &R::WmkSseCustomerKeySha256,
                R"(mandatory:"false" contributesTo:"header" name:"wmk-sse-customer-key-sha256")"),
          Field("HttpResponseContentDisposition", &R::HttpResponseContentDisposition,
                R"(mandatory:"false" contributesTo:"query" name:"httpResponseContentDisposition")"),
          Field("HttpResponseCacheControl", &R::HttpResponseCacheControl,
                R"(mandatory:"false" contributesTo:"query" name:"httpResponseCacheControl")"),
          Field("HttpResponseContentType", &R::HttpResponseContentType,
                R"(mandatory:"false" contributesTo:"query" name:"httpResponseContentType")"),
          Field("HttpResponseContentLanguage", &R::HttpResponseContentLanguage,
                R"(mandatory:"false" contributesTo:"query" name:"httpResponseContentLanguage")"),
          Field("HttpResponseContentEncoding", &R::HttpResponseContentEncoding,
                R"(mandatory:"false" contributesTo:"query" name:"httpResponseContentEncoding")"),
          Field("HttpResponseExpires", &R::HttpResponseExpires,
                R"(mandatory:"false" contributesTo:"query" name:"httpResponseExpires")"),
      });
  return d;
}

// Tags for reading a reply: header("etag") yields presentIn:"header" name:"etag". Content keeps
// the body as binary, WmkMeta gathers headers by the "wmk-meta-" prefix, and IsNotModified carries
// no tag. The lambda is used only while the static is first built.
const RecordDescriptor<GetObjectResponse>& GetObjectResponse::Descriptor() {
  using R = GetObjectResponse;
  auto header = [](std::string_view name) {
    return std::string(R"(presentIn:"header" name:")") + std::string(name) + "\"";
  };
  static const RecordDescriptor<R> d(
      "GetObjectResponse",
      {
          Field("Content", &R::Content, R"(presentIn:"body" encoding:"binary")"),
          Field("WmkClientRequestId", &R::WmkClientRequestId, header("wmk-client-request-id")),
          Field("WmkRequestId", &R::WmkRequestId, header("wmk-request-id")),
          Field("ETag", &R::ETag, header("etag")),
          Field("WmkMeta", &R::WmkMeta, R"(presentIn:"header-collection" prefix:"wmk-meta-")"),
          Field("ContentLength", &R::ContentLength, header("content-length")),
          Field("ContentRange", &R::ContentRange, header("content-range")),
          Field("ContentMd5", &R::ContentMd5, header("content-md5")),
          Field("WmkMultipartMd5", &R::WmkMultipartMd5, header("wmk-multipart-md5")),
          Field("WmkContentCrc32c", &R::WmkContentCrc32c, header("wmk-content-crc32c")),
          Field("WmkContentSha256", &R::WmkContentSha256, header("wmk-content-sha256")),
          Field("WmkMultipartSha256", &R::WmkMultipartSha256, header("wmk-multipart-sha256")),
          Field("WmkContentSha384", &R::WmkContentSha384, header("wmk-content-sha384")),
          Field("WmkMultipartSha384", &R::WmkMultipartSha384, header("wmk-multipart-sha384")),
          Field("ContentType", &R::ContentType, header("content-type")),
          Field("ContentLanguage", &R::ContentLanguage, header("content-language")),
          Field("ContentEncoding", &R::ContentEncoding, header("content-encoding")),
          Field("CacheControl", &R::CacheControl, header("cache-control")),
          Field("ContentDisposition", &R::ContentDisposition, header("content-disposition")),
          Field("LastModified", &R::LastModified, header("last-modified")),
          Field("StorageTier", &R::StorageTier, header("storage-tier")),
          Field("ArchivalState", &R::ArchivalState, header("archival-state")),
          Field("TimeOfArchival", &R::TimeOfArchival, header("time-of-archival")),
          Field("VersionId", &R::VersionId, header("version-id")),
          Field("Expires", &R::Expires, header("expires")),
          Field("IsNotModified", &R::IsNotModified),
      });
  return d;
}

namespace {

// The placeholders of a host: "{name}" names a parameter, "{name+Dot}" one followed by a dot.
std::map<std::string, std::vector<TemplateParamForPerRealmEndpoint>> placeholdersOf(
    std::string_view host) {
  std::map<std::string, std::vector<TemplateParamForPerRealmEndpoint>> out;
  size_t pos = 0;
  while (true) {
    size_t open = host.find('{', pos);
    if (open == std::string_view::npos) break;
    size_t close = host.find('}', open + 1);
    if (close == std::string_view::npos) break;
    std::string_view inner = host.substr(open + 1, close - open - 1);
    TemplateParamForPerRealmEndpoint place{std::string(host.substr(open, close - open + 1)), false};
    std::string name(inner);
    // 4 is the length of "+Dot". The suffix is cut from the name but stays in the recorded
    // placeholder.
    if (base::HasSuffix(inner, "+Dot")) {
      name = std::string(inner.substr(0, inner.size() - 4));
      place.EndsWithDot = true;
    }
    out[name].push_back(std::move(place));
    pos = close + 1;
  }
  return out;
}

}  // namespace

void ObjectStorageClient::SetRegion(std::string_view region) {
  Region r = StringToRegion(region);
  std::string_view host_template = kHostTemplate;
  // Realm-specific templates apply only when they are switched on and the region's realm resolves
  // to "vyr1". A failed realm lookup keeps the service template.
  if (IsKyvRealmSpecificServiceEndpointTemplateEnabled()) {
    auto realm = r.RealmID();
    if (realm.ok() && *realm == "vyr1") host_template = kRealmSpecificHostTemplate;
  }
  auto host = r.EndpointForTemplateDottedRegion(kServiceName, host_template, kServiceName);
  // A failed endpoint lookup leaves Host empty, so the placeholder map below comes out empty too,
  // and setConfigurationProvider turns the empty Host into an error.
  Host = host.ok() ? *host : std::string();
  requiredParamsInEndpoint = placeholdersOf(Host);
}

base::Status ObjectStorageClient::setConfigurationProvider(
    std::shared_ptr<sdk::ConfigurationProvider> provider) {
  // The provider is checked before its region is read. A region that cannot be read is passed on
  // as empty text; when no host comes out of it, the empty-Host check below fails the call.
  if (auto st = IsConfigurationProviderValid(*provider); !st.ok()) return st;
  auto region = provider->Region();
  SetRegion(region.ok() ? *region : std::string());
  if (Host.empty()) {
    return base::Error(
        "invalid region or Host. Endpoint cannot be constructed without endpointServiceName or "
        "serviceEndpointTemplate for a dotted region",
        base::ErrorKind::kInvalidArgument);
  }
  // The provider is stored only once a host exists.
  config = std::move(provider);
  return {};
}

std::string ObjectStorageClient::hostFor(const GetObjectRequest& request) const {
  // Filled before the placeholders are removed: removing "{namespace}" alone would leave a
  // literal "$" in the host name.
  std::string host =
      base::ReplaceAll(Host, kNamespaceHostPlaceholder, request.NamespaceName.value_or(""));
  // Only these three names are filled from the request; other recorded names are not looked up
  // here.
  const std::pair<std::string_view, const std::optional<std::string>*> params[] = {
      {"namespaceName", &request.NamespaceName},
      {"bucketName", &request.BucketName},
      {"objectName", &request.ObjectName},
  };
  for (const auto& [name, value] : params) {
    auto places = requiredParamsInEndpoint.find(std::string(name));
    if (places == requiredParamsInEndpoint.end()) continue;
    // An unset value becomes empty text, and a "+Dot" place still receives the dot. With
    // NamespaceName "ns", "{namespaceName+Dot}objectstorage" becomes "ns.objectstorage".
    for (const auto& place : places->second) {
      std::string text = value->value_or("");
      if (place.EndsWithDot) text += ".";
      host = base::ReplaceAll(host, place.Template, text);
    }
  }
  return RemoveTemplateParams(host);
}

base::Result<GetObjectResponse> ObjectStorageClient::GetObject(
    const ContextPtr& ctx, const GetObjectRequest& request) const {
  sdk::RetryPolicy policy = DefaultRetryPolicy();
  if (auto configured = RetryPolicy()) policy = *configured;
  if (request.RequestMetadata.RetryPolicy) policy = *request.RequestMetadata.RetryPolicy;

  TaggedRequest<GetObjectRequest> tagged(request, request.RequestMetadata);
  // The operation given to RunTypedOperation works on a copy of the client. Filling the host from
  // the request therefore never touches this const client's Host, which stays a template that
  // later calls can fill again.
  auto getObject = [this, &request](const ContextPtr& c, const KYVRequest& r,
                                    const std::shared_ptr<KYVReadSeekCloser>& body,
                                    const std::map<std::string, std::string>& extra) {
    BaseClient call = *this;
    call.Host = hostFor(request);
    AttemptOptions options;
    // The response body is left open so that Content can stream the object to the caller.
    options.keep_body_open = true;
    // Errors go through PostProcessServiceError with the service name, the operation name and the
    // reference link, so they name GetObject.
    options.on_error = [](const base::Error& err) {
      return PostProcessServiceError(err, kTargetService, "GetObject", kGetObjectReferenceLink);
    };
    return CallTypedOperation<GetObjectResponse>(call, c, r, "GET",
                                                 "/n/{namespaceName}/b/{bucketName}/o/{objectName}",
                                                 body, extra, options);
  };
  return RunTypedOperation<GetObjectResponse>(ctx, tagged, getObject, policy, "GetObjectResponse");
}

base::Result<ObjectStorageClient> NewObjectStorageClientWithConfigurationProvider(
    const std::shared_ptr<ConfigurationProvider>& provider) {
  // A disabled service is refused before any configuration is read.
  if (!CheckForEnabledServices(kServiceName)) return DisabledServiceError();
  auto generic = auth::GetGenericConfigurationProvider(provider);
  if (!generic.ok()) return generic.error();
  auto base = NewClientWithConfig(*generic);
  if (!base.ok()) return base.error();
  ObjectStorageClient client;
  // Only the BaseClient part is assigned. The object storage fields stay empty until
  // setConfigurationProvider runs below.
  static_cast<BaseClient&>(client) = std::move(base).value();
  // The service default breaker is set first, then ConfigCircuitBreakerFromEnvVar runs. A global
  // setting, when present, replaces whatever breaker those steps left.
  client.Configuration.CircuitBreaker =
      NewCircuitBreaker(DefaultCircuitBreakerSettingWithServiceName(std::string(kTargetService)));
  ConfigCircuitBreakerFromEnvVar(client);
  if (auto global = GlobalCircuitBreakerSetting()) {
    client.Configuration.CircuitBreaker = NewCircuitBreaker(*global);
  }
  // The generic provider, not the one passed in, becomes the client's provider. A host error here
  // fails the whole construction.
  if (auto st = client.setConfigurationProvider(*generic); !st.ok()) return st.error();
  return client;
}

}  // namespace zorvex::sdk::objectstorage
