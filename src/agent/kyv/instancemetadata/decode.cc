// Decoding of the metadata documents into the kept records. The rules follow what a caller of
// an older document relies on: a key the newer document lacks keeps its value, maps gain keys,
// lists are replaced, null clears. A value of the wrong type is skipped; the first such problem
// is reported once the rest of the document has been decoded.
#include <nlohmann/json.hpp>

#include "agent/kyv/instancemetadata/instancemetadata.h"
#include "base/format.h"
#include "base/json.h"

namespace zorvex::instancemetadata {
namespace {

using nlohmann::json;

// Gives the type wording used in mismatch messages. Signed, unsigned and floating numbers all read
// as "a number".
const char* TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "an object";
    case json::value_t::array:
      return "an array";
    case json::value_t::string:
      return "a string";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "a number";
    default:
      return "an unsupported value";
  }
}

// Each helper leaves its output untouched when the value has the wrong type, records the mismatch
// and lets decoding go on. Only the first mismatch is kept, and Finish reports it.
class Decoder {
 public:
  explicit Decoder(const char* document_name) : document_name_(document_name) {}

  // Texts are moved out of the tree: a CA bundle may be as long as the document.
  void Text(json& obj, const char* key, const std::string& path, std::string* out) {
    // For a text, null is handled like an absent key, and the earlier value stays.
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (!it->is_string()) return Mismatch(path + key, *it, "a string");
    *out = std::move(it->get_ref<std::string&>());
  }

  // As with texts, an absent key or null keeps the earlier value of the flag.
  void Bool(json& obj, const char* key, const std::string& path, bool* out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (!it->is_boolean()) return Mismatch(path + key, *it, "a boolean");
    *out = it->get<bool>();
  }

  // An absent key keeps the map, and null empties it. An object is merged into it: string values
  // overwrite, and a null value inserts "" only for a missing key. For example, {a:"1",b:"2"}
  // merged with {"a":null,"c":"3"} gives {a:"1",b:"2",c:"3"}.
  void TextMap(json& obj, const char* key, const std::string& path,
               std::map<std::string, std::string>* out) {
    auto it = obj.find(key);
    if (it == obj.end()) return;
    if (it->is_null()) {
      out->clear();
      return;
    }
    if (!it->is_object()) return Mismatch(path + key, *it, "an object");
    for (const auto& [k, v] : it->items()) {
      if (v.is_null()) {
        (*out)[k];
      } else if (v.is_string()) {
        (*out)[k] = v.get<std::string>();
      } else {
        Mismatch(path + key + "." + k, v, "a string");
      }
    }
  }

  // For an optional nested record: the object found under `key`, or null when the key is absent
  // or holds something else than an object (null clears the record).
  template <typename R>
  json* Nested(json& obj, const char* key, const std::string& path, std::optional<R>* out) {
    // A record is created empty only when an object arrives for it. An existing record is decoded
    // into in place, so its fields that the new object lacks keep their values.
    auto it = obj.find(key);
    if (it == obj.end()) return nullptr;
    if (it->is_null()) {
      out->reset();
      return nullptr;
    }
    if (!it->is_object()) {
      Mismatch(path + key, *it, "an object");
      return nullptr;
    }
    if (!out->has_value()) out->emplace();
    return &*it;
  }

  // Checks the document root. The empty path makes the message say "the document is ..." rather
  // than name a key.
  bool Object(const json& v) {
    if (v.is_object()) return true;
    Mismatch("", v, "an object");
    return false;
  }

  // Sets cleared only for null, so the caller can empty the list. An absent key and a wrong type
  // both return nullptr with cleared false, and the list stays as it was.
  json* Array(json& obj, const char* key, const std::string& path, bool* cleared) {
    *cleared = false;
    auto it = obj.find(key);
    if (it == obj.end()) return nullptr;
    if (it->is_null()) {
      *cleared = true;
      return nullptr;
    }
    if (!it->is_array()) {
      Mismatch(path + key, *it, "an array");
      return nullptr;
    }
    return &*it;
  }

  // Later mismatches are ignored once one is recorded. The message gives the document name, the
  // dotted path, the type found and the type wanted, for example agentConfig.monitoringDisabled
  // being a string when a boolean is wanted.
  void Mismatch(const std::string& path, const json& got, const char* want) {
    if (first_error_) return;
    if (path.empty()) {
      first_error_ = base::Sprintf("cannot decode %s: the document is %s, want %s", document_name_,
                                   TypeName(got), want);
    } else {
      first_error_ = base::Sprintf("cannot decode %s: %q is %s, want %s", document_name_, path,
                                   TypeName(got), want);
    }
  }

  // The status carries the kDecode kind, and it is returned only after every field has been tried.
  base::Status Finish() const {
    if (first_error_) return base::Error(*first_error_, base::ErrorKind::kDecode);
    return base::OkStatus();
  }

 private:
  const char* document_name_;
  std::optional<std::string> first_error_;
};

base::Result<json> Parse(const std::string& document, const char* document_name) {
  // An empty text gets its own message instead of going to the parser.
  if (document.empty()) {
    return base::Error(base::Sprintf("cannot decode %s: the document is empty", document_name),
                       base::ErrorKind::kDecode);
  }
  base::Result<json> parsed = base::ParseJSON(document, base::kMetadataDocumentLimits);
  if (parsed.ok()) return parsed;
  // The parser's text ends with the token it last read ("; last read: '...'"): inside the
  // identity document that is the instance's private key, which must not reach a log.
  std::string text = parsed.error().message();
  if (size_t cut = text.find("; last read:"); cut != std::string::npos) text.resize(cut);
  return base::Error(base::Sprintf("cannot decode %s: %s", document_name, text),
                     base::ErrorKind::kDecode);
}

// pluginsConfig is replaced as a whole, never merged. Each entry decodes into a fresh
// PluginsConfig, so a null or non-object entry still yields an empty plugin and the positions of
// the others are kept.
void DecodeAgentConfig(Decoder& d, json& obj, AgentConfig* out) {
  const std::string path = "agentConfig.";
  d.Bool(obj, "monitoringDisabled", path, &out->MonitoringDisabled);
  d.Bool(obj, "managementDisabled", path, &out->ManagementDisabled);
  d.Bool(obj, "allPluginsDisabled", path, &out->AllPluginsDisabled);
  bool cleared = false;
  if (json* list = d.Array(obj, "pluginsConfig", path, &cleared)) {
    std::vector<PluginsConfig> plugins;
    for (size_t i = 0; i < list->size(); ++i) {
      json& item = (*list)[i];
      PluginsConfig plugin;
      // For the third entry this is "agentConfig.pluginsConfig[2]."; a mismatch on the entry
      // itself drops the trailing dot.
      std::string item_path = base::Sprintf("%spluginsConfig[%d].", path, i);
      if (item.is_object()) {
        d.Text(item, "name", item_path, &plugin.Name);
        d.Text(item, "desiredState", item_path, &plugin.DesiredState);
      } else if (!item.is_null()) {
        d.Mismatch(item_path.substr(0, item_path.size() - 1), item, "an object");
      }
      plugins.push_back(std::move(plugin));
    }
    out->PluginsConfig = std::move(plugins);
  } else if (cleared) {
    out->PluginsConfig.clear();
  }
}

}  // namespace

// Fields are decoded in document order, and changes made before a mismatch stay in the record. A
// document that is JSON null leaves the record as it was and returns ok.
base::Status DecodeInto(const std::string& document, InstanceMetadata* record) {
  auto doc = Parse(document, "instance metadata");
  if (!doc.ok()) return doc.error();
  Decoder d("instance metadata");
  json& obj = *doc;
  if (obj.is_null()) return base::OkStatus();
  if (!d.Object(obj)) return d.Finish();
  // The empty root path makes error paths at the top level bare keys such as "shape".
  const std::string root;
  d.Text(obj, "availabilityDomain", root, &record->AvailabilityDomain);
  d.Text(obj, "faultDomain", root, &record->FaultDomain);
  d.Text(obj, "compartmentId", root, &record->CompartmentID);
  d.Text(obj, "id", root, &record->ID);
  d.Text(obj, "image", root, &record->Image);
  d.Text(obj, "region", root, &record->Region);
  d.Text(obj, "canonicalRegionName", root, &record->CanonicalRegionName);
  d.Text(obj, "shape", root, &record->Shape);
  d.Text(obj, "state", root, &record->State);
  d.Text(obj, "instancePoolId", root, &record->InstancePoolID);
  d.Text(obj, "dedicatedVmHostId", root, &record->DedicatedVmHostId);
  d.Text(obj, "displayName", root, &record->DisplayName);
  d.Text(obj, "hostname", root, &record->HostName);
  // Nested has already created the record when it returns an object, so dereferencing AgentConfig
  // here is valid.
  if (json* agent = d.Nested(obj, "agentConfig", root, &record->AgentConfig)) {
    DecodeAgentConfig(d, *agent, &*record->AgentConfig);
  }
  if (json* region = d.Nested(obj, "regionInfo", root, &record->RegionInfo)) {
    const std::string path = "regionInfo.";
    d.Text(*region, "realmKey", path, &record->RegionInfo->RealmKey);
    d.Text(*region, "realmDomainComponent", path, &record->RegionInfo->RealmDomainComponent);
    d.Text(*region, "regionKey", path, &record->RegionInfo->RegionKey);
    d.Text(*region, "regionIdentifier", path, &record->RegionInfo->RegionIdentifier);
  }
  // freeformTags follows the map rules: keys are added or overwritten, and null empties it.
  d.TextMap(obj, "freeformTags", root, &record->FreeformTags);
  d.Text(obj, "kyvAdName", root, &record->KyvAdName);
  return d.Finish();
}

// Uses the same rules as the instance document, but with text fields only. An absent or null key
// keeps the earlier PEM text.
base::Status DecodeInto(const std::string& document, IdentityMetadata* record) {
  auto doc = Parse(document, "identity metadata");
  if (!doc.ok()) return doc.error();
  Decoder d("identity metadata");
  json& obj = *doc;
  if (obj.is_null()) return base::OkStatus();
  if (!d.Object(obj)) return d.Finish();
  const std::string root;
  d.Text(obj, "cert.pem", root, &record->CertPem);
  d.Text(obj, "intermediate.pem", root, &record->IntermediatePem);
  d.Text(obj, "key.pem", root, &record->KeyPem);
  d.Text(obj, "customer-ca-bundle.pem", root, &record->CustomerCABundlePem);
  d.Text(obj, "identity-ca-bundle.pem", root, &record->IdentityCABundlePem);
  d.Text(obj, "internal-ca-bundle.pem", root, &record->InternalCABundlePem);
  d.Text(obj, "transitional-ca-bundle.pem", root, &record->TransitionalCABundlePem);
  return d.Finish();
}

}  // namespace zorvex::instancemetadata
