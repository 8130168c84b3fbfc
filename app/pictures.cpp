/*
 * Builds the Start button's picture and the window icon from data held in this file. A 16-row grid
 * of lower-case hexadecimal palette indices is read pixel by pixel through StartPictureIndex, and
 * StandardColour turns each index into a colour of an opaque image. ApplicationIcon then makes the
 * key colour truly transparent and adds a doubled size.
 */
#include "app/pictures.h"

#include <QPixmap>
#include <array>

namespace tamsel {
namespace {

constexpr std::array<QRgb, 16> kStandardColours{
    0xFF000000u, 0xFF800000u, 0xFF008000u, 0xFF808000u, 0xFF000080u, 0xFF800080u,
    0xFF008080u, 0xFFC0C0C0u, 0xFF808080u, 0xFFFF0000u, 0xFF00FF00u, 0xFFFFFF00u,
    0xFF0000FFu, 0xFFFF00FFu, 0xFF00FFFFu, 0xFFFFFFFFu,
};

// One hexadecimal palette index per pixel: 0 black, 2 green, 8 grey, a lime, d magenta
// (transparent), f white.
// clang-format off
constexpr std::array<const char*, 16> kStartPicture{
    "dddddddddddddddd",
    "ddd00ddddddddddd",
    "ddd0f0dddddd00dd",
    "ddd0fa0ddddd08dd",
    "ddd0faa0dddd08dd",
    "ddd0faaa0ddd08dd",
    "ddd0faaaa0dd08dd",
    "ddd0faaaaa0d08dd",
    "ddd0f222220d08dd",
    "ddd0f22220dd08dd",
    "ddd0f2220ddd08dd",
    "ddd0f220dddd08dd",
    "ddd0f20ddddd08dd",
    "ddd0f0dddddd00dd",
    "ddd00ddddddddddd",
    "dddddddddddddddd",
};
// clang-format on

}  // namespace

QRgb StandardColour(int index) {
    // at() throws std::out_of_range outside 0..15; a negative index becomes a huge size_t and
    // throws too.
    return kStandardColours.at(static_cast<size_t>(index));
}

int StartPictureIndex(int x, int y) {
    // The row is range-checked by at(), but x indexes the raw string, so it must stay within
    // 0..15.
    const char c = kStartPicture.at(static_cast<size_t>(y))[x];
    // Lower-case hex only: '7' gives 7, 'a' gives 10, 'f' gives 15.
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

QImage StartPicture() {
    // The format has no alpha, so the key colour stays an ordinary colour here.
    QImage image(16, 16, QImage::Format_RGB32);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) image.setPixel(x, y, StandardColour(StartPictureIndex(x, y)));
    }
    return image;
}

QIcon ApplicationIcon() {
    // Converted so a pixel can take alpha 0; the RGB32 pixels read back with full alpha, which is
    // why they can equal the key.
    QImage image = StartPicture().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // 0 is fully transparent black.
            if (image.pixel(x, y) == kTransparentKey) image.setPixel(x, y, 0);
        }
    }
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(image));
    // Qt's default fast scaling doubles each pixel into a 2 x 2 block without blending edges.
    icon.addPixmap(QPixmap::fromImage(image.scaled(32, 32)));
    return icon;
}

}  // namespace tamsel
