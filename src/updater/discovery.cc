/*
 * Decides which package this instance runs next and the repository it comes from. GetUpdateInfo
 * asks the update service for this instance behind a circuit breaker, with one fallback host;
 * getNextPkgFromUpdateInfo reads the answer and adds its repositories to the shared table.
 * getNextPkgFromRepo instead takes a repository from that table, fetches its "config" and "index"
 * documents over plain HTTP and maps the system key through both to a package. Each document
 * passes size and shape limits at parsing, then a decoder that fills the caller's map only when
 * every member decodes.
 */
#include "updater/discovery.h"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/common/logger/logger.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "sdk/core/http.h"
#include "updater/service_call.h"

namespace zorvex::updater {
namespace {

using nlohmann::json;

// The repository index documents: an entry is about ten values in 300 bytes, with short texts
// and three levels of nesting. The value bound grows with the byte cap, one value per 64 bytes
// of it (65536 in 4 MiB, some 6,500 real entries): a tree of that many values, decoded into the
// entries beside it, stays within about three times the cap whatever their shape.
constexpr base::JSONLimits kIndexDocumentLimits{.maxBytes = kMaxIndexDocumentBytes,
                                                .maxDepth = 16,
                                                .maxValues = kMaxIndexDocumentBytes / 64,
                                                .maxTokenBytes = 16 << 10};

// Debug dumps of service records show this much of them.
constexpr size_t kDumpBytes = 4096;

// Reads the first JSON value of the document; what follows it is not examined.
base::Result<json> parseFirstValue(const std::string& document) {
  // Empty or whitespace-only bodies are refused here with their own message before they reach the
  // parser.
  if (document.find_first_not_of(" \t\r\n") == std::string::npos) {
    return base::Error("empty document: no JSON value", base::ErrorKind::kDecode);
  }
  base::Result<json> value = base::ParseJSON(document, kIndexDocumentLimits, true);
  // Parse failures become decode errors, the same kind as a wrong shape further on, so callers see
  // one kind for any bad document.
  if (!value.ok())
    return base::Error("invalid JSON: " + value.error().message(), base::ErrorKind::kDecode);
  return value;
}

base::Error decodeError(std::string text) {
  return base::Error(std::move(text), base::ErrorKind::kDecode);
}

base::Status decodeText(const json& v, const std::string& what, std::string* out) {
  // A null member leaves *out as it was, so a null reads like an absent key.
  if (v.is_null()) return base::OkStatus();
  if (!v.is_string())
    return decodeError(base::Sprintf("%s: %s is not a text", what, base::CutText(v.dump())));
  *out = v.get<std::string>();
  return base::OkStatus();
}

base::Status decodeInt64(const json& v, const std::string& what, int64_t* out) {
  if (v.is_null()) return base::OkStatus();
  // nlohmann::json holds non-negative integers as unsigned, so they are range-checked here:
  // 9223372036854775807 passes, 9223372036854775808 is refused.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return decodeError(base::Sprintf("%s: %s is out of range", what, base::CutText(v.dump())));
    }
    *out = static_cast<int64_t>(v.get<uint64_t>());
    return base::OkStatus();
  }
  // Negative integers reach this check as signed and pass; fractions such as 1.5 or 12.0, texts
  // and booleans fail.
  if (!v.is_number_integer()) {
    return decodeError(
        base::Sprintf("%s: %s is not a whole number", what, base::CutText(v.dump())));
  }
  *out = v.get<int64_t>();
  return base::OkStatus();
}

// One index entry; member names match the keys without regard to case, others are ignored.
base::Status decodePkgInfo(const json& v, const std::string& id, pkgInfo* out) {
  // A null entry keeps the default pkgInfo (empty texts, Size 0), which still lands in the map
  // under its id.
  if (v.is_null()) return base::OkStatus();
  if (!v.is_object()) {
    return decodeError(base::Sprintf("index entry %q: %s is not an object", base::CutText(id),
                                     base::CutText(v.dump())));
  }
  for (const auto& [key, value] : v.items()) {
    std::string what =
        base::Sprintf("index entry %q member %q", base::CutText(id), base::CutText(key));
    base::Status st;
    // Keys that differ only in case reach the same member; nlohmann::json visits object keys in
    // sorted order, so of "FileName" and "filename" the lower-case one, sorting after upper case,
    // is applied last and wins.
    if (base::EqualFold(key, "filename")) {
      st = decodeText(value, what, &out->Filename);
    } else if (base::EqualFold(key, "sha512")) {
      st = decodeText(value, what, &out->Sha512);
    } else if (base::EqualFold(key, "size")) {
      st = decodeInt64(value, what, &out->Size);
    } else if (base::EqualFold(key, "version")) {
      st = decodeText(value, what, &out->Version);
    }
    if (!st.ok()) return st;
  }
  return base::OkStatus();
}

// The document is dropped once parsed, and each member of the tree once decoded: the body, the
// tree and the decoded entries are not all held whole at once.
template <typename Map, typename DecodeMember>
base::Status decodeObject(std::string document, const std::string& name, Map* dest,
                          DecodeMember decodeMember) {
  base::Result<json> value = parseFirstValue(document);
  std::string().swap(document);
  if (!value.ok()) return value.error();
  // A top-level null is accepted and leaves dest unchanged.
  if (value->is_null()) return base::OkStatus();
  if (!value->is_object()) {
    return decodeError(base::Sprintf("%s document is not a JSON object", name));
  }
  Map decoded;
  for (auto it = value->begin(); it != value->end(); it = value->erase(it)) {
    // decoded[...] default-constructs the entry the member is decoded into; a failing member ends
    // the decode with dest untouched, since entries reach dest only after the loop.
    base::Status st = decodeMember(it.key(), it.value(), &decoded[it.key()]);
    if (!st.ok()) return st;
  }
  // Merged key by key: keys in dest that the document also names are overwritten, the others stay.
  for (auto& [key, member] : decoded) (*dest)[key] = std::move(member);
  return base::OkStatus();
}

}  // namespace

Discovery::Discovery(const AgentIdentity& identity, std::shared_ptr<ServiceClients> clients,
                     std::shared_ptr<circuitbreaker::CircuitBreakers> breakers,
                     std::shared_ptr<MessageBuffer> messages,
                     std::shared_ptr<Repositories> repositories,
                     std::shared_ptr<instancemetadata::HttpGetter> indexHttp)
    : systemKey_(identity.osName + " " + identity.osVersion),
      clients_(std::move(clients)),
      breakers_(std::move(breakers)),
      messages_(std::move(messages)),
      repositories_(std::move(repositories)),
      indexHttp_(std::move(indexHttp)) {}

base::Result<instanceagent::UpdateInfo> Discovery::GetUpdateInfo() {
  // The breaker wraps both the metadata lookup and the service call, so a metadata failure comes
  // back through Execute like a failed call.
  auto breaker = breakers_->GetDefaultCircuitBreaker("updateInfo");
  base::Result<instanceagent::GetUpdateInfoResponse> got =
      breaker->Execute([this]() -> base::Result<instanceagent::GetUpdateInfoResponse> {
        base::Result<instancemetadata::InstanceMetadata> md = clients_->getMetadataClient()->Get();
        if (!md.ok()) return md.error();
        instanceagent::GetUpdateInfoRequest request;
        request.InstanceId = md->ID;
        request.AvailabilityDomain = md->AvailabilityDomain;
        request.CompartmentId = md->CompartmentID;
        // The fallback host is derived from the same metadata that fills the request.
        return getUpdateInfoHelper(request, clients_->fallbackIasHost(*md));
      });
  if (!got.ok()) {
    logger::Printf("update info err: %v", got.error());
    return got.error();
  }
  // Only the latest package and the repositories of the response are carried into the result.
  instanceagent::UpdateInfo info;
  info.LatestPackage = got->UpdateInfo.LatestPackage;
  info.Repos = got->UpdateInfo.Repos;
  return info;
}

base::Result<instanceagent::GetUpdateInfoResponse> Discovery::getUpdateInfoHelper(
    const instanceagent::GetUpdateInfoRequest& request, const std::string& fallbackHost) {
  return callWithFallbackHost(fallbackHost, [&](const std::string& hostOverride) {
    return updateInfoAttempt(request, hostOverride);
  });
}

base::Result<instanceagent::GetUpdateInfoResponse> Discovery::updateInfoAttempt(
    const instanceagent::GetUpdateInfoRequest& request, const std::string& hostOverride) {
  static constexpr AttemptTexts kTexts = {
      "update info client", "Failed to get update info: took: %v, %v",
      "Get update info with wmk-request-id: %v status: %v; took: %v"};
  return attemptOn(
      clients_->clock(), clients_->updateClient(), [this] { return clients_->getUpdateClient(); },
      kTexts, hostOverride,
      [&](instanceagent::UpdateClient& c) {
        // The call gets a background context, which the cancellation of the agent's stop context
        // does not reach.
        return c.GetUpdateInfo(sdk::Context::Background(), request);
      });
}

std::optional<instanceagent::PackageSummary> Discovery::getNextPkgFromUpdateInfo(
    const instanceagent::UpdateInfo* info) {
  // A null info returns before any repository is learned.
  if (info == nullptr) return std::nullopt;
  logger::Debugf("updaterInfo is %v\n", base::CutText(info->String(), kDumpBytes));
  // Repositories are learned even when the info offers no package, so the index fallback can still
  // use them.
  repositories_->learn(info->Repos);
  if (!info->LatestPackage) return std::nullopt;
  logger::Debugf("updateInfo LatestPackage is %v\n",
                 base::CutText(info->LatestPackage->String(), kDumpBytes));
  return info->LatestPackage;
}

std::optional<instanceagent::PackageSummary> Discovery::getNextPkgFromRepo() {
  std::optional<std::string> repo = repositories_->getRepo();
  if (!repo) return std::nullopt;
  std::map<std::string, std::string> config;
  // The config document is fetched first and a failure there skips the index fetch; either failure
  // goes to the message buffer.
  if (base::Status st = getJSON("config", *repo, &config); !st.ok()) {
    messages_->logMessagesf("Failed to get config info from repo %v. Skipping upgrade...",
                            st.error());
    return std::nullopt;
  }
  std::map<std::string, pkgInfo> index;
  if (base::Status st = getJSON("index", *repo, &index); !st.ok()) {
    messages_->logMessagesf("Failed to get index info from repo %v. Skipping upgrade...",
                            st.error());
    return std::nullopt;
  }
  // Two lookups: system key to package id in config, then id to entry in index; config {"Ubuntu
  // 22.04":"p7"} with an index holding "p7" gives a package with Id p7. A miss in either returns
  // none with no message.
  auto id = config.find(systemKey_);
  if (id == config.end()) return std::nullopt;
  auto entry = index.find(id->second);
  if (entry == index.end()) return std::nullopt;
  instanceagent::PackageSummary pkg;
  pkg.Id = id->second;
  pkg.Name = entry->second.Filename;
  pkg.Version = entry->second.Version;
  pkg.Filesize = entry->second.Size;
  pkg.Sha512 = entry->second.Sha512;
  return pkg;
}

base::Result<std::string> Discovery::fetchIndexDocument(const std::string& name,
                                                        const std::string& repoUrl) {
  base::Result<sdk::URL> url = sdk::URL::Parse(repoUrl);
  if (!url.ok()) return url.error();
  url->path = base::JoinPath({url->path, name});
  // When the joined path lacks a leading slash while the URL has a host, one is added so the path
  // stays absolute.
  if (!url->host.empty() && !base::HasPrefix(url->path, "/")) url->path = "/" + url->path;
  // raw_path still holds the repository URL's own path, not the joined one, so it is cleared.
  url->raw_path.clear();
  base::Result<instancemetadata::HttpResponse> got = indexHttp_->Get(url->String(), {});
  if (!got.ok()) {
    logger::Printf("failed with error %v\n", got.error());
    return got.error();
  }
  // A body that broke off or passed the size bound fails like one that does not decode.
  if (!got->body.ok()) return base::Error(got->body.error()).WithKind(base::ErrorKind::kDecode);
  return std::move(got->body).value();
}

base::Status Discovery::getJSON(const std::string& name, const std::string& repoUrl,
                                std::map<std::string, std::string>* dest) {
  base::Result<std::string> body = fetchIndexDocument(name, repoUrl);
  if (!body.ok()) return body.error();
  // Each config member has to be a text; errors name the member, for example config member "Ubuntu
  // 22.04".
  return decodeObject(
      std::move(*body), name, dest, [&](const std::string& key, const json& v, std::string* out) {
        return decodeText(v, base::Sprintf("%s member %q", name, base::CutText(key)), out);
      });
}

base::Status Discovery::getJSON(const std::string& name, const std::string& repoUrl,
                                std::map<std::string, pkgInfo>* dest) {
  base::Result<std::string> body = fetchIndexDocument(name, repoUrl);
  if (!body.ok()) return body.error();
  // Each index member decodes as a pkgInfo, with its key named as the entry id in errors.
  return decodeObject(std::move(*body), name, dest,
                      [](const std::string& key, const json& v, pkgInfo* out) {
                        return decodePkgInfo(v, key, out);
                      });
}

}  // namespace zorvex::updater
