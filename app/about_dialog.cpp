/*
 * Builds the fixed-size about box from dialog units. The dialog font is set first, its base units
 * are measured from it, and each child's place is mapped through them, so the icon, text and OK
 * button keep their proportions with whatever font the platform supplies.
 */
#include "app/about_dialog.h"

#include <QLabel>
#include <QPushButton>

#include "app/dialog_template.h"
#include "app/dialog_units.h"
#include "app/pictures.h"
#include "app/text.h"

namespace tamsel {

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(ToQString(kAboutCaption));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFont(QFont(ToQString(kDialogFontFamily), kDialogFontPoints));
    // The units have to be measured after setFont; taken from the default font, every rectangle
    // below would be scaled differently.
    const DialogBaseUnits units = BaseUnitsOf(font());
    setFixedSize(MapDialogRect(units, 0, 0, kAboutWidthDu, kAboutHeightDu).size());

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("aboutIcon"));
    icon->setGeometry(MapDialogRect(units, 5, 6, 20, 20));
    // The pixmap is requested at the label's mapped size, so the geometry must be set before this
    // line.
    icon->setPixmap(ApplicationIcon().pixmap(icon->size()));
    icon->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    auto* text = new QLabel(ToQString(kAboutText), this);
    text->setObjectName(QStringLiteral("aboutText"));
    text->setGeometry(MapDialogRect(units, 38, 8, 188, 18));
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    auto* ok = new QPushButton(QStringLiteral("&OK"), this);
    ok->setObjectName(QStringLiteral("aboutOk"));
    ok->setGeometry(MapDialogRect(units, 229, 6, 51, 16));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace tamsel
