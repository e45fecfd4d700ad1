/*
 * Wraps a Body so that Read, Seek and Close take one mutex, and a closed flag stops reads once
 * Close has run.
 */
#include "sdk/core/read_seek_closer.h"

namespace zorvex::sdk {

base::Result<size_t> KYVReadSeekCloser::Read(char* buf, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  // A read after Close is a kIo error instead of a call into the closed stream.
  if (closed_) return base::Error("read from a closed body", base::ErrorKind::kIo);
  return stream_->Read(buf, n);
}

base::Status KYVReadSeekCloser::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // A second Close succeeds without closing the stream again.
  if (closed_) return {};
  closed_ = true;
  return stream_->Close();
}

bool KYVReadSeekCloser::Seekable() const { return stream_ != nullptr && stream_->Seekable(); }

base::Result<int64_t> KYVReadSeekCloser::Seek(int64_t offset, int whence) {
  std::lock_guard<std::mutex> lock(mu_);
  // A stream that cannot seek gets Body's own Seek.
  if (!stream_->Seekable()) return Body::Seek(offset, whence);
  return stream_->Seek(offset, whence);
}

bool KYVReadSeekCloser::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

std::shared_ptr<KYVReadSeekCloser> NewKYVReadSeekCloser(std::shared_ptr<Body> stream) {
  return std::make_shared<KYVReadSeekCloser>(std::move(stream));
}

}  // namespace zorvex::sdk
