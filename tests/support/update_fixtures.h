// Fixtures of the Desktop self-update tests: a loopback HTTPS feed (the Python server under
// fixtures/update-feed) with a test CA made by openssl at test time, signing keys made at test
// time, and a small tar writer that can also write the hostile entries a release must never hold.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tavik::testing {

// One tar entry; type '0' file, '5' folder, '2' symlink, '1' hard link, '3' character device.
struct TarEntry {
  std::string name;
  char type = '0';
  std::string data;
  unsigned mode = 0644;
  std::string link;
};
std::string make_tar(const std::vector<TarEntry>& entries);
std::string gzip(const std::string& data);
std::string make_tar_gz(const std::vector<TarEntry>& entries);

// The text of the install manifest of `entries` (every file and link among them, as the install
// writes it), and the entries with that manifest added, as a release archive carries them.
std::string install_manifest_of(const std::vector<TarEntry>& entries);
std::vector<TarEntry> with_install_manifest(std::vector<TarEntry> entries);
// The entries of an application that can start: the front, the desktop library and the companion.
std::vector<TarEntry> application_entries(const std::string& front, const std::string& library = "lib",
                                          const std::string& companion = "#!/bin/sh\n");
// Writes the files, folders and links of `entries` into `dir` with the manifest an install writes.
void write_installed_folder(const std::filesystem::path& dir, const std::vector<TarEntry>& entries);

class UpdateFeedServer {
 public:
  // Makes a CA and a 127.0.0.1 certificate in `dir`, then starts the server over dir/root.
  explicit UpdateFeedServer(const std::filesystem::path& dir);
  ~UpdateFeedServer();
  UpdateFeedServer(const UpdateFeedServer&) = delete;
  UpdateFeedServer& operator=(const UpdateFeedServer&) = delete;

  bool running() const { return port_ != 0; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string stable_feed_url() const;
  std::filesystem::path root() const { return root_; }
  std::filesystem::path ca_file() const { return ca_; }

  // Writes feed-<channel>.json for `version` with the artifact at /artifacts/<name>.
  void publish(const std::string& channel, const std::string& version, const std::string& artifact_name,
               const std::string& signature_base64, const std::string& platform_key);
  void set_feed_text(const std::string& channel, const std::string& text);
  void set_feed_status(const std::string& channel, int status);
  void put_artifact(const std::string& name, const std::string& bytes);
  // Pieces of `size` bytes, `delay_s` apart; without Content-Length when no_length.
  void shape_artifact(const std::string& name, std::size_t size, double delay_s, bool no_length);

 private:
  std::filesystem::path root_;
  std::filesystem::path ca_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tavik::testing
