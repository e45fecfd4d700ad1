// Small helpers of the fuzz targets: the input as text, a scratch directory for the parsers
// that read a file by path, and the split of an input into HTTP header lines and a body.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvex::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A directory of this process's own, removed when the process exits.
inline const std::string& ScratchDir() {
  // Never freed: the exit handler below still needs the name after static destructors ran.
  static const std::string* dir = [] {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/zorvex-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    return new std::string(tmpl);
  }();
  return *dir;
}

// Replaces the file at `path` with `content`; aborts when it cannot (the target cannot run).
inline void PutFile(const std::string& path, std::string_view content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(content.data(), 1, content.size(), f) != content.size() ||
      std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
}

// An input in the form of an HTTP answer without its status line: "Name: value" lines, an
// empty line, then the body. Without an empty line the whole input is header lines.
struct HeadersAndBody {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

inline HeadersAndBody SplitHeadersAndBody(std::string_view in) {
  HeadersAndBody out;
  while (!in.empty()) {
    size_t eol = in.find('\n');
    std::string_view line = in.substr(0, eol);
    in = eol == std::string_view::npos ? std::string_view() : in.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      out.body = std::string(in);
      break;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    out.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return out;
}

}  // namespace zorvex::fuzz
