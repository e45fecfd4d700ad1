// Removal of secrets from texts bound for a log: the values of credential headers, security
// tokens in JSON bodies and PEM private keys are replaced by a fixed marker.
#pragma once

#include <string>
#include <string_view>

namespace zorvex::sdk {

inline constexpr std::string_view kRedactionMarker = "<redacted>";

// Authorization, Proxy-Authorization and wmk-obo-token (any case).
bool IsSecretHeader(std::string_view name);

// Replaces, in any text:
//  - the rest of a line "Name: value" whose Name is a secret header;
//  - the string value of a JSON member whose key mentions a token or a private key;
//  - a PEM private-key block (to the end of the text when its end line is missing).
std::string RedactSecrets(std::string_view text);

}  // namespace zorvex::sdk
