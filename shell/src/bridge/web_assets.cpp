// The page's files, as generated into the build from web/.
#include "bridge/assets.h"

#include "web_assets.inc"

namespace quillmere::shell::assets {

std::span<const Asset> web_assets() { return kAssets; }

}  // namespace quillmere::shell::assets
