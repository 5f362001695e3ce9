/*
 * Looks up the web files compiled into the program and hands them out decoded. A key is matched by
 * a linear scan, the entry found goes to the Brotli decoder with its recorded size, and the caller
 * gets a buffer of its own. The table holds only a view of the generated array, so that array must
 * outlive it.
 */
#include "app_context/embedded_assets.h"

#include <brotli/decode.h>

namespace tavik {

namespace generated {
// Written by the embedder tool at build time.
extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;
}  // namespace generated

EmbeddedAssetTable::EmbeddedAssetTable(std::span<const EmbeddedAsset> assets,
                                       std::vector<std::string> global_script_hashes)
    : assets_(assets), global_script_hashes_(std::move(global_script_hashes)) {}

EmbeddedAssetTable EmbeddedAssetTable::from_static_data() {
  return EmbeddedAssetTable({generated::kEmbeddedAssets, generated::kEmbeddedAssetCount}, {});
}

const EmbeddedAsset* EmbeddedAssetTable::find(std::string_view key) const {
  for (const auto& asset : assets_) {
    if (asset.key == key) return &asset;
  }
  return nullptr;
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssetTable::get(std::string_view key) const {
  const EmbeddedAsset* asset = find(key);
  if (asset == nullptr) return std::nullopt;
  return brotli_decode({asset->data, asset->size}, asset->decoded_size);
}

void EmbeddedAssetTable::iterate(
    const std::function<void(std::string_view, std::span<const std::uint8_t>)>& each) const {
  for (const auto& asset : assets_) each(asset.key, {asset.data, asset.size});
}

std::vector<std::string> EmbeddedAssetTable::script_hashes(std::string_view) const {
  return global_script_hashes_;
}

std::string_view asset_mime_type(std::string_view key) {
  struct Entry {
    std::string_view ext, mime;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},       {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},         {".png", "image/png"},      {".svg", "image/svg+xml"},
      {".json", "application/json"}, {".ico", "image/x-icon"},  {".woff2", "font/woff2"},
      {".jpg", "image/jpeg"},       {".webp", "image/webp"},    {".txt", "text/plain"},
  };
  for (const auto& t : kTypes) {
    // The length test must come first: for a key shorter than the extension the subtraction would
    // wrap and substr would throw. In "/app.mjs" the last three characters are "mjs", not ".js",
    // so ".mjs" needs its own entry. Case matters: "/A.PNG" falls through to the default.
    if (key.size() >= t.ext.size() && key.substr(key.size() - t.ext.size()) == t.ext) return t.mime;
  }
  return "application/octet-stream";
}

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stored,
                                                       std::size_t decoded_size) {
  std::vector<std::uint8_t> out(decoded_size);
  // Goes in as the room available in the buffer and comes back as the number of bytes written,
  // which the size check below relies on.
  size_t out_size = decoded_size;
  // A stream longer than recorded fails for want of room; a shorter one shows in out_size.
  if (BrotliDecoderDecompress(stored.size(), stored.data(), &out_size, out.data()) != BROTLI_DECODER_RESULT_SUCCESS) {
    return std::nullopt;
  }
  if (out_size != decoded_size) return std::nullopt;
  return out;
}

}  // namespace tavik
