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

// The identity documents of a compute instance, made at test time: a root CA, an intermediate CA
// it signs, and a leaf certificate issued by the intermediate whose subject carries
// "wmk-tenant:<tenancy>" (no such value for an empty tenancy), with its RSA 2048 key.
struct InstanceIdentity {
  std::string root_pem;
  std::string intermediate_pem;
  std::string leaf_cert_pem;
  std::string leaf_key_pem;  // PKCS #1 ("RSA PRIVATE KEY"), as the metadata service hands it out
};

class TestInstancePKI {
 public:
  TestInstancePKI();
  ~TestInstancePKI();
  TestInstancePKI(const TestInstancePKI&) = delete;
  TestInstancePKI& operator=(const TestInstancePKI&) = delete;

  const std::string& root_pem() const { return root_.cert_pem; }
  const std::string& intermediate_pem() const { return intermediate_.cert_pem; }
  // A new leaf (and key) for the tenancy.
  InstanceIdentity IssueLeaf(const std::string& tenancy_id) const;

 private:
  TestKeyPair root_;
  TestKeyPair intermediate_;
};

}  // namespace zorvex::testing
