/*
 * Looks an asset up by its exact path, going through the list in order.
 */
#include "tools/web/assets.h"

namespace tools::web {

const Asset* findAsset(const std::string& path)
{
    for (const Asset& asset : webAssets())
        if (path == asset.path)
            return &asset;
    return nullptr;
}

}  // namespace tools::web
