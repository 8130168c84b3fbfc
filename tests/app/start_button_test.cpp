// The owner-drawn Start button, read pixel by pixel: the picture at left + 5 with magenta
// transparent, the caption beside it, the pressed shift and the embossed disabled look.
#include "app/start_button.h"

#include <gtest/gtest.h>

#include "app/pictures.h"
#include "tests/app/qt_support.h"

namespace tamsel::test {
namespace {

// The picture is 16 pixels high, so on a 24-pixel button it starts (24 - 16) / 2 = 4 rows down and
// is centred vertically.
constexpr int kHeight = 24;
constexpr int kPictureTop = (kHeight - 16) / 2;
constexpr int kCaptionLeft = 16 + kCaptionGap;

// Each test compares the two images pixel by pixel: wherever they differ is what StartButton draws
// itself.
struct Rendering {
    QImage button;  // the Start button
    QImage frame;   // an empty push button in the same state: what shows through
};

// Both buttons get the same size, pressed state and enabled state, so that the frame image matches
// the button's bevel and background exactly.
Rendering Render(int width, bool pressed, bool enabled, const QString& caption = "&Start") {
    TestApplication();
    StartButton button(caption, nullptr);
    QPushButton empty(QString(), nullptr);
    Rendering r;
    for (QPushButton* b : {static_cast<QPushButton*>(&button), &empty}) {
        b->resize(width, kHeight);
        b->setDown(pressed);
        b->setEnabled(enabled);
    }
    // Both grabs are converted to RGB32, so pixel() returns values that compare directly with each
    // other and with plain QRgb colours.
    r.button = button.grab().toImage().convertToFormat(QImage::Format_RGB32);
    r.frame = empty.grab().toImage().convertToFormat(QImage::Format_RGB32);
    return r;
}

// The threshold is set well below mid-grey, so that black caption text counts as dark but the
// bevel's shades and the grey of a disabled caption do not.
bool IsDark(QRgb pixel) {
    return qGray(pixel) < 96;
}

// Leftmost column at or right of `from` where the button differs from its frame; -1 if none.
int FirstDrawnColumn(const Rendering& r, int from) {
    // The scan runs column by column, so the first difference found is the leftmost one, whatever
    // its row.
    for (int x = from; x < r.button.width(); ++x) {
        for (int y = 0; y < r.button.height(); ++y) {
            if (r.button.pixel(x, y) != r.frame.pixel(x, y)) return x;
        }
    }
    return -1;
}

TEST(StartButton, PictureIsDrawnAtLeftFiveWithMagentaTransparent) {
    const Rendering r = Render(80, false, true);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
            const QPoint at(kPictureLeft + x, kPictureTop + y);
            const int index = StartPictureIndex(x, y);
            // Index 13 is the transparent magenta, so at those pixels the frame must show through
            // unchanged.
            const QRgb expected = index == 13 ? r.frame.pixel(at) : StandardColour(index);
            ASSERT_EQ(r.button.pixel(at), expected);
        }
    }
    r.button.save(ScreenshotPath("start-button.png"));
}

TEST(StartButton, CaptionStandsBesideThePictureInBlack) {
    const Rendering r = Render(80, false, true);
    // The scan starts past the picture's right edge, so only caption pixels can count.
    const int first = FirstDrawnColumn(r, 16 + kPictureLeft);
    EXPECT_GE(first, kCaptionLeft);
    EXPECT_LE(first, kCaptionLeft + 2);  // the first letter's side bearing
    int dark = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = kCaptionLeft; x < 80; ++x) dark += IsDark(r.button.pixel(x, y));
    }
    // More than 20 dark pixels shows the caption is drawn in black and is not just an outline.
    EXPECT_GT(dark, 20);
    // The ampersand marks the mnemonic: it is not drawn, the S is underlined instead.
    const Rendering plain = Render(80, false, true, "Start");
    EXPECT_NE(r.button, plain.button);
    // The two captions must differ, yet rows 0 to 13 (kHeight / 2 + 2) must match, so the
    // difference lies lower down, where the underline of the S sits.
    for (int y = 0; y < kHeight / 2 + 2; ++y) {
        for (int x = 0; x < 80; ++x) ASSERT_EQ(r.button.pixel(x, y), plain.button.pixel(x, y));
    }
}

TEST(StartButton, PressingShiftsPictureAndCaptionByOnePixel) {
    const Rendering up = Render(80, false, true);
    const Rendering down = Render(80, true, true);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const int index = StartPictureIndex(x, y);
            if (index == 13) continue;
            // Every opaque picture pixel sits one pixel right and one pixel down from where it
            // sits on the released button.
            ASSERT_EQ(down.button.pixel(kPictureLeft + 1 + x, kPictureTop + 1 + y),
                      StandardColour(index));
        }
    }
    EXPECT_EQ(FirstDrawnColumn(down, 16 + kPictureLeft + 1),
              FirstDrawnColumn(up, 16 + kPictureLeft) + 1);
    down.button.save(ScreenshotPath("start-button-pressed.png"));
}

TEST(StartButton, DisabledPictureIsEmbossedAndCaptionGrey) {
    const Rendering r = Render(80, false, false);
    const ButtonColours colours = ButtonColoursOf(QPushButton().palette());
    const auto darkInPicture = [](int x, int y) {
        if (x < 0 || y < 0 || x >= 16 || y >= 16) return false;
        const int index = StartPictureIndex(x, y);
        // Silver, grey, yellow, magenta, aqua and white are nearer white than black.
        return index != 7 && index != 8 && index != 11 && index != 13 && index != 14 && index != 15;
    };
    // The loop covers 17 by 17 pixels because the highlight copy reaches one pixel past the
    // picture's right and bottom edges.
    for (int y = 0; y < 17; ++y) {
        for (int x = 0; x < 17; ++x) {
            SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
            const QPoint at(kPictureLeft + x, kPictureTop + y);
            QRgb expected = r.frame.pixel(at);
            // The highlight is set first and the shadow second, so where a dark pixel's highlight
            // falls on another dark pixel, the shadow wins.
            if (darkInPicture(x - 1, y - 1)) expected = colours.highlight.rgb();
            if (darkInPicture(x, y)) expected = colours.shadow.rgb();
            ASSERT_EQ(r.button.pixel(at), expected);
        }
    }
    bool grey = false, lit = false;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = kCaptionLeft; x < 80; ++x) {
            const QRgb pixel = r.button.pixel(x, y);
            // No caption pixel may be darker than the palette's disabled-text grey.
            ASSERT_FALSE(IsDark(pixel) && pixel != colours.grayText.rgb() &&
                         qGray(pixel) < qGray(colours.grayText.rgb()));
            grey |= pixel == colours.grayText.rgb();
            // A caption pixel in the highlight colour only counts where the frame is not already
            // that colour.
            lit |= pixel == colours.highlight.rgb() && r.frame.pixel(x, y) != pixel;
        }
    }
    EXPECT_TRUE(grey);
    EXPECT_TRUE(lit);
    r.button.save(ScreenshotPath("start-button-disabled.png"));
}

TEST(StartButton, CaptionOnlyWhenThereIsRoomBesideThePicture) {
    struct Case {
        int width;
        bool caption;
    };
    // At 25 and 26 pixels wide nothing is drawn right of the picture (FirstDrawnColumn gives -1);
    // at 40 the caption appears.
    for (const Case& c : {Case{25, false}, Case{26, false}, Case{40, true}}) {
        SCOPED_TRACE(c.width);
        const Rendering r = Render(c.width, false, true);
        EXPECT_EQ(FirstDrawnColumn(r, 16 + kPictureLeft) != -1, c.caption);
    }
}

}  // namespace
}  // namespace tamsel::test
