// The application's own web interface, compiled in: every file Brotli-compressed by the build's
// embedder tool, looked up by its exact path key ("/index.html") and decoded per request (decoded
// bytes are never cached). Read only; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavik {

struct EmbeddedAsset {
  std::string_view key;  // with a leading "/"
  const std::uint8_t* data;
  std::size_t size;          // stored (compressed) bytes
  std::size_t decoded_size;  // the file's own size
};

class EmbeddedAssetTable {
 public:
  EmbeddedAssetTable(std::span<const EmbeddedAsset> assets, std::vector<std::string> global_script_hashes);

  // The build's table: the interface from ui/ when it was built, else the placeholder page.
  static EmbeddedAssetTable from_static_data();

  // Exact-match lookup, then one Brotli decode; absent for an unknown key or a corrupt entry.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  // Every key with its stored bytes.
  void iterate(const std::function<void(std::string_view key, std::span<const std::uint8_t> stored)>& each) const;
  // The global script hashes followed by the page's own (our pages carry no inline script).
  std::vector<std::string> script_hashes(std::string_view page_key) const;
  std::size_t size() const { return assets_.size(); }

 private:
  const EmbeddedAsset* find(std::string_view key) const;
  std::span<const EmbeddedAsset> assets_;
  std::vector<std::string> global_script_hashes_;
};

// The Content-Type an asset is served with, from its extension.
std::string_view asset_mime_type(std::string_view key);

// Decodes one Brotli stream whose decoded size is known; absent when it is corrupt or a different size.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stored, std::size_t decoded_size);

}  // namespace tavik
