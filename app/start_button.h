// The Start button, drawn by the window itself: a push-button frame, the Start picture at its
// left and the caption beside it; embossed and grey while it is disabled.
#pragma once

#include <QColor>
#include <QImage>
#include <QPalette>
#include <QPushButton>
#include <QRgb>

namespace tamsel {

// The system colours the drawing uses, taken from the palette.
struct ButtonColours {
    QColor highlight;  // the lit edge of a button
    QColor shadow;     // the shaded edge of a button
    QColor grayText;   // text of a disabled control
};
ButtonColours ButtonColoursOf(const QPalette& palette);

// Geometry in the button's own pixels: the picture at (5, (height - 16) / 2), the caption from
// x = 16 + 10 to the right edge; both one pixel right and down while the button is pressed.
inline constexpr int kPictureLeft = 5;
inline constexpr int kCaptionGap =
    10;  // between the picture's left edge + its width and the caption
inline constexpr int kCaptionChars = 23;
// The frame drawn inside the button while it has the keyboard focus.
inline constexpr int kFocusFrameWidth = 2;

class StartButton final : public QPushButton {
  public:
    StartButton(const QString& text, QWidget* parent);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// Draws width x height pixels of bitmap from (sourceX, sourceY) at (x, y); pixels of the key
// colour are left out, so that what is under them shows.
void DrawTransparentBitmap(QPainter& painter, int x, int y, int width, int height,
                           const QImage& bitmap, int sourceX, int sourceY, QRgb key);

// Draws the bitmap's shape embossed, as a disabled control's picture: every pixel that is not
// light (nearer black than white) is painted in the highlight colour one pixel right and down,
// then in the shadow colour in its place. Light pixels, the magenta key among them, are left out.
void DrawBitmapDisabled(QPainter& painter, int x, int y, int width, int height,
                        const QImage& bitmap, int sourceX, int sourceY,
                        const ButtonColours& colours);

}  // namespace tamsel
