// What a transport failure was, attached to the Error a dispatcher returns when there was no
// (complete) HTTP answer, so that retry decisions do not depend on message texts.
#pragma once

#include <string_view>

#include "base/result.h"

namespace zorvex::sdk {

// Part of the message of an exchange that broke off after the connection was set up: the peer
// closed it without an answer, or sending or receiving failed mid-way.
inline constexpr std::string_view kConnectionBrokenText = "HTTP/1.x transport connection broken";

struct TransportErrorDetail final : base::ErrorDetail {
  int code = 0;                   // the HTTP library's own code
  int os_errno = 0;               // errno of the failing socket call, when known
  bool connection_reset = false;  // ECONNRESET
  bool timeout = false;           // a connect, transfer or context deadline passed
  bool tls = false;               // handshake or certificate failure
  bool connection_broken = false;
  bool unexpected_eof = false;  // the body ended before its announced length
  bool canceled = false;        // the caller's context was cancelled
};

}  // namespace zorvex::sdk
