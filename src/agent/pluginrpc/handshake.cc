/*
 * Writes and checks the five-field handshake line. FormatHandshake joins the fields with '|'.
 * ParseHandshake trims the line, splits it into exactly five parts and checks them in order,
 * returning the first mismatch: kDecode for a wrong field count, kInvalidArgument for each field
 * refused.
 */
#include "agent/pluginrpc/handshake.h"

#include <charconv>
#include <vector>

#include "base/format.h"
#include "base/strings.h"

namespace zorvex::pluginrpc {

namespace {

// The whole string must be digits that from_chars consumes, so "1 " and "1x" are refused;
// from_chars accepts a leading '-' but not '+'.
bool ParseVersion(const std::string& s, int* out) {
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

}  // namespace

std::string FormatHandshake(const Handshake& h) {
  return base::Sprintf("%d|%d|%s|%s|%s", h.CoreVersion, h.AppVersion, h.Network, h.Address,
                       h.Protocol);
}

base::Result<Handshake> ParseHandshake(std::string_view line, int want_app_version) {
  // Trimming removes the trailing newline, so "1|1|unix|/s/p.sock|grpc\n" parses.
  const std::string text(base::TrimSpace(line));
  const std::vector<std::string> parts = base::Split(text, "|");
  // A '|' inside the address adds a part, so such a path is refused here.
  if (parts.size() != 5) {
    return base::Errorf("unrecognized plugin handshake line: %q", text)
        .WithKind(base::ErrorKind::kDecode);
  }
  Handshake h;
  if (!ParseVersion(parts[0], &h.CoreVersion) || h.CoreVersion != kCoreProtocolVersion) {
    return base::Errorf("incompatible plugin core protocol version %q, want %d", parts[0],
                        kCoreProtocolVersion)
        .WithKind(base::ErrorKind::kInvalidArgument);
  }
  if (!ParseVersion(parts[1], &h.AppVersion) || h.AppVersion != want_app_version) {
    return base::Errorf("incompatible plugin protocol version %q, want %d", parts[1],
                        want_app_version)
        .WithKind(base::ErrorKind::kInvalidArgument);
  }
  h.Network = parts[2];
  if (h.Network != "unix") {
    return base::Errorf("unsupported plugin network %q, want \"unix\"", h.Network)
        .WithKind(base::ErrorKind::kInvalidArgument);
  }
  h.Address = parts[3];
  if (!base::HasPrefix(h.Address, "/")) {
    return base::Errorf("plugin socket path %q is not absolute", h.Address)
        .WithKind(base::ErrorKind::kInvalidArgument);
  }
  h.Protocol = parts[4];
  if (h.Protocol != "grpc") {
    return base::Errorf("unsupported plugin protocol %q, want \"grpc\"", h.Protocol)
        .WithKind(base::ErrorKind::kInvalidArgument);
  }
  return h;
}

}  // namespace zorvex::pluginrpc
