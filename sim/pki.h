// The simulator's certificates: the instance's chain (root CA, intermediate CA, the instance's
// leaf whose subject carries "wmk-tenant:<tenancy>") and, apart from it, the TLS chain of the
// simulator's HTTPS names (a TLS CA and one server certificate naming every host it serves),
// plus the key that signs security tokens. The CAs and every key can be kept in a directory and
// loaded on the next start; the leaf and the server certificate are issued anew at every start
// (over the kept keys), so a changed tenancy or host list takes effect at once.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "sim/crypto.h"

namespace zorvex::sim {

struct PkiRequest {
  std::string tenancy_id;
  std::string instance_id;
  std::vector<std::string> server_names;  // DNS names of the HTTPS certificate
  std::vector<std::string> server_ips;    // IP addresses of the HTTPS certificate
  std::string dir;                        // where CAs and keys are kept; empty: memory only
};

struct Pki {
  X509Ptr root_cert;
  PKeyPtr root_key;
  X509Ptr intermediate_cert;
  PKeyPtr intermediate_key;
  X509Ptr leaf_cert;
  PKeyPtr leaf_key;
  X509Ptr tls_ca_cert;
  PKeyPtr tls_ca_key;
  X509Ptr server_cert;
  PKeyPtr server_key;
  PKeyPtr token_key;

  // Loads the CAs and the token key from `request.dir` when they are there, makes the missing
  // ones, issues the leaf and the server certificate, and writes everything back to the
  // directory (keys with mode 0600).
  static base::Result<Pki> Make(const PkiRequest& request);
};

}  // namespace zorvex::sim
