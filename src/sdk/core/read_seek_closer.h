// The binary body of a request: a stream shared by the retry loop and the transport. Reads,
// seeks and the close are serialised, and the underlying stream is closed only once.
#pragma once

#include <memory>
#include <mutex>

#include "sdk/core/http.h"

namespace zorvex::sdk {

class KYVReadSeekCloser final : public Body {
 public:
  explicit KYVReadSeekCloser(std::shared_ptr<Body> stream) : stream_(std::move(stream)) {}

  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Status Close() override;
  bool Seekable() const override;
  base::Result<int64_t> Seek(int64_t offset, int whence) override;

  const std::shared_ptr<Body>& stream() const { return stream_; }
  bool closed() const;

 private:
  std::shared_ptr<Body> stream_;
  mutable std::mutex mu_;
  bool closed_ = false;
};

std::shared_ptr<KYVReadSeekCloser> NewKYVReadSeekCloser(std::shared_ptr<Body> stream);

}  // namespace zorvex::sdk
