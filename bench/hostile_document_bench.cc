// Peak resident memory while the updater refuses hostile documents from outside, against the
// bound of each document kind: each case runs in a child process of its own (its peak is its
// own), first decoding a real-looking document (the baseline peak), then the hostile one
// through the same entry point the updater uses. The figure is the growth of the peak over the
// baseline as a multiple of the kind's size cap; the goal is at most 3.
//
//   hostile_document_bench
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/common/configutil/configutil.h"
#include "agent/common/logger/logger.h"
#include "agent/kyv/instancemetadata/http_getter.h"
#include "agent/kyv/instancemetadata/instancemetadata.h"
#include "base/json.h"
#include "base/write.h"
#include "updater/agent.h"
#include "updater/config.h"

using namespace zorvex;

namespace {

// The repository server of one case: the body is made on the first request and handed over
// whole, so the process holds one copy of it, as with the real getter.
class OneShotGetter final : public instancemetadata::HttpGetter {
 public:
  std::function<std::string()> make;
  base::Result<instancemetadata::HttpResponse> Get(const std::string&,
                                                   const instancemetadata::HttpHeaders&) override {
    instancemetadata::HttpResponse r;
    r.status_code = 200;
    r.status = "200 OK";
    r.body = make ? make() : std::string("{}");
    make = nullptr;
    return r;
  }
};

long PeakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A document of at most `cap` bytes made in one buffer: `head`, then `piece` as often as it
// fits, then `tail`. Built in place, the document costs the bench its own size and no more.
std::string Fill(size_t cap, std::string_view head, std::string_view piece, std::string_view tail) {
  std::string out;
  out.reserve(cap);
  out.append(head);
  while (out.size() + piece.size() + tail.size() <= cap) out.append(piece);
  out.append(tail);
  return out;
}

std::string Repeat(std::string_view piece, size_t bytes) { return Fill(bytes, "", piece, ""); }

std::string RealIndex() {
  std::string doc = "{";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) doc += ",";
    doc += "\"pkg-" + std::to_string(i) + "\":{\"filename\":\"zorvex-agent-1.55." +
           std::to_string(i) + ".rpm\",\"sha512\":\"" + std::string(128, 'a') +
           "\",\"size\":61234567,\"version\":\"1.55." + std::to_string(i) + "\"}";
  }
  return doc + "}";
}

// The index's value bound, one value per 64 bytes of its cap (discovery.cc).
constexpr size_t kIndexValues = updater::kMaxIndexDocumentBytes / 64;

// Many values, just within `values`, each piece adding `perPiece` of them, then blanks up to the
// cap: the most tree a document of this shape may bring.
std::string WithinValues(size_t cap, size_t values, std::string_view head, std::string_view piece,
                         size_t perPiece, std::string_view tail) {
  std::string out;
  out.reserve(cap);
  out.append(head);
  for (size_t n = 1; n + 2 * perPiece < values; n += perPiece) out.append(piece);
  out.append(tail);
  out.append(cap - out.size(), ' ');
  return out;
}

// A YAML list of repositories with as many nodes and as much text as the bounds allow, then a
// comment up to the cap.
std::string YamlWithinBounds(size_t cap) {
  std::string out = "agent:\n  repos:\n";
  const size_t entries = (configutil::kMaxDocumentNodes - 64) / 7;
  const size_t urlBytes = configutil::kMaxDocumentTextBytes / entries - 24;
  for (size_t i = 0; i < entries; ++i) {
    out += "  - {id: r" + std::to_string(i) + ", url: " + std::string(urlBytes, 'u') +
           ", region: r}\n";
  }
  out += "#";
  out.append(cap - out.size() - 1, 'c');
  out += "\n";
  return out;
}

// Anchors each naming a list of ten aliases of the one before: ten to the tenth nodes once
// every alias is followed.
std::string YamlAliasBomb() {
  std::string out = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 10; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    out += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) out += (j ? ", " : "") + prev;
    out += "]\n";
  }
  return out + "agent: *a10\n";
}

// One repository with a long address, then a list of aliases of it up to the cap: decoding
// would copy the address once per alias.
std::string YamlRepeatedRepository(size_t cap) {
  std::string head = "r: &r {id: r, url: " + std::string(cap / 4, 'u') + ", region: r}\n";
  return Fill(cap, head + "agent:\n  repos: [", "*r, ", "*r]\n");
}

enum class Kind { kIndex, kService, kMetadata, kYaml };

struct Case {
  const char* name;
  Kind kind;
  std::function<std::string(size_t cap)> make;
};

size_t CapOf(Kind kind) {
  switch (kind) {
    case Kind::kIndex:
      return updater::kMaxIndexDocumentBytes;
    case Kind::kService:
      return base::kDocumentLimits.maxBytes;
    case Kind::kMetadata:
      return base::kMetadataDocumentLimits.maxBytes;
    case Kind::kYaml:
      return configutil::kMaxDocumentBytes;
  }
  return 0;
}

struct Figures {
  long baselineKiB = 0;
  long peakKiB = 0;
  bool refused = false;
};

// In the child: the baseline decode, then the hostile one.
Figures RunCase(const Case& c) {
  logger::SetOutput(nullptr);
  auto http = std::make_shared<OneShotGetter>();
  auto config = std::make_shared<updater::UpdateConfig>();
  config->Agent.CacheDir.Linux = "/tmp/hostile-document-bench-cache";
  updater::AgentOptions options;
  options.osNameVersion = [] {
    return std::pair<std::string, std::string>("Zorvex Linux Server", "8.9");
  };
  options.indexHttp = http;
  options.intn = [](int64_t) { return int64_t{0}; };
  auto agent = updater::newAgent(config, options);
  const std::string repo = "http://repo.example/n/ns/b/bucket/o";
  const size_t cap = CapOf(c.kind);

  auto decode = [&](std::function<std::string()> make) {
    switch (c.kind) {
      case Kind::kIndex: {
        http->make = std::move(make);
        std::map<std::string, updater::pkgInfo> index;
        return agent->upgradeJob().discovery().getJSON("index", repo, &index).ok();
      }
      case Kind::kService: {
        std::string doc = make();
        return base::ParseJSON(doc, base::kDocumentLimits).ok();
      }
      case Kind::kMetadata: {
        std::string doc = make();
        instancemetadata::IdentityMetadata identity;
        return instancemetadata::DecodeInto(doc, &identity).ok();
      }
      case Kind::kYaml: {
        std::string doc = make();
        updater::UpdateConfig parsed;
        return configutil::DecodeDocument(
                   doc, [&](configutil::Fields& f) { updater::DescribeUpdateConfig(f, parsed); })
            .ok();
      }
    }
    return false;
  };

  Figures f;
  bool baselineOk = decode([&] {
    if (c.kind == Kind::kYaml) return std::string("agent:\n  upgrade_interval: 3600\n");
    return RealIndex();
  });
  if (!baselineOk) std::fprintf(stderr, "%s: the real document was refused\n", c.name);
  f.baselineKiB = PeakKiB();
  f.refused = !decode([&] { return c.make(cap); });
  f.peakKiB = PeakKiB();
  return f;
}

}  // namespace

int main() {
  const std::vector<Case> cases = {
      {"index: array of zeros", Kind::kIndex,
       [](size_t cap) { return Fill(cap, "[", "0,", "0]"); }},
      {"index: 1.5 million levels", Kind::kIndex,
       [](size_t) { return Fill(3000000, std::string(1500000, '['), "]", ""); }},
      {"index: only '['", Kind::kIndex, [](size_t cap) { return Repeat("[", cap); }},
      {"index: an entry that is one text", Kind::kIndex,
       [](size_t cap) { return Fill(cap, "{\"pkg\":\"", "x", "\"}"); }},
      {"index: a number as long as the cap", Kind::kIndex,
       [](size_t cap) { return Fill(cap, "{\"pkg\":", "7", "}"); }},
      {"index: empty objects", Kind::kIndex,
       [](size_t cap) { return Fill(cap, "[", "{},", "{}]"); }},
      {"index: short keys", Kind::kIndex,
       [](size_t cap) {
         std::string doc = "{";
         doc.reserve(cap);
         for (size_t i = 0; doc.size() + 16 < cap; ++i) {
           doc += "\"" + std::to_string(i) + "\":0,";
         }
         doc += "\"end\":0}";
         return doc;
       }},
      {"index: entries of long texts, within the value bound", Kind::kIndex,
       [](size_t cap) {
         std::string doc = "{";
         doc.reserve(cap);
         std::string text(16000, 'x');
         for (size_t i = 0; doc.size() + text.size() + 32 < cap; ++i) {
           doc += "\"" + std::to_string(i) + "\":\"" + text + "\",";
         }
         doc += "\"end\":0}";
         return doc;
       }},
      {"index: empty entries, within the value bound", Kind::kIndex,
       [](size_t cap) {
         std::string doc = "{";
         doc.reserve(cap);
         for (size_t i = 0; 3 * i + 8 < kIndexValues; ++i) {
           doc += "\"" + std::to_string(i) + "\":{},";
         }
         doc += "\"end\":{}}";
         doc.append(cap - doc.size(), ' ');
         return doc;
       }},
      {"index: zeros, within the value bound", Kind::kIndex,
       [](size_t cap) { return WithinValues(cap, kIndexValues, "[", "0,", 1, "0]"); }},
      {"index: empty objects, within the value bound", Kind::kIndex,
       [](size_t cap) { return WithinValues(cap, kIndexValues, "[", "{},", 2, "{}]"); }},
      {"service: array of zeros", Kind::kService,
       [](size_t cap) { return Fill(cap, "[", "0,", "0]"); }},
      {"service: only '['", Kind::kService, [](size_t cap) { return Repeat("[", cap); }},
      {"service: one text", Kind::kService, [](size_t cap) { return Fill(cap, "\"", "x", "\""); }},
      {"metadata: a CA bundle as long as the cap", Kind::kMetadata,
       [](size_t cap) { return Fill(cap, "{\"identity-ca-bundle.pem\":\"", "x", "\"}"); }},
      {"metadata: array of zeros", Kind::kMetadata,
       [](size_t cap) { return Fill(cap, "[", "0,", "0]"); }},
      {"yaml: flow sequence of zeros", Kind::kYaml,
       [](size_t cap) { return Fill(cap, "agent: [", "0,", "0]\n"); }},
      {"yaml: block sequence of zeros", Kind::kYaml,
       [](size_t cap) { return Fill(cap, "agent:\n", "- 0\n", ""); }},
      {"yaml: only '['", Kind::kYaml, [](size_t cap) { return Repeat("[", cap); }},
      {"yaml: alias bomb", Kind::kYaml, [](size_t) { return YamlAliasBomb(); }},
      {"yaml: aliases of a repository with a long text", Kind::kYaml,
       [](size_t cap) { return YamlRepeatedRepository(cap); }},
      {"yaml: nodes and texts within the bounds, comment to the cap", Kind::kYaml,
       [](size_t cap) { return YamlWithinBounds(cap); }},
      {"yaml: over the cap", Kind::kYaml,
       [](size_t cap) { return Fill(cap + 4096, "agent:\n", "- 0\n", ""); }},
  };

  std::printf("%-52s %9s %11s %11s %9s %s\n", "case", "cap KiB", "base KiB", "peak KiB", "x cap",
              "refused");
  for (const Case& c : cases) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      Figures f = RunCase(c);
      (void)base::WriteAll(fds[1], std::string_view(reinterpret_cast<const char*>(&f), sizeof f),
                           "pipe");
      _exit(0);
    }
    close(fds[1]);
    Figures f;
    ssize_t n = read(fds[0], &f, sizeof f);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n != static_cast<ssize_t>(sizeof f)) {
      std::printf("%-52s failed\n", c.name);
      continue;
    }
    const double capKiB = static_cast<double>(CapOf(c.kind)) / 1024.0;
    std::printf("%-52s %9.0f %11ld %11ld %9.2f %s\n", c.name, capKiB, f.baselineKiB, f.peakKiB,
                static_cast<double>(f.peakKiB - f.baselineKiB) / capKiB, f.refused ? "yes" : "no");
  }
  return 0;
}
