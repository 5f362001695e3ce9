// A certificate authority made for a test run with the openssl program, and a certificate it
// signed for 127.0.0.1 (and localhost), for the loopback HTTPS servers the tests start. Clients
// trust the CA through CURL_CA_BUNDLE, as the application's HTTPS clients read it.
#pragma once

#include <filesystem>
#include <optional>

namespace tavik::testing {

struct TestCertificates {
  std::filesystem::path ca;    // the CA certificate (PEM)
  std::filesystem::path cert;  // the server certificate (PEM)
  std::filesystem::path key;   // its private key (PEM)
};

// Writes the CA and the server's certificate and key into `dir`; nothing when openssl fails.
std::optional<TestCertificates> make_test_certificates(const std::filesystem::path& dir);

// One set for the whole test process, made on first use in a temporary folder removed at exit.
const std::optional<TestCertificates>& shared_test_certificates();

}  // namespace tavik::testing
