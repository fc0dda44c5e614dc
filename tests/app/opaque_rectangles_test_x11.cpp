// SPDX-License-Identifier: MIT
// The rectangles of a window's shape under a colour key: they cover exactly the pixels that are
// not the key, in the banded order the X server requires (a wrong order is an X error and no shape).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "app/main_window_x11.h"

namespace zv::gui {
namespace {

constexpr uint32_t kWhite = 0xFFFFFF;

struct Image {
    int32_t width, height, stride;
    std::vector<uint8_t> bytes;
    Image(int32_t w, int32_t h, int32_t padding = 0)
        : width(w), height(h), stride(4 * w + padding), bytes(static_cast<std::size_t>(stride) * h, 0)
    {}
    void Set(int32_t x, int32_t y, uint32_t argb)
    {
        std::memcpy(&bytes[static_cast<std::size_t>(y) * stride + 4 * x], &argb, 4);
    }
    std::vector<ShapeRect> Rects(uint32_t key = kWhite) const
    {
        return OpaqueRectangles(bytes.data(), width, height, stride, key);
    }
};

// Rasterises the rectangles: each pixel covered how many times.
std::vector<int> Coverage(const std::vector<ShapeRect>& rects, int32_t width, int32_t height)
{
    std::vector<int> cover(static_cast<std::size_t>(width) * height, 0);
    for (const ShapeRect& r : rects) {
        for (int32_t y = r.y; y < r.y + r.height; ++y) {
            for (int32_t x = r.x; x < r.x + r.width; ++x) {
                if (x >= 0 && x < width && y >= 0 && y < height) ++cover[static_cast<std::size_t>(y) * width + x];
            }
        }
    }
    return cover;
}

void ExpectYXBanded(const std::vector<ShapeRect>& rects)
{
    for (std::size_t i = 1; i < rects.size(); ++i) {
        const ShapeRect& a = rects[i - 1];
        const ShapeRect& b = rects[i];
        if (a.y == b.y) {
            EXPECT_EQ(a.height, b.height) << "rectangle " << i << " in the band of another height";
            EXPECT_LE(a.x + a.width, b.x) << "rectangle " << i << " not after the one before it in its band";
        } else {
            EXPECT_GE(b.y, a.y + a.height) << "band of rectangle " << i << " overlaps the one before";
        }
    }
}

TEST(OpaqueRectangles, CoverExactlyTheNonKeyPixelsInBandedOrder)
{
    std::mt19937 random(7);
    for (int round = 0; round < 50; ++round) {
        const int32_t w = 1 + static_cast<int32_t>(random() % 40), h = 1 + static_cast<int32_t>(random() % 30);
        Image image(w, h, static_cast<int32_t>(random() % 3) * 4);
        // Rows repeat often, as in a window, so that bands of several rows occur.
        std::vector<uint32_t> row(static_cast<std::size_t>(w));
        for (int32_t y = 0; y < h; ++y) {
            if (y == 0 || random() % 3 == 0) {
                for (auto& p : row) p = random() % 2 ? 0xFFFFFFFFu : 0xFF000000u | (random() % 2 ? 0xFEFFFF : 0x123456);
            }
            for (int32_t x = 0; x < w; ++x) image.Set(x, y, row[static_cast<std::size_t>(x)]);
        }
        const std::vector<ShapeRect> rects = image.Rects();
        ExpectYXBanded(rects);
        const std::vector<int> cover = Coverage(rects, w, h);
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                uint32_t pixel;
                std::memcpy(&pixel, &image.bytes[static_cast<std::size_t>(y) * image.stride + 4 * x], 4);
                ASSERT_EQ(cover[static_cast<std::size_t>(y) * w + x], pixel == 0xFFFFFFFFu ? 0 : 1)
                    << "pixel " << x << "," << y << " of round " << round;
            }
        }
    }
}

TEST(OpaqueRectangles, EqualRowsShareTheirRectangles)
{
    Image image(10, 100);
    for (int32_t y = 0; y < 100; ++y) {
        for (int32_t x = 0; x < 10; ++x) image.Set(x, y, (x >= 2 && x < 5) || y >= 50 ? 0xFF808080u : 0xFFFFFFFFu);
    }
    EXPECT_EQ(image.Rects(), (std::vector<ShapeRect>{{2, 0, 3, 50}, {0, 50, 10, 50}}));
}

TEST(OpaqueRectangles, OnlyTheOpaqueKeyColourIsCutOut)
{
    Image image(4, 1);
    image.Set(0, 0, 0xFFFFFFFFu);  // the key: cut out
    image.Set(1, 0, 0xFFFEFFFFu);  // one unit off in red
    image.Set(2, 0, 0x00FFFFFFu);  // the key's colour bits, not opaque
    image.Set(3, 0, 0xFFFFFFFEu);  // one unit off in blue
    EXPECT_EQ(image.Rects(), (std::vector<ShapeRect>{{1, 0, 3, 1}}));
    // The key is a parameter: with black as the key, all four stay.
    EXPECT_EQ(image.Rects(0x000000), (std::vector<ShapeRect>{{0, 0, 4, 1}}));
}

TEST(OpaqueRectangles, AllKeyGivesNoRectanglesAndBadImagesNone)
{
    Image white(5, 5);
    for (int32_t y = 0; y < 5; ++y) {
        for (int32_t x = 0; x < 5; ++x) white.Set(x, y, 0xFFFFFFFFu);
    }
    EXPECT_TRUE(white.Rects().empty());
    EXPECT_TRUE(OpaqueRectangles(nullptr, 5, 5, 20, kWhite).empty());
    EXPECT_TRUE(OpaqueRectangles(white.bytes.data(), 5, 5, 8, kWhite).empty());  // stride too small
    EXPECT_TRUE(OpaqueRectangles(white.bytes.data(), 0, 5, 20, kWhite).empty());
}

}  // namespace
}  // namespace zv::gui
