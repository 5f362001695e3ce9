// tavik-update-signer: makes a signing key pair, and signs a release archive.
//   tavik-update-signer keygen SECRET_FILE PUBLIC_FILE   (the secret file is written with mode 0600)
//   tavik-update-signer sign FILE                         (key from TAVIK_UPDATE_SIGNING_KEY_FILE or
//                                                          TAVIK_UPDATE_SIGNING_KEY; writes FILE.minisig)
//   tavik-update-signer pubkey-setting PUBLIC_FILE       (prints the TAVIK_UPDATER_PUBKEY value)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "update_signer.h"

namespace {

bool read_file(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Replaces whatever out held; an empty file gives an empty string and still succeeds.
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Replaces the contents of an existing file. True means that the write, the mode change and the
// close all succeeded.
bool write_file(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // A short write counts as a failure; it is not resumed.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // open applies mode only to a file it creates, and filters it through the umask; fchmod sets the
  // exact bits in both cases. The call stands left of && so that it runs even after a failed
  // write, as does close below.
  ok = ::fchmod(fd, mode) == 0 && ok;
  return ::close(fd) == 0 && ok;
}

// Exit status 2 means a wrong command line; failures while running a command give 1.
int usage() {
  std::fprintf(stderr, "usage: tavik-update-signer keygen SECRET PUBLIC | sign FILE | pubkey-setting PUBLIC\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  // Command and argument count are tested together, so a known command with the wrong number of
  // arguments falls through to usage at the end.
  if (command == "keygen" && argc == 4) {
    auto pair = tavik::signer::generate_key_pair();
    // The public file is attempted only once the secret file has been written.
    if (!write_file(argv[2], pair.secret_line + "\n", 0600) || !write_file(argv[3], pair.public_file, 0644)) {
      std::fprintf(stderr, "tavik-update-signer: the key files could not be written\n");
      return 1;
    }
    return 0;
  }
  if (command == "pubkey-setting" && argc == 3) {
    std::string text;
    if (!read_file(argv[2], text)) return 1;
    // Encodes the whole file, comment line and newlines included, so the key line inside ends up
    // base64-encoded twice.
    std::printf("%s\n", tavik::signer::base64(text).c_str());
    return 0;
  }
  if (command == "sign" && argc == 3) {
    std::string secret;
    // The file variable wins when both are set, and an empty value counts as unset. An empty
    // TAVIK_UPDATE_SIGNING_KEY is accepted below, but sign then rejects it because it decodes to 0
    // bytes.
    if (const char* file = std::getenv("TAVIK_UPDATE_SIGNING_KEY_FILE"); file != nullptr && *file != '\0') {
      if (!read_file(file, secret)) {
        std::fprintf(stderr, "tavik-update-signer: the signing key file could not be read\n");
        return 1;
      }
    } else if (const char* key = std::getenv("TAVIK_UPDATE_SIGNING_KEY"); key != nullptr) {
      secret = key;
    } else {
      std::fprintf(stderr, "tavik-update-signer: set TAVIK_UPDATE_SIGNING_KEY_FILE or TAVIK_UPDATE_SIGNING_KEY\n");
      return 1;
    }
    std::string data;
    if (!read_file(argv[2], data)) {
      std::fprintf(stderr, "tavik-update-signer: the file to sign could not be read\n");
      return 1;
    }
    std::string name = argv[2];
    // Only the last path component goes into the comment: dist/app.zip is recorded as app.zip.
    if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    // The second signature covers this text, so changing the time or the name afterwards breaks
    // verification.
    auto signature = tavik::signer::sign(secret, data, "timestamp:" + std::to_string(::time(nullptr)) + "\tfile:" + name);
    if (!signature) {
      std::fprintf(stderr, "tavik-update-signer: %s\n", signature.error().c_str());
      return 1;
    }
    // Uses the full path, not the shortened name, so dist/app.zip gets dist/app.zip.minisig beside
    // it.
    if (!write_file(std::string(argv[2]) + ".minisig", *signature, 0644)) return 1;
    return 0;
  }
  return usage();
}
