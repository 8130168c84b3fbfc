// Dialog units: the template's measure, turned into pixels through the dialog font.
//
// A horizontal dialog unit is a quarter of the font's average character width, a vertical one an
// eighth of its height. The average width is the width of the 52 letters A-Z a-z divided by 26,
// halved with rounding up, as the Windows dialog manager takes it, so that a layout made for a
// font keeps its proportions with any other font.
#pragma once

#include <QFont>
#include <QRect>

namespace tamsel {

struct DialogBaseUnits {
    int x = 0;  // average character width in pixels
    int y = 0;  // character height in pixels
};

DialogBaseUnits BaseUnitsOf(const QFont& font);

// The rectangle x, y, width, height in dialog units, in pixels: each edge is converted on its
// own and rounded to the nearest pixel, so that adjoining controls stay adjoining.
QRect MapDialogRect(const DialogBaseUnits& units, int x, int y, int width, int height);

}  // namespace tamsel
