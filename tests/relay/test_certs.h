// A throwaway PKI for TLS tests: a CA and a server certificate it signed.
#pragma once

#include <string>
#include <vector>

namespace morrow::testsupport {

struct TestPki {
  std::string caPem;    // the CA's certificate
  std::string certPem;  // the server's certificate
  std::string keyPem;   // the server's private key
};

// Makes a CA and a server certificate for `names` (DNS names, or IP
// addresses, which go in as IP entries). EC P-256, valid for a day.
TestPki makeTestPki(const std::vector<std::string>& names);

}  // namespace morrow::testsupport
