// The station window against its template: every control where the template puts it, through
// the dialog font's base units, shown or hidden as the template says, in the template's tab
// order; and a picture of both side by side.
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <cmath>

#include "app/verdict_band.h"
#include "tests/app/window_fixture.h"

namespace tamsel::test {
namespace {

struct Expected {
    int id;  // kIdNone: a label, found by its text
    const char* label;
    int x, y, width, height;
    bool shown;
    bool dropDown;  // the height is that of the open list
};

// The template, in its order.
const Expected kTemplate[] = {
    {kIdNone, "COM Port", 7, 8, 45, 15, true, false},
    {kIdNone, "MAC Address", 131, 8, 50, 15, true, false},
    {1016, "", 188, 8, 73, 15, true, false},
    {1017, "", 227, 77, 33, 15, false, false},
    {1005, "", 273, 8, 50, 15, true, false},
    {1011, "", 5, 70, 45, 15, false, false},
    {1013, "", 148, 78, 84, 100, false, true},
    {1015, "", 5, 82, 319, 58, false, false},
    {1004, "", 11, 79, 300, 10, false, false},
    {kIdNone, "Time Elapsed", 271, 72, 50, 9, false, false},
    {1010, "", 274, 73, 37, 11, false, false},
    {1018, "", 55, 78, 84, 100, false, true},
    {1021, "", 239, 78, 84, 100, false, true},
    {1014, "", 239, 82, 84, 100, false, true},
    {1001, "", 55, 8, 60, 30, true, true},
    {1043, "", 273, 29, 50, 14, true, false},
    {1000, "", 55, 29, 206, 14, true, false},
    {1046, "", 56, 47, 205, 14, true, false},
    {1048, "", 7, 26, 45, 15, true, false},
    {1047, "", 7, 45, 45, 15, true, false},
    {1003, "", 6, 67, 318, 81, true, false},
    {1049, "", 273, 49, 54, 10, true, false},
};

using LayoutTest = WindowFixture;

TEST_F(LayoutTest, EveryControlWhereTheTemplatePutsIt) {
    CMainDlg& window = OpenWindow("-p");
    const QFontMetrics metrics(window.font());
    const double unitX =
        (metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 26 +
         1) /
        2;
    const double unitY = metrics.height();
    const auto px = [&](int du, bool horizontal) {
        return static_cast<int>(std::lround(du * (horizontal ? unitX / 4 : unitY / 8)));
    };
    EXPECT_EQ(window.width(), px(329, true));
    // The verdict band spans the window below the template's controls.
    const QRect band = window.Band()->geometry();
    EXPECT_EQ(band.top(), px(149, false));
    EXPECT_EQ(band.left(), 0);
    EXPECT_EQ(band.width(), window.width());
    EXPECT_EQ(window.height(), band.bottom() + 1);
    EXPECT_GE(band.height(), 80);
    EXPECT_EQ(window.size(), window.minimumSize());  // no smaller than its controls
    EXPECT_EQ(window.windowTitle(), "Tamsel");       // no COM port to name

    QImage side(window.width() * 2 + 8, window.height(), QImage::Format_RGB32);
    side.fill(Qt::white);
    QPainter painter(&side);
    painter.drawImage(0, 0, window.grab().toImage());
    painter.translate(window.width() + 8, 0);
    painter.setFont(window.font());

    for (const Expected& e : kTemplate) {
        const QWidget* widget = nullptr;
        if (e.id == kIdNone) {
            for (const QLabel* label : window.findChildren<QLabel*>()) {
                if (label->text() == e.label) widget = label;
            }
        } else {
            widget = Control(e.id);
        }
        SCOPED_TRACE(e.id == kIdNone ? std::string(e.label) : std::to_string(e.id));
        ASSERT_NE(widget, nullptr);
        const QRect at = widget->geometry();
        const QRect want(QPoint(px(e.x, true), px(e.y, false)),
                         QPoint(px(e.x + e.width, true) - 1, px(e.y + e.height, false) - 1));
        EXPECT_NEAR(at.left(), want.left(), 1);
        EXPECT_NEAR(at.top(), want.top(), 1);
        EXPECT_NEAR(at.right(), want.right(), 1);
        if (!e.dropDown) {
            EXPECT_NEAR(at.bottom(), want.bottom(), 1);
        }
        EXPECT_EQ(widget->isVisible(), e.shown);

        painter.setPen(e.shown ? Qt::blue : Qt::lightGray);
        painter.drawRect(e.dropDown ? QRect(want.topLeft(), at.size()) : want);
        painter.drawText(want.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignTop,
                         e.id == kIdNone ? QString(e.label) : QString::number(e.id));
    }
    painter.end();
    side.save(ScreenshotPath("layout-beside-template.png"));
}

// Enlarged (maximised on a station's 1920x1080 screen, read from 2 m) the controls keep their
// places and the band takes the room below them, its word at least 5 % of the window's height and
// its detail text at least 24 px; its letters shrink back with the window.
TEST_F(LayoutTest, TheBandGrowsWithTheWindow) {
    CMainDlg& window = OpenWindow("-p");
    EXPECT_TRUE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
    const QSize least = window.size();
    const QRect start = Control(kIdStart)->geometry();
    const int wordAtLeast = window.Band()->WordPixels();
    for (const QSize size : {QSize(1920, 1050), QSize(1280, 770)}) {
        SCOPED_TRACE(size.width());
        window.resize(size);
        ASSERT_TRUE(WaitUntil([&] { return window.Band()->width() == size.width(); }));
        EXPECT_EQ(Control(kIdStart)->geometry(), start);
        const QRect band = window.Band()->geometry();
        EXPECT_EQ(band.bottom() + 1, size.height());
        EXPECT_GE(window.Band()->WordPixels(), size.height() / 20);
        EXPECT_GE(window.Band()->DetailPixels(), 24);
        // The longest word fits in the band.
        window.Band()->ShowCheckLabel(QStringLiteral("02D4E6A1B2C3"),
                                      QStringLiteral("02D4E600F001"));
        QFont word = window.font();
        word.setPixelSize(window.Band()->WordPixels());
        word.setBold(true);
        EXPECT_LT(QFontMetrics(word).horizontalAdvance(QStringLiteral("CHECK LABEL")),
                  size.width() / 2);
        window.grab().save(ScreenshotPath(QStringLiteral("window-%1.png").arg(size.width())));
    }
    window.resize(least);
    ASSERT_TRUE(WaitUntil([&] { return window.Band()->width() == least.width(); }));
    EXPECT_EQ(window.Band()->WordPixels(), wordAtLeast);
}

TEST_F(LayoutTest, TabOrderIsTheTemplateOrder) {
    CMainDlg& window = OpenWindow("-p");
    std::vector<int> order;
    QWidget* widget = Control(kIdMacAddress);
    do {
        const int id = widget->property("controlId").toInt();
        if (widget->focusPolicy() & Qt::TabFocus && id != 0) order.push_back(id);
        widget = widget->nextInFocusChain();
    } while (widget != Control(kIdMacAddress));
    EXPECT_EQ(order, (std::vector<int>{1016, 1017, 1005, 1011, 1013, 1018, 1021, 1014, 1001, 1043,
                                       1000, 1046, 1003, 1049}));
    EXPECT_FALSE(window.windowIcon().isNull());
}

}  // namespace
}  // namespace tamsel::test
