// The names an install and its update write on disk, shared by the front (which links the C
// library only and undoes an update whose new version does not start) and the desktop library
// (which installs updates and checks install folders).
#pragma once

#include <string>
#include <string_view>

namespace tavik {

// The install manifest inside an application folder, and the first line of its text.
inline constexpr const char* kInstallManifestPath = "share/qen-tavik-desktop/install-manifest";
inline constexpr const char* kInstallManifestFirstLine = "qen-tavik-desktop install manifest v1";

// The recovery record of a swap of the application folder done in two renames: written and
// synced before the first rename, dropped after the second, so a start after a crash between them
// can finish the swap. ".<name>.update-record" beside the folder.
inline constexpr std::string_view kSwapRecordSuffix = ".update-record";
inline constexpr std::string_view kSwapRecordFirstLine = "qen-tavik-desktop folder swap v1";

// The record's text: `incoming` is the version that is to end at `folder`, `outgoing` where the
// one at `folder` now goes.
inline std::string swap_record_text(std::string_view folder, std::string_view incoming, std::string_view outgoing) {
  std::string text(kSwapRecordFirstLine);
  for (std::string_view line : {folder, incoming, outgoing}) {
    text += '\n';
    text += line;
  }
  return text + "\n";
}

}  // namespace tavik
