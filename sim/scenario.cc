/*
 * Turns YAML documents into the simulator's scenario, fault lists, catalogue package and token
 * changes using yaml-cpp, and keeps the live fault table matched per request. Small readers pull
 * typed fields with defaults and throw YAML::Exception on bad input. Each public Parse function
 * catches std::exception and returns it as an error prefixed with the document's kind. FaultTable
 * guards its list with a mutex: Replace swaps the list and bumps the generation, while Take and
 * TakeRefuseTls pick the first matching fault and use up one of its times. ResolveAutoDigest runs
 * after parsing and fills a package's sha512 and size from its file under objects_dir.
 */
#include "sim/scenario.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <regex>

#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "sim/crypto.h"

namespace zorvex::sim {
namespace {

// A YAML value as JSON: plain scalars that read as integers or booleans become numbers and
// booleans, quoted scalars stay texts.
nlohmann::json YamlToJson(const YAML::Node& node) {
  // Recursive conversion used for the repository index documents; map keys are always read as
  // strings.
  switch (node.Type()) {
    case YAML::NodeType::Sequence: {
      auto out = nlohmann::json::array();
      for (const auto& item : node) out.push_back(YamlToJson(item));
      return out;
    }
    case YAML::NodeType::Map: {
      auto out = nlohmann::json::object();
      // If a key repeats, the later value overwrites the earlier one in the JSON object.
      for (const auto& kv : node) out[kv.first.as<std::string>()] = YamlToJson(kv.second);
      return out;
    }
    case YAML::NodeType::Scalar: {
      const std::string& text = node.Scalar();
      // Tag "?" marks a plain, unquoted scalar; quoted scalars carry another tag and stay strings.
      // An integer is digits with at most a leading minus, so "-12" becomes -12, while "1-2", "-"
      // and "1.5" stay texts. A value beyond the int64 range makes stoll throw, and the caller
      // reports that as an error.
      if (node.Tag() == "?") {
        if (text == "true" || text == "false") return text == "true";
        if (text == "null" || text == "~") return nullptr;
        if (!text.empty() && text.find_first_not_of("-0123456789") == std::string::npos &&
            text.find('-', 1) == std::string::npos && text != "-") {
          return std::stoll(text);
        }
      }
      return text;
    }
    // Null and undefined nodes become JSON null.
    default:
      return nullptr;
  }
}

// Falls back when the key is absent or its value is not a scalar, so a null, a list or a map gives
// the fallback.
std::string Text(const YAML::Node& map, const char* key, const std::string& fallback) {
  const YAML::Node v = map[key];
  return v && v.IsScalar() ? v.Scalar() : fallback;
}

// An absent key gives the fallback; a present value that is not an integer makes as<int64_t>
// throw.
int64_t Int(const YAML::Node& map, const char* key, int64_t fallback) {
  const YAML::Node v = map[key];
  if (!v) return fallback;
  return v.as<int64_t>();
}

// Booleans are read from the words true/false only (YAML 1.1's yes/on are refused as texts).
bool Bool(const YAML::Node& map, const char* key) {
  // An absent key means false. Any other scalar, such as yes, or a non-scalar value throws with
  // the node's position.
  const YAML::Node v = map[key];
  if (!v) return false;
  if (v.Scalar() == "true") return true;
  if (v.Scalar() == "false") return false;
  throw YAML::Exception(v.Mark(), std::string(key) + " must be true or false");
}

// The offered package of the catalogue; absent or null: nothing offered.
std::optional<PackageSpec> ReadPackage(const YAML::Node& p) {
  // The literal sha512 value auto clears the digest and forces filesize to -1, so
  // ResolveAutoDigest can fill in both; any given filesize is ignored in that case. Missing text
  // fields become empty.
  if (!p || p.IsNull()) return std::nullopt;
  PackageSpec pkg;
  pkg.id = Text(p, "id", "");
  pkg.name = Text(p, "name", "");
  pkg.version = Text(p, "version", "");
  pkg.sha512 = Text(p, "sha512", "");
  pkg.auto_digest = pkg.sha512 == "auto";
  if (pkg.auto_digest) pkg.sha512.clear();
  pkg.filesize = pkg.auto_digest ? -1 : Int(p, "filesize", -1);
  return pkg;
}

// Unset fields keep the Fault defaults: times -1 (unlimited), cut_after and stall_after -1 (off).
// The service must be empty or one of the four known names, and long_by must not be negative.
Fault ReadFault(const YAML::Node& n) {
  Fault f;
  f.service = Text(n, "service", "");
  f.host = Text(n, "host", "");
  f.method = Text(n, "method", "");
  f.path = Text(n, "path", "");
  if (const YAML::Node list = n["instances"]; list && list.IsSequence()) {
    for (const auto& id : list) f.instances.push_back(id.as<std::string>());
  }
  f.times = static_cast<int>(Int(n, "times", -1));
  f.status = static_cast<int>(Int(n, "status", 0));
  f.code = Text(n, "code", "");
  f.message = Text(n, "message", "");
  f.delay_ms = Int(n, "delay_ms", 0);
  f.hang = Bool(n, "hang");
  f.reset = Bool(n, "reset");
  f.cut_after = Int(n, "cut_after", -1);
  f.stall_after = Int(n, "stall_after", -1);
  f.long_by = Int(n, "long_by", 0);
  f.ignore_range = Bool(n, "ignore_range");
  f.endless = Bool(n, "endless");
  f.body = Text(n, "body", "");
  f.content_type = Text(n, "content_type", "");
  if (f.long_by < 0) throw YAML::Exception(n.Mark(), "long_by must not be negative");
  f.refuse_tls = Bool(n, "refuse_tls");
  if (!f.service.empty() && f.service != kMetadata && f.service != kAuth &&
      f.service != kInstanceAgent && f.service != kObjectStorage) {
    throw YAML::Exception(n.Mark(), "unknown service " + f.service);
  }
  return f;
}

// An absent or null node gives no faults; any other value that is not a list is an error.
std::vector<Fault> ReadFaults(const YAML::Node& list) {
  std::vector<Fault> out;
  if (!list || list.IsNull()) return out;
  if (!list.IsSequence()) throw YAML::Exception(list.Mark(), "faults must be a list");
  for (const auto& n : list) out.push_back(ReadFault(n));
  return out;
}

}  // namespace

// Accepts either a bare list or a map with a faults key. A map without that key is passed to
// ReadFaults and fails as not a list, and an empty document gives no faults.
base::Result<std::vector<Fault>> ParseFaults(std::string_view yaml_text) {
  try {
    YAML::Node root = YAML::Load(std::string(yaml_text));
    if (root.IsMap() && root["faults"]) return ReadFaults(root["faults"]);
    return ReadFaults(root);
  } catch (const std::exception& e) {
    return base::Errorf("faults: %s", e.what());
  }
}

// service, method, path and times are always written; every other field is written only when it
// differs from its default.
nlohmann::json FaultsToJson(const std::vector<Fault>& faults) {
  auto out = nlohmann::json::array();
  for (const auto& f : faults) {
    nlohmann::json j = {
        {"service", f.service}, {"method", f.method}, {"path", f.path}, {"times", f.times}};
    if (!f.host.empty()) j["host"] = f.host;
    if (!f.instances.empty()) j["instances"] = f.instances;
    if (f.status != 0) j["status"] = f.status;
    if (!f.code.empty()) j["code"] = f.code;
    if (!f.message.empty()) j["message"] = f.message;
    if (f.delay_ms != 0) j["delay_ms"] = f.delay_ms;
    if (f.hang) j["hang"] = true;
    if (f.reset) j["reset"] = true;
    if (f.cut_after >= 0) j["cut_after"] = f.cut_after;
    if (f.stall_after >= 0) j["stall_after"] = f.stall_after;
    if (f.long_by != 0) j["long_by"] = f.long_by;
    if (f.ignore_range) j["ignore_range"] = true;
    if (f.endless) j["endless"] = true;
    if (!f.body.empty()) j["body"] = f.body;
    if (!f.content_type.empty()) j["content_type"] = f.content_type;
    if (f.refuse_tls) j["refuse_tls"] = true;
    out.push_back(j);
  }
  return out;
}

// Bumping generation_ under the same lock lets generation() readers notice any replacement, even
// one with identical contents.
void FaultTable::Replace(std::vector<Fault> faults) {
  std::lock_guard lock(mu_);
  faults_ = std::move(faults);
  ++generation_;
}

// Returns a copy, so the caller holds a snapshot that later Take calls do not change.
std::vector<Fault> FaultTable::List() const {
  std::lock_guard lock(mu_);
  return faults_;
}

uint64_t FaultTable::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

// Scans in table order and returns a copy of the first match, so earlier faults shadow later ones.
// refuse_tls faults and used-up ones (times 0) are skipped. A fault with times -1 never runs out,
// while times 2 matches twice and is skipped after that. The returned copy carries the count after
// the decrement.
std::optional<Fault> FaultTable::Take(std::string_view service, std::string_view host,
                                      std::string_view method, std::string_view path,
                                      std::string_view instance) {
  std::lock_guard lock(mu_);
  for (auto& f : faults_) {
    if (f.refuse_tls || f.times == 0) continue;
    if (!f.service.empty() && f.service != service) continue;
    if (!f.host.empty() && f.host != host) continue;
    if (!f.method.empty() && f.method != method) continue;
    if (!base::HasPrefix(path, f.path)) continue;
    if (!f.instances.empty() &&
        std::find(f.instances.begin(), f.instances.end(), instance) == f.instances.end()) {
      continue;
    }
    if (f.times > 0) --f.times;
    return f;
  }
  return std::nullopt;
}

// Only refuse_tls faults count here, and they are matched by service alone; host, method, path and
// instances play no part.
bool FaultTable::TakeRefuseTls(std::string_view service) {
  std::lock_guard lock(mu_);
  for (auto& f : faults_) {
    if (!f.refuse_tls || f.times == 0) continue;
    if (!f.service.empty() && f.service != service) continue;
    if (f.times > 0) --f.times;
    return true;
  }
  return false;
}

// Each host is built from region and realm domain, e.g. region r and domain d give auth.r.d. The
// instance-agent host carries an extra kyv label between them.
std::string Scenario::AuthHost() const { return "auth." + region + "." + realm_domain; }
std::string Scenario::InstanceAgentHost() const {
  return "instance-agent." + region + ".kyv." + realm_domain;
}
std::string Scenario::FallbackHost() const { return "iaas." + region + "." + realm_domain; }
std::string Scenario::ObjectStorageHost() const {
  return "objectstorage." + region + "." + realm_domain;
}
// The four service host names in a fixed order, auth first.
std::vector<std::string> Scenario::HostNames() const {
  return {AuthHost(), InstanceAgentHost(), FallbackHost(), ObjectStorageHost()};
}

// The key must be present. A null value is accepted and, through ReadPackage, means that nothing
// is offered.
base::Result<std::optional<PackageSpec>> ParseLatestPackage(std::string_view yaml_text) {
  try {
    YAML::Node root = YAML::Load(std::string(yaml_text));
    if (!root.IsMap() || !root["latest_package"]) {
      return base::Error("catalogue: the document must be a map with the key latest_package");
    }
    return ReadPackage(root["latest_package"]);
  } catch (const std::exception& e) {
    return base::Errorf("catalogue: %s", e.what());
  }
}

// An empty document means no change. An absent lifetime stays 0 (unchanged), and a negative one is
// refused after parsing.
base::Result<TokenChange> ParseTokenChange(std::string_view yaml_text) {
  TokenChange change;
  try {
    YAML::Node root = YAML::Load(std::string(yaml_text));
    if (root.IsNull()) return change;
    if (!root.IsMap()) return base::Error("tokens: the document must be a map");
    change.lifetime_seconds = Int(root, "lifetime_seconds", 0);
    change.revoke = Bool(root, "revoke");
  } catch (const std::exception& e) {
    return base::Errorf("tokens: %s", e.what());
  }
  if (change.lifetime_seconds < 0) return base::Error("tokens: lifetime_seconds must be positive");
  return change;
}

// Starts from Scenario's defaults and overrides only the keys that are present, so an empty
// document returns the defaults. serve_any_instance and faults are read at the top level, while
// repos and indexes are read under catalogue.
base::Result<Scenario> ParseScenario(std::string_view yaml_text, const std::string& base_dir) {
  Scenario s;
  try {
    YAML::Node root = YAML::Load(std::string(yaml_text));
    if (root.IsNull()) return s;
    if (!root.IsMap()) return base::Error("scenario: the document must be a map");
    if (YAML::Node i = root["instance"]) {
      InstanceSpec& in = s.instance;
      // Each field passes its current default as the fallback, so an absent or non-scalar value
      // keeps that default.
      in.id = Text(i, "id", in.id);
      in.compartment_id = Text(i, "compartment_id", in.compartment_id);
      in.tenancy_id = Text(i, "tenancy_id", in.tenancy_id);
      in.availability_domain = Text(i, "availability_domain", in.availability_domain);
      in.fault_domain = Text(i, "fault_domain", in.fault_domain);
      in.display_name = Text(i, "display_name", in.display_name);
      in.hostname = Text(i, "hostname", in.hostname);
      in.shape = Text(i, "shape", in.shape);
      in.image = Text(i, "image", in.image);
    }
    if (YAML::Node r = root["region"]) {
      s.region = Text(r, "identifier", s.region);
      s.region_key = Text(r, "key", s.region_key);
    }
    if (YAML::Node r = root["realm"]) {
      s.realm = Text(r, "key", s.realm);
      s.realm_domain = Text(r, "domain", s.realm_domain);
    }
    s.token_lifetime_seconds = Int(root, "token_lifetime_seconds", s.token_lifetime_seconds);
    s.serve_any_instance = Bool(root, "serve_any_instance");
    if (YAML::Node c = root["catalogue"]) {
      s.objects_dir = Text(c, "objects_dir", "");
      s.latest_package = ReadPackage(c["latest_package"]);
      if (YAML::Node repos = c["repos"]) {
        // A repo entry missing a field gets an empty text. The list keeps its order, which matters
        // because ResolveAutoDigest uses the first repository.
        for (const auto& r : repos) {
          s.repos.push_back({Text(r, "id", ""), Text(r, "url", ""), Text(r, "region", "")});
        }
      }
      if (YAML::Node idx = c["indexes"]) {
        for (const auto& r : idx) {
          IndexSpec spec;
          spec.namespace_name = Text(r, "namespace", "");
          spec.bucket = Text(r, "bucket", "");
          // config and index are converted with YamlToJson; when a key is absent, the field stays
          // an empty JSON object.
          if (r["config"]) spec.config = YamlToJson(r["config"]);
          if (r["index"]) spec.index = YamlToJson(r["index"]);
          s.indexes.push_back(std::move(spec));
        }
      }
    }
    s.faults = ReadFaults(root["faults"]);
  } catch (const std::exception& e) {
    return base::Errorf("scenario: %s", e.what());
  }
  // A relative objects_dir is joined to base_dir, e.g. base_dir /srv/s and objects_dir objs give
  // /srv/s/objs. An absolute path or an empty base_dir leaves it as written.
  if (!s.objects_dir.empty() && s.objects_dir[0] != '/' && !base_dir.empty()) {
    s.objects_dir = base_dir + "/" + s.objects_dir;
  }
  return s;
}

base::Result<Scenario> LoadScenario(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return text.error();
  // base_dir is the absolute directory of the scenario file, resolved against the working
  // directory at load time.
  std::string dir = std::filesystem::absolute(path).parent_path().string();
  return ParseScenario(text.value(), dir);
}

base::Status ResolveAutoDigest(Scenario& scenario) {
  // Does nothing unless the latest package asks for auto. The first repository url must end in
  // /n/<ns>/b/<bucket>/o, optionally followed by a slash. E.g. .../n/ns1/b/pkgs/o/ with package
  // name a.rpm reads <objects_dir>/ns1/pkgs/a.rpm.
  if (!scenario.latest_package || !scenario.latest_package->auto_digest) return base::Status();
  PackageSpec& pkg = *scenario.latest_package;
  static const std::regex kRepoPath(R"(/n/([^/]+)/b/([^/]+)/o/?$)");
  std::smatch m;
  if (scenario.repos.empty() || !std::regex_search(scenario.repos[0].url, m, kRepoPath)) {
    return base::Error(
        "sha512: auto needs a first repository whose url ends in /n/<ns>/b/<bucket>/o");
  }
  std::string path = scenario.objects_dir + "/" + m[1].str() + "/" + m[2].str() + "/" + pkg.name;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Errorf("sha512: auto: cannot open %s", path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr);
  std::vector<char> buf(1 << 20);
  int64_t size = 0;
  ssize_t n;
  // Reads in 1 MiB blocks, hashing and counting the bytes. A read returning 0 ends the loop at end
  // of file, and a negative result is reported as a read error.
  while ((n = ::read(fd.get(), buf.data(), buf.size())) > 0) {
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    size += n;
  }
  if (n < 0) return base::Errorf("sha512: auto: cannot read %s", path);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  // The digest is stored as hex text and the byte count as filesize, so both fields are set
  // together only after the whole file is read.
  pkg.sha512 = Hex(std::string_view(reinterpret_cast<const char*>(md), len));
  pkg.filesize = size;
  return base::Status();
}

}  // namespace zorvex::sim
