// The station window's pictures, drawn here as data: the Start button's 16 x 16 picture in the
// 16 standard colours, and the window icon made from it.
#pragma once

#include <QIcon>
#include <QImage>
#include <QRgb>

namespace tamsel {

// Pixels of this colour are not drawn: the button shows through.
inline constexpr QRgb kTransparentKey = 0xFFFF00FFu;  // magenta

// Colour `index` (0..15) of the standard 16-colour palette.
QRgb StandardColour(int index);

// The Start picture: a "play" arrow and a bar, 16 x 16, magenta where it is transparent.
QImage StartPicture();

// The palette index of each pixel of StartPicture(), row by row.
int StartPictureIndex(int x, int y);

// The window icon: the Start picture, transparent where it is magenta.
QIcon ApplicationIcon();

}  // namespace tamsel
