// The live view's page (vboard/serve/page/), built into the program by
// cmake/embed_files.cmake, so the program serves it with nothing else at hand.
#pragma once

#include <cstddef>
#include <string_view>

namespace vboard::serve {

struct PageAsset {
  std::string_view name;  // file name in page/, e.g. "app.js"
  std::string_view bytes;
};

extern const PageAsset kPageAssets[];
extern const std::size_t kPageAssetCount;

}  // namespace vboard::serve
