// Peak memory growth of one Desktop self-update install of the downloaded file: the signature
// check, the check of the application folder, the streamed unpack of the archive (150 MiB of
// incompressible bytes by default), the check of the staged folder and the swap. The archive is
// written and signed first by this process; the install runs in a fresh child, whose high-water
// mark (VmHWM) before and after is the figure.
//   self_update_install_bench [MiB]        prints the figures; exit 1 above the 32 MiB goal
#include <fcntl.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop_update/install_manifest.h"
#include "desktop_update/updater.h"
#include "support/sha256.h"
#include "update_signer.h"

namespace fs = std::filesystem;

namespace {

constexpr long kGoalKiB = 32 * 1024;

long high_water_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::string hex_sha256(const unsigned char* digest) {
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, crypto_hash_sha256_BYTES);
  return hex;
}

// One ustar header: name, mode, size, type.
std::string header(const std::string& name, unsigned mode, std::uint64_t size, char type) {
  std::string h(512, '\0');
  auto octal = [&](std::size_t at, std::size_t width, std::uint64_t value) {
    std::snprintf(h.data() + at, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
  };
  std::memcpy(h.data(), name.data(), name.size());
  octal(100, 8, mode);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 1'700'000'000);
  h[156] = type;
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  octal(148, 7, sum);
  return h;
}

void put(gzFile gz, const std::string& bytes) { gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())); }
void pad(gzFile gz, std::uint64_t size) { put(gz, std::string((512 - size % 512) % 512, '\0')); }

void put_file(gzFile gz, const std::string& name, unsigned mode, const std::string& bytes) {
  put(gz, header(name, mode, bytes.size(), '0'));
  put(gz, bytes);
  pad(gz, bytes.size());
}

// The archive of the next version: the executable, a library of `mib` MiB that does not
// compress, and the manifest of both.
void write_archive(const fs::path& file, std::uint64_t mib) {
  gzFile gz = gzopen(file.c_str(), "wb1");
  const std::string exe = "#!/bin/sh\nexit 0\n";
  const std::uint64_t size = mib << 20;
  put(gz, header("./", 0755, 0, '5'));
  put_file(gz, "./qen-tavik-desktop", 0755, exe);
  put(gz, header("./libqen-tavik-desktop.so", 0644, size, '0'));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::string chunk(1 << 20, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (std::uint64_t i = 0; i < mib; ++i) {
    for (std::size_t at = 0; at < chunk.size(); at += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(chunk.data() + at, &x, 8);
    }
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
    put(gz, chunk);
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  const std::string manifest = tavik::format_install_manifest(
      {{"libqen-tavik-desktop.so", false, size, hex_sha256(digest)}, {"qen-tavik-desktop", false, exe.size(), tavik::sha256_hex(exe)}});
  put(gz, header("./share/", 0755, 0, '5'));
  put(gz, header("./share/qen-tavik-desktop/", 0755, 0, '5'));
  put_file(gz, std::string("./") + tavik::kInstallManifestPath, 0644, manifest);
  put(gz, std::string(1024, '\0'));
  gzclose(gz);
}

// The running version: the executable and its manifest.
void write_installed(const fs::path& app) {
  const std::string exe = "#!/bin/sh\nexit 1\n";
  fs::create_directories(app / "share/qen-tavik-desktop");
  std::ofstream(app / "qen-tavik-desktop") << exe;
  fs::permissions(app / "qen-tavik-desktop", fs::perms(0755));
  std::ofstream(app / tavik::kInstallManifestPath)
      << tavik::format_install_manifest({{"qen-tavik-desktop", false, exe.size(), tavik::sha256_hex(exe)}});
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int measure(const fs::path& dir) {
  tavik::DesktopUpdaterSettings settings;
  settings.install_dir = dir / "app";
  auto key = tavik::parse_updater_public_key(read_text(dir / "key.pub"));
  const std::string signature = read_text(dir / "update.sig");
  if (!key) return 2;
  const long before = high_water_kib();
  const auto start = std::chrono::steady_clock::now();
  // As the updater does: one open file is checked and then unpacked.
  const int archive = ::open((dir / "update.tar.gz").c_str(), O_RDONLY | O_CLOEXEC);
  if (archive < 0) return 2;
  auto verified = tavik::verify_update_signature(archive, signature, *key);
  auto installed = verified ? tavik::install_update_archive(archive, settings)
                            : std::expected<tavik::InstalledUpdate, std::string>(std::unexpected(verified.error()));
  ::close(archive);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long after = high_water_kib();
  if (!installed) {
    std::fprintf(stderr, "install failed: %s\n", installed.error().c_str());
    return 2;
  }
  const long growth = after - before;
  std::printf("verify and install: %.2f s, peak memory before %ld KiB, after %ld KiB, growth %ld KiB (%.1f MiB; goal <= 32 MiB)\n",
              seconds, before, after, growth, growth / 1024.0);
  return growth <= kGoalKiB ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 2;
  if (argc == 3 && std::string(argv[1]) == "--measure") return measure(argv[2]);
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 150;
  char pattern[] = "/tmp/self-update-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 2;
  const fs::path dir = pattern;
  write_installed(dir / "app");
  write_archive(dir / "update.tar.gz", mib);
  {
    // Signed here, in this process; only the child's figures count.
    const auto keys = tavik::signer::generate_key_pair();
    auto signature = tavik::signer::sign(keys.secret_line, read_text(dir / "update.tar.gz"), "file:update.tar.gz");
    if (!signature) return 2;
    std::ofstream(dir / "update.sig") << tavik::signer::base64(*signature);
    std::ofstream(dir / "key.pub") << tavik::signer::base64(keys.public_file);
  }
  std::printf("archive: %ju MiB of content, %.1f MiB compressed\n", static_cast<std::uintmax_t>(mib),
              fs::file_size(dir / "update.tar.gz") / 1048576.0);
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    ::execl(self.c_str(), self.c_str(), "--measure", dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
