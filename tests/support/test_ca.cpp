/*
 * Makes a short-lived certificate authority and a loopback server certificate by running openssl
 * three times: a self-signed CA, a server key with its signing request, and the request signed by
 * that CA. The last step reads what the first two wrote, so the order matters.
 */
#include "support/test_ca.h"

#include <string>
#include <vector>

#include "support/test_support.h"

namespace tavik::testing {

std::optional<TestCertificates> make_test_certificates(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  write_file(dir / "server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
  const std::vector<std::vector<std::string>> steps = {
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=QEN Tavik test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"},
      {"/usr/bin/openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
       "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/server.ext"},
  };
  for (const auto& step : steps) {
    if (run_process(step).exit_code != 0) return std::nullopt;
  }
  return TestCertificates{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

const std::optional<TestCertificates>& shared_test_certificates() {
  // Declared before the certificates, so the folder exists when openssl runs. A failed first
  // attempt is kept as nullopt and not tried again.
  static TempDir dir;
  static const std::optional<TestCertificates> certificates = make_test_certificates(dir.path());
  return certificates;
}

}  // namespace tavik::testing
