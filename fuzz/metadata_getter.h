// The metadata service as a fuzz target sees it: every GET answers 200 with the input.
#pragma once

#include <string>

#include "agent/kyv/instancemetadata/http_getter.h"

namespace zorvex::fuzz {

class FixedAnswerGetter final : public instancemetadata::HttpGetter {
 public:
  explicit FixedAnswerGetter(std::string body) : body_(std::move(body)) {}
  base::Result<instancemetadata::HttpResponse> Get(const std::string&,
                                                   const instancemetadata::HttpHeaders&) override {
    instancemetadata::HttpResponse r;
    r.status_code = 200;
    r.status = "200 OK";
    r.body = body_;
    return r;
  }

 private:
  std::string body_;
};

}  // namespace zorvex::fuzz
