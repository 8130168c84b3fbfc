/*
 * Paints the Start button by hand: the style's bevel, the Start picture at a fixed left offset,
 * and an elided caption after it, all one pixel right and down while pressed. When enabled, the
 * picture is drawn with its key colour left transparent. When disabled, the picture is cut down to
 * its dark pixels and embossed in the palette's highlight and shadow, and the caption is embossed
 * the same way. Focus shows as a thick highlight-coloured frame.
 */
#include "app/start_button.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>

#include "app/pictures.h"

namespace tamsel {
namespace {

// The two-colour conversion of a picture: a pixel nearer white than black counts as light.
bool IsLight(QRgb pixel) {
    // Compares squared distances in RGB space. For example, (100, 100, 100) is 30000 from black
    // and 72075 from white, so it counts as dark; a pixel at an equal distance also counts as
    // dark.
    const int r = qRed(pixel), g = qGreen(pixel), b = qBlue(pixel);
    const int toBlack = r * r + g * g + b * b;
    const int toWhite = (255 - r) * (255 - r) + (255 - g) * (255 - g) + (255 - b) * (255 - b);
    return toWhite < toBlack;
}

// The dark pixels of the bitmap's part in one colour, transparent elsewhere.
QImage DarkPixelsIn(const QImage& bitmap, int sourceX, int sourceY, int width, int height,
                    const QColor& colour) {
    // Source pixels outside the bitmap are skipped, not read, so any part of the rectangle past
    // the bitmap's edge stays transparent.
    QImage shape(width, height, QImage::Format_ARGB32);
    shape.fill(Qt::transparent);
    const QImage source = bitmap.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int sx = sourceX + x, sy = sourceY + y;
            if (!source.valid(sx, sy) || IsLight(source.pixel(sx, sy))) continue;
            shape.setPixel(x, y, colour.rgba());
        }
    }
    return shape;
}

}  // namespace

ButtonColours ButtonColoursOf(const QPalette& palette) {
    return {palette.color(QPalette::Active, QPalette::Light),
            palette.color(QPalette::Active, QPalette::Dark),
            palette.color(QPalette::Disabled, QPalette::ButtonText)};
}

StartButton::StartButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {}

void StartButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect client = rect();
    const bool pressed = isDown();
    const bool disabled = !isEnabled();

    QStyleOptionButton frame;
    frame.initFrom(this);
    frame.rect = client;
    frame.features = QStyleOptionButton::None;
    frame.state &= ~QStyle::State_HasFocus;  // the style's focus rectangle is too faint
    frame.state |= pressed ? QStyle::State_Sunken : QStyle::State_Raised;
    if (disabled) frame.state &= ~QStyle::State_Enabled;
    style()->drawControl(QStyle::CE_PushButtonBevel, &frame, &painter, this);

    // Loaded once, on the first paint of any StartButton, and kept for all later paints.
    static const QImage picture = StartPicture();
    const int shift = pressed ? 1 : 0;
    const int pictureX = client.left() + kPictureLeft + shift;
    // Centred vertically: on a 30-pixel-high button, a 16-pixel-high picture starts at y = 7, or 8
    // while pressed.
    const int pictureY = (client.height() - picture.height()) / 2 + shift;
    const ButtonColours colours = ButtonColoursOf(palette());
    if (disabled) {
        DrawBitmapDisabled(painter, pictureX, pictureY, picture.width(), picture.height(), picture,
                           0, 0, colours);
    } else {
        DrawTransparentBitmap(painter, pictureX, pictureY, picture.width(), picture.height(),
                              picture, 0, 0, kTransparentKey);
    }

    if (hasFocus()) {
        // Seen from the bench: Return here starts the job, as it does in the MAC field.
        painter.setPen(QPen(palette().color(QPalette::Highlight), kFocusFrameWidth));
        painter.drawRect(client.adjusted(3, 3, -4, -4));
    }

    QRect caption = client;
    caption.setLeft(client.left() + picture.width() + kCaptionGap);
    // The test uses the client's whole width. When the picture and the gap fill it, no caption is
    // drawn at all.
    if (client.right() + 1 - picture.width() - kCaptionGap <= 0) return;
    caption.translate(shift, shift);
    const int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextShowMnemonic;
    // At most kCaptionChars characters are kept before eliding, so a long text is cut at whichever
    // limit, characters or width, it meets first.
    const QString shown = painter.fontMetrics().elidedText(
        text().left(kCaptionChars), Qt::ElideRight, caption.width(), Qt::TextShowMnemonic);
    if (disabled) {
        // Disabled text is drawn twice: in the highlight colour one pixel right and down, then in
        // grey text over it, matching the embossed picture.
        painter.setPen(colours.highlight);
        painter.drawText(caption.translated(1, 1), flags, shown);
        painter.setPen(colours.grayText);
        painter.drawText(caption, flags, shown);
    } else {
        painter.setPen(Qt::black);
        painter.drawText(caption, flags, shown);
    }
}

void DrawTransparentBitmap(QPainter& painter, int x, int y, int width, int height,
                           const QImage& bitmap, int sourceX, int sourceY, QRgb key) {
    QImage image =
        bitmap.copy(sourceX, sourceY, width, height).convertToFormat(QImage::Format_ARGB32);
    for (int row = 0; row < image.height(); ++row) {
        for (int column = 0; column < image.width(); ++column) {
            // Alpha is forced opaque on both sides so only RGB decides the match; each matching
            // pixel becomes fully transparent.
            if ((image.pixel(column, row) | 0xFF000000u) == (key | 0xFF000000u)) {
                image.setPixel(column, row, 0);
            }
        }
    }
    painter.drawImage(x, y, image);
}

void DrawBitmapDisabled(QPainter& painter, int x, int y, int width, int height,
                        const QImage& bitmap, int sourceX, int sourceY,
                        const ButtonColours& colours) {
    // The highlight copy goes first and is offset, so the shadow copy drawn over it leaves only a
    // lit edge to the lower right.
    painter.drawImage(x + 1, y + 1,
                      DarkPixelsIn(bitmap, sourceX, sourceY, width, height, colours.highlight));
    painter.drawImage(x, y, DarkPixelsIn(bitmap, sourceX, sourceY, width, height, colours.shadow));
}

}  // namespace tamsel
