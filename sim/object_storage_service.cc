// Object storage: the package objects of the repositories, whole or by range.
#include "sim/simulator_impl.h"

namespace zorvex::sim {

void Simulator::Impl::HandleObjectStorage(const httplib::Request& req, httplib::Response& res,
                                          Record rec, const BodyFault& body_fault) {
  const int64_t cut_after = body_fault.cut_after;
  static const std::regex kObjectPath(R"(^/n/([^/]+)/b/([^/]+)/o/(.+)$)");
  std::smatch m;
  if (req.method != "GET" || !std::regex_match(req.path, m, kObjectPath)) {
    SendError(req, res, rec, 404, "NotFound", "no such operation", cut_after);
    return;
  }
  std::string ns = m[1], bucket = m[2], object = m[3];
  std::vector<std::string> segments = base::Split(object, "/");
  segments.push_back(ns);
  segments.push_back(bucket);
  for (const auto& segment : segments) {
    if (segment.empty() || segment == "." || segment == "..") {
      SendError(req, res, rec, 400, "InvalidParameter", "invalid object name", cut_after);
      return;
    }
  }
  const Scenario& s = options_.scenario;
  bool has_auth = !req.get_header_value("Authorization").empty();
  bool index_doc = object == "config" || object == "index";
  if (!has_auth && index_doc) {
    // The repository index documents are read with a plain, unsigned GET.
    for (const auto& idx : s.indexes) {
      if (idx.namespace_name == ns && idx.bucket == bucket) {
        SendBody(req, res, rec, 200, (object == "config" ? idx.config : idx.index).dump(),
                 "application/json", cut_after);
        return;
      }
    }
  } else {
    if (!AcceptTokenSigned(req, res, rec, cut_after)) return;
  }
  std::string path =
      s.objects_dir.empty() ? "" : s.objects_dir + "/" + ns + "/" + bucket + "/" + object;
  base::UniqueFd fd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    SendError(req, res, rec, 404, "ObjectNotFound",
              "The object '" + object + "' was not found in the bucket '" + bucket + "'",
              cut_after);
    return;
  }
  auto size = static_cast<size_t>(st.st_size);
  // Changes with every rewrite of the object, also within one second.
  const std::string etag =
      base::Sprintf("\"%d.%d-%d\"", static_cast<int64_t>(st.st_mtim.tv_sec),
                    static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_size));
  // A conditional read of an object that changed since (its ETag differs) is refused.
  if (req.has_header("If-Match") && req.get_header_value("If-Match") != etag &&
      req.get_header_value("If-Match") != "*") {
    res.set_header("etag", etag);
    SendError(req, res, rec, 412, "PreconditionFailed",
              "The If-Match header does not match the object's ETag", cut_after);
    return;
  }
  // A ranged read ("bytes=K-" or "bytes=K-E") gets that part with 206 and Content-Range. The
  // simulator answers ranges itself (httplib would otherwise cut the body on its own).
  size_t first = 0;
  size_t last = size == 0 ? 0 : size - 1;
  bool ranged = false;
  if (req.has_header("Range") && !body_fault.ignore_range) {
    static const std::regex kRange(R"(^bytes=(\d{1,18})-(\d{0,18})$)");
    std::smatch r;
    std::string range = req.get_header_value("Range");
    if (!std::regex_match(range, r, kRange) || std::stoull(r[1]) >= size ||
        (r[2].length() > 0 && std::stoull(r[2]) < std::stoull(r[1]))) {
      res.set_header("content-range", base::Sprintf("bytes */%d", static_cast<int64_t>(size)));
      SendError(req, res, rec, 416, "InvalidRange", "The requested range is not satisfiable",
                cut_after);
      return;
    }
    first = std::stoull(r[1]);
    if (r[2].length() > 0) last = std::min<size_t>(last, std::stoull(r[2]));
    ranged = true;
  }
  const_cast<httplib::Request&>(req).ranges.clear();
  const size_t offset0 = first;
  size_t part = ranged ? last - first + 1 : size;
  // A body longer than its Content-Length: the whole object follows a shorter announced length.
  size_t long_by = std::min(part, static_cast<size_t>(std::max<int64_t>(body_fault.long_by, 0)));
  size_t announced = part - long_by;
  res.status = ranged ? 206 : 200;
  rec.status = res.status;
  res.set_header("wmk-request-id", RequestId());
  res.set_header("etag", etag);
  if (ranged) {
    res.set_header("content-range",
                   base::Sprintf("bytes %d-%d/%d", static_cast<int64_t>(first),
                                 static_cast<int64_t>(last), static_cast<int64_t>(size)));
  }
  res.set_header("last-modified", FormatHttpDate(st.st_mtime));
  // The object is streamed from the file in chunks; it is never held whole in memory.
  struct Stream {
    base::UniqueFd fd;
    std::vector<char> buffer = std::vector<char>(kChunk);
    uint64_t sent = 0;
  };
  auto stream = std::make_shared<Stream>();
  stream->fd = std::move(fd);
  // Sends the object's bytes [offset, end) in chunks; false when the connection fails.
  auto send_range = [stream](size_t offset, size_t end, httplib::DataSink& sink) {
    while (offset < end) {
      size_t n = std::min(end - offset, kChunk);
      ssize_t got = ::pread(stream->fd.get(), stream->buffer.data(), n, static_cast<off_t>(offset));
      if (got <= 0) return false;
      if (!sink.write(stream->buffer.data(), static_cast<size_t>(got))) return false;
      stream->sent += static_cast<uint64_t>(got);
      offset += static_cast<size_t>(got);
    }
    return true;
  };
  if (body_fault.endless) {
    // No Content-Length: the object's bytes in chunks, then filler that never ends, until the
    // reader hangs up, the faults change or the simulator stops (and at most 64 GiB).
    constexpr uint64_t kMostFiller = uint64_t{64} << 30;
    res.set_chunked_content_provider(
        "application/octet-stream",
        [this, send_range, part, offset0, body_fault, stream](size_t offset,
                                                              httplib::DataSink& sink) {
          if (stop_.IsRaised() || faults_.generation() != body_fault.generation) return false;
          if (offset < part) return send_range(offset0 + offset, offset0 + part, sink);
          if (offset - part >= kMostFiller) return false;
          std::fill(stream->buffer.begin(), stream->buffer.end(), 'x');
          if (!sink.write(stream->buffer.data(), stream->buffer.size())) return false;
          stream->sent += stream->buffer.size();
          return true;
        },
        [this, rec, stream](bool) mutable {
          rec.bytes = stream->sent;
          Log(rec);
        });
    return;
  }
  res.set_content_provider(
      announced, "application/octet-stream",
      [this, send_range, part, announced, offset0, body_fault](size_t offset, size_t length,
                                                               httplib::DataSink& sink) {
        if (stop_.IsRaised()) return false;
        size_t n = std::min(length, kChunk);
        if (body_fault.cut_after >= 0) {
          if (offset >= static_cast<size_t>(body_fault.cut_after)) return false;
          n = std::min(n, static_cast<size_t>(body_fault.cut_after) - offset);
        }
        if (body_fault.stall_after >= 0) {
          if (offset >= static_cast<size_t>(body_fault.stall_after)) {
            // Nothing more until the faults change or the simulator stops; then the connection
            // closes with the body short.
            while (!stop_.WaitFor(std::chrono::milliseconds(50)) &&
                   faults_.generation() == body_fault.generation) {
            }
            return false;
          }
          n = std::min(n, static_cast<size_t>(body_fault.stall_after) - offset);
        }
        // The last announced piece carries the rest of the object with it.
        size_t end = offset + n >= announced ? part : offset + n;
        return send_range(offset0 + offset, offset0 + end, sink);
      },
      [this, rec, stream](bool) mutable {
        rec.bytes = stream->sent;
        Log(rec);
      });
}

}  // namespace zorvex::sim
