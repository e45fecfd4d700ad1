// Object storage: the package objects of the repositories, whole or by range.
#include "sim/simulator_impl.h"

namespace zorvex::sim {

// Reads an object's bytes from its file in chunks: the object is never held whole in memory.
struct ObjectStream {
  base::UniqueFd fd;
  std::vector<char> buffer = std::vector<char>(kChunk);
  uint64_t sent = 0;

  // Sends the object's bytes [offset, end); false when the file or the connection fails.
  bool SendRange(size_t offset, size_t end, httplib::DataSink& sink) {
    while (offset < end) {
      size_t n = std::min(end - offset, kChunk);
      ssize_t got = ::pread(fd.get(), buffer.data(), n, static_cast<off_t>(offset));
      if (got <= 0) return false;
      if (!sink.write(buffer.data(), static_cast<size_t>(got))) return false;
      sent += static_cast<uint64_t>(got);
      offset += static_cast<size_t>(got);
    }
    return true;
  }

  // Sends one chunk of filler; false when the connection fails.
  bool SendFiller(httplib::DataSink& sink) {
    std::fill(buffer.begin(), buffer.end(), 'x');
    if (!sink.write(buffer.data(), buffer.size())) return false;
    sent += buffer.size();
    return true;
  }
};

namespace {

struct ObjectName {
  std::string ns;
  std::string bucket;
  std::string object;
};

// The namespace, bucket and object of a read; nullopt for any other operation.
std::optional<ObjectName> ObjectNameOf(const httplib::Request& req) {
  static const std::regex kObjectPath(R"(^/n/([^/]+)/b/([^/]+)/o/(.+)$)");
  std::smatch m;
  if (req.method != "GET" || !std::regex_match(req.path, m, kObjectPath)) return std::nullopt;
  return ObjectName{m[1], m[2], m[3]};
}

// False when a segment of the name is empty, "." or "..": no name climbs out of the objects
// directory.
bool PlainSegments(const ObjectName& name) {
  std::vector<std::string> segments = base::Split(name.object, "/");
  segments.push_back(name.ns);
  segments.push_back(name.bucket);
  for (const auto& segment : segments) {
    if (segment.empty() || segment == "." || segment == "..") return false;
  }
  return true;
}

bool IsIndexDocument(const ObjectName& name) {
  return name.object == "config" || name.object == "index";
}

// The object's file below the scenario's objects directory, open and a regular file; an
// invalid descriptor when there is none.
base::UniqueFd OpenObjectFile(const std::string& objects_dir, const ObjectName& name,
                              struct stat* st) {
  if (objects_dir.empty()) return base::UniqueFd();
  std::string path = objects_dir + "/" + name.ns + "/" + name.bucket + "/" + name.object;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || ::fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode)) return base::UniqueFd();
  return fd;
}

// Changes with every rewrite of the object, also within one second.
std::string EtagOf(const struct stat& st) {
  return base::Sprintf("\"%d.%d-%d\"", static_cast<int64_t>(st.st_mtim.tv_sec),
                       static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_size));
}

// A conditional read of an object that changed since (its ETag differs) is refused.
bool IfMatchFails(const httplib::Request& req, const std::string& etag) {
  return req.has_header("If-Match") && req.get_header_value("If-Match") != etag &&
         req.get_header_value("If-Match") != "*";
}

// The part of the object an answer carries: bytes [first, first + length), `last` the last of
// them as Content-Range names it.
struct ObjectPart {
  size_t first = 0;
  size_t last = 0;
  size_t length = 0;
  bool ranged = false;
};

// The whole object, or the part a ranged read ("bytes=K-" or "bytes=K-E") asks for; nullopt
// when the range cannot be satisfied. The simulator answers ranges itself (the HTTP library
// would otherwise cut the body on its own).
std::optional<ObjectPart> PartOf(const httplib::Request& req, size_t size, bool ignore_range) {
  ObjectPart part{0, size == 0 ? 0 : size - 1, size, false};
  if (!req.has_header("Range") || ignore_range) return part;
  static const std::regex kRange(R"(^bytes=(\d{1,18})-(\d{0,18})$)");
  std::smatch r;
  std::string range = req.get_header_value("Range");
  if (!std::regex_match(range, r, kRange) || std::stoull(r[1]) >= size ||
      (r[2].length() > 0 && std::stoull(r[2]) < std::stoull(r[1]))) {
    return std::nullopt;
  }
  part.first = std::stoull(r[1]);
  if (r[2].length() > 0) part.last = std::min<size_t>(part.last, std::stoull(r[2]));
  part.length = part.last - part.first + 1;
  part.ranged = true;
  return part;
}

}  // namespace

void Simulator::Impl::HandleObjectStorage(const httplib::Request& req, httplib::Response& res,
                                          Record rec, const BodyFault& body_fault) {
  const int64_t cut_after = body_fault.cut_after;
  auto name = ObjectNameOf(req);
  if (!name) {
    SendError(req, res, rec, 404, "NotFound", "no such operation", cut_after);
    return;
  }
  if (!PlainSegments(*name)) {
    SendError(req, res, rec, 400, "InvalidParameter", "invalid object name", cut_after);
    return;
  }
  if (req.get_header_value("Authorization").empty() && IsIndexDocument(*name)) {
    // The repository index documents are read with a plain, unsigned GET.
    if (SendIndexDocument(req, res, rec, name->ns, name->bucket, name->object, cut_after)) return;
  } else if (!AcceptTokenSigned(req, res, rec, cut_after)) {
    return;
  }
  auto stream = std::make_shared<ObjectStream>();
  struct stat st {};
  stream->fd = OpenObjectFile(options_.scenario.objects_dir, *name, &st);
  if (!stream->fd.valid()) {
    SendError(
        req, res, rec, 404, "ObjectNotFound",
        "The object '" + name->object + "' was not found in the bucket '" + name->bucket + "'",
        cut_after);
    return;
  }
  const auto size = static_cast<size_t>(st.st_size);
  const std::string etag = EtagOf(st);
  if (IfMatchFails(req, etag)) {
    res.set_header("etag", etag);
    SendError(req, res, rec, 412, "PreconditionFailed",
              "The If-Match header does not match the object's ETag", cut_after);
    return;
  }
  auto part = PartOf(req, size, body_fault.ignore_range);
  if (!part) {
    res.set_header("content-range", base::Sprintf("bytes */%d", static_cast<int64_t>(size)));
    SendError(req, res, rec, 416, "InvalidRange", "The requested range is not satisfiable",
              cut_after);
    return;
  }
  const_cast<httplib::Request&>(req).ranges.clear();
  res.status = part->ranged ? 206 : 200;
  rec.status = res.status;
  res.set_header("wmk-request-id", RequestId());
  res.set_header("etag", etag);
  if (part->ranged) {
    res.set_header("content-range",
                   base::Sprintf("bytes %d-%d/%d", static_cast<int64_t>(part->first),
                                 static_cast<int64_t>(part->last), static_cast<int64_t>(size)));
  }
  res.set_header("last-modified", FormatHttpDate(st.st_mtime));
  if (body_fault.endless) {
    StreamEndless(res, std::move(rec), std::move(stream), part->first, part->length, body_fault);
  } else {
    StreamObject(res, std::move(rec), std::move(stream), part->first, part->length, body_fault);
  }
}

bool Simulator::Impl::SendIndexDocument(const httplib::Request& req, httplib::Response& res,
                                        Record rec, const std::string& ns,
                                        const std::string& bucket, const std::string& object,
                                        int64_t cut_after) {
  for (const auto& idx : options_.scenario.indexes) {
    if (idx.namespace_name == ns && idx.bucket == bucket) {
      SendBody(req, res, std::move(rec), 200, (object == "config" ? idx.config : idx.index).dump(),
               "application/json", cut_after);
      return true;
    }
  }
  return false;
}

void Simulator::Impl::StreamEndless(httplib::Response& res, Record rec,
                                    std::shared_ptr<ObjectStream> stream, size_t first,
                                    size_t length, const BodyFault& body_fault) {
  // No Content-Length: the object's bytes in chunks, then filler that never ends, until the
  // reader hangs up, the faults change or the simulator stops (and at most 64 GiB).
  constexpr uint64_t kMostFiller = uint64_t{64} << 30;
  res.set_chunked_content_provider(
      "application/octet-stream",
      [this, length, first, body_fault, stream](size_t offset, httplib::DataSink& sink) {
        if (stop_.IsRaised() || faults_.generation() != body_fault.generation) return false;
        if (offset < length) return stream->SendRange(first + offset, first + length, sink);
        if (offset - length >= kMostFiller) return false;
        return stream->SendFiller(sink);
      },
      [this, rec, stream](bool) mutable {
        rec.bytes = stream->sent;
        Log(rec);
      });
}

void Simulator::Impl::StreamObject(httplib::Response& res, Record rec,
                                   std::shared_ptr<ObjectStream> stream, size_t first,
                                   size_t length, const BodyFault& body_fault) {
  // A body longer than its Content-Length: the whole part follows a shorter announced length.
  size_t long_by = std::min(length, static_cast<size_t>(std::max<int64_t>(body_fault.long_by, 0)));
  size_t announced = length - long_by;
  res.set_content_provider(
      announced, "application/octet-stream",
      [this, stream, length, announced, first, body_fault](size_t offset, size_t chunk,
                                                           httplib::DataSink& sink) {
        if (stop_.IsRaised()) return false;
        size_t n = std::min(chunk, kChunk);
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
        size_t end = offset + n >= announced ? length : offset + n;
        return stream->SendRange(first + offset, first + end, sink);
      },
      [this, rec, stream](bool) mutable {
        rec.bytes = stream->sent;
        Log(rec);
      });
}

}  // namespace zorvex::sim
