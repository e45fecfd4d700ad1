// The metadata service as a fuzz target sees it: every GET answers 200 with the body of the
// moment (the input).
#pragma once

#include <memory>
#include <string>

#include "agent/kyv/instancemetadata/http_getter.h"
#include "agent/kyv/instancemetadata/instancemetadata.h"

namespace zorvex::fuzz {

class AnswerGetter final : public instancemetadata::HttpGetter {
 public:
  std::string body;
  base::Result<instancemetadata::HttpResponse> Get(const std::string&,
                                                   const instancemetadata::HttpHeaders&) override {
    instancemetadata::HttpResponse r;
    r.status_code = 200;
    r.status = "200 OK";
    r.body = body;
    return r;
  }
};

// Options of a metadata client that reads `body` from the service and from no file.
inline instancemetadata::ClientOptions AnsweringMetadataOptions(std::string body) {
  auto http = std::make_shared<AnswerGetter>();
  http->body = std::move(body);
  instancemetadata::ClientOptions options;
  options.metadata_file = "";
  options.metadata_ip = "169.254.169.254";
  options.http = std::move(http);
  return options;
}

}  // namespace zorvex::fuzz
