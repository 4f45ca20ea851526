#pragma once
// A certificate authority made at test time and a server certificate it signed
// for 127.0.0.1, localhost and the file hosts documents name by absolute
// address (reached through the endpoints' connect-to map). Files live in a
// temporary folder removed at exit.
#include <string>

namespace zarvo::testing {

struct TestCertFiles {
  std::string dir;
  std::string ca_cert;      // PEM
  std::string server_cert;  // PEM, leaf then nothing else
  std::string server_key;   // PEM
};

// Made once per process; throws std::runtime_error when OpenSSL fails.
const TestCertFiles& test_cert_files();

}  // namespace zarvo::testing
