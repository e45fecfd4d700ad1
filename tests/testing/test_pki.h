// Certificates made at test time: a root CA and the server and client certificates it issues,
// all PEM, so TLS tests need no files from outside.
#pragma once

#include <string>
#include <vector>

namespace zorvex::testing {

struct TestKeyPair {
  std::string cert_pem;
  std::string key_pem;  // PKCS #8
};

class TestCA {
 public:
  // A self-signed root with an EC P-256 key.
  explicit TestCA(const std::string& common_name = "Zorvex Test Root CA");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& cert_pem() const { return root_.cert_pem; }
  const std::string& key_pem() const { return root_.key_pem; }

  // A server certificate for the names and IP addresses (subjectAltName).
  TestKeyPair IssueServer(const std::vector<std::string>& dns_names = {"localhost"},
                          const std::vector<std::string>& ips = {"127.0.0.1"}) const;
  // A client certificate for mutual TLS.
  TestKeyPair IssueClient(const std::string& common_name = "zorvex-test-client") const;

 private:
  TestKeyPair Issue(const std::string& common_name, const std::string& san, bool server) const;
  TestKeyPair root_;
};

}  // namespace zorvex::testing
