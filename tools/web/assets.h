// The page's files, compiled into bench-host: it serves every asset itself
// and reads nothing from disk to do so.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tools::web {

struct Asset {
    const char* path;  // where the page asks for it, e.g. "/uPlot.min.js"
    const char* type;  // its Content-Type
    const unsigned char* data;
    std::size_t size;

    std::string text() const { return std::string(reinterpret_cast<const char*>(data), size); }
};

const std::vector<Asset>& webAssets();
// The asset served at `path`, or null.
const Asset* findAsset(const std::string& path);

}  // namespace tools::web
