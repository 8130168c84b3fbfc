// Where station windows open: each holds a place of its own, and the places do not cover each
// other where the screen has room, and hardly where it has not.
#include "app/window_place.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/app/qt_support.h"

namespace tamsel::test {
namespace {

// A 576 x 346 window with the window manager's title bar and border.
const QSize kFrame(592, 386);

QRect PlaceRect(int number, const QRect& area) {
    return {PlaceInArea(number, kFrame, area), kFrame};
}

TEST(WindowPlace, WindowsOpenTogetherHoldPlacesOfTheirOwnUntilTheyClose) {
    TestApplication();
    auto first = std::make_unique<WindowPlace>();
    auto second = std::make_unique<WindowPlace>();
    EXPECT_NE(first->Number(), second->Number());
    const int freed = first->Number();
    first.reset();
    WindowPlace third;
    EXPECT_EQ(third.Number(), freed);
}

TEST(WindowPlace, OnALargeScreenPlacesNeverCover) {
    const QRect area(0, 0, 1920, 1050);  // under a panel
    std::vector<QRect> places;
    for (int n = 0; n < 6; ++n) places.push_back(PlaceRect(n, area));
    EXPECT_EQ(places[0].topLeft(), QPoint(0, 0));
    EXPECT_EQ(places[1].topLeft(), QPoint(664, 0));
    EXPECT_EQ(places[5].bottomRight(), area.bottomRight());
    for (size_t i = 0; i < places.size(); ++i) {
        EXPECT_TRUE(area.contains(places[i])) << i;
        for (size_t j = i + 1; j < places.size(); ++j)
            EXPECT_FALSE(places[i].intersects(places[j])) << i << " " << j;
    }
}

TEST(WindowPlace, OnA1024x768ScreenTheSecondWindowTakesTheFarCorner) {
    const QRect area(0, 0, 1024, 768);
    EXPECT_EQ(PlaceRect(0, area).topLeft(), QPoint(0, 0));
    EXPECT_EQ(PlaceRect(1, area).bottomRight(), area.bottomRight());
    EXPECT_EQ(PlaceRect(2, area).topRight(), area.topRight());
    EXPECT_EQ(PlaceRect(3, area).bottomLeft(), area.bottomLeft());
    // 160 x 4 pixels of frame in common: the controls of both stay in view.
    const QRect common = PlaceRect(0, area).intersected(PlaceRect(1, area));
    EXPECT_EQ(common.size(), QSize(160, 4));
    EXPECT_EQ(PlaceRect(4, area), PlaceRect(0, area));  // beyond the grid, places start over
}

}  // namespace
}  // namespace tamsel::test
