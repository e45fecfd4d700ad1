#include "agent/kyv/instancemetadata/http_getter.h"

#include <curl/curl.h>

#include <cstdint>

#include "base/format.h"
#include "base/owned.h"
#include "base/strings.h"
#include "sdk/transport/curl_global.h"

namespace zorvex::instancemetadata {
namespace {

struct Exchange {
  CURL* easy = nullptr;
  HttpResponse response;
  std::string body;  // of the latest response (a redirect brings several)
  bool headers_done = false;
  size_t max_body = 0;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->max_body > 0 && ex->body.size() + size * n > ex->max_body) {
    ex->too_large = true;
    return 0;  // ends the transfer
  }
  if (ex->body.empty() && ex->max_body > 0) {
    // A body of announced length within the bound is read into one buffer made once: grown by
    // doubling, a body as long as the bound would briefly cost about twice its length.
    curl_off_t announced = -1;
    if (curl_easy_getinfo(ex->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0 && static_cast<uint64_t>(announced) <= ex->max_body) {
      ex->body.reserve(static_cast<size_t>(announced));
    }
  }
  ex->body.append(data, size * n);
  return size * n;
}

// Keeps the last status line (a redirect brings several) and notes the end of the headers.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (base::HasPrefix(line, "HTTP/")) {
    line = base::TrimSpace(line);
    size_t blank = line.find(' ');
    ex->response.status = blank == std::string_view::npos
                              ? std::string()
                              : std::string(base::TrimSpace(line.substr(blank + 1)));
    ex->body.clear();
    ex->headers_done = false;
  } else if (base::TrimSpace(line).empty()) {
    ex->headers_done = true;
  }
  return size * n;
}

}  // namespace

base::Result<HttpResponse> CurlHttpGetter::Get(const std::string& url, const HttpHeaders& headers) {
  sdk::InitCurlOnce();
  // A URL that libcurl cannot parse is a request that cannot be formed, not a transport error.
  base::Owned<CURLU, curl_url_cleanup> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return base::Error(base::Sprintf("parse %q: invalid URL", url),
                       base::ErrorKind::kInvalidArgument);
  }
  base::Owned<CURL, curl_easy_cleanup> easy(curl_easy_init());
  if (!easy) return base::Error("curl_easy_init failed", base::ErrorKind::kInvalidArgument);
  base::Owned<curl_slist, curl_slist_free_all> list;
  for (const auto& [name, value] : headers) {
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return base::Error("curl_slist_append failed");
    (void)list.release();
    list.reset(next);
  }

  Exchange ex;
  ex.easy = easy.get();
  ex.max_body = options_.maxBodyBytes;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  if (options_.httpsAndProxies) {
    // libcurl's defaults: the system's trusted roots with peer and host verification, and the
    // proxy variables of the environment.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  } else {
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);

  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  ex.response.status_code = static_cast<int>(code);
  if (ex.response.status.empty() && code > 0) ex.response.status = std::to_string(code);

  if (ex.too_large) {
    ex.response.body =
        base::Error(base::Sprintf("Get %q: body larger than %d bytes", url, options_.maxBodyBytes),
                    base::ErrorKind::kDecode);
    return std::move(ex.response);
  }
  if (rc != CURLE_OK) {
    std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    base::ErrorKind kind =
        rc == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::kTimeout : base::ErrorKind::kTransport;
    base::Error err(base::Sprintf("Get %q: %s", url, text), kind);
    if (code > 0 && ex.headers_done) {
      // The status and headers came; only the body failed.
      ex.response.body = std::move(err);
      return std::move(ex.response);
    }
    return err;
  }
  ex.response.body = std::move(ex.body);
  return std::move(ex.response);
}

}  // namespace zorvex::instancemetadata
