#pragma once
// An image the pages made through the image plugin, kept as a page resource: RGBA pixels, rows without
// padding.

#include <cstdint>
#include <vector>

namespace desktop {

struct RgbaImage {
    std::vector<std::uint8_t> rgba;
    int width = 0;
    int height = 0;
};

} // namespace desktop
