/*
 * Turns each row of the main dialog template into a Qt widget parented to the window. Each widget
 * is placed by converting the row's dialog units through the window font's base units. Rows are
 * taken in template order, and that order sets both the tab chain and the ID map. For the map, a
 * later row with the same ID replaces an earlier one.
 */
#include "app/template_controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextOption>
#include <algorithm>

#include "app/dialog_template.h"
#include "app/dialog_units.h"
#include "app/start_button.h"
#include "app/text.h"

namespace tamsel {

std::map<int, QWidget*> BuildTemplateControls(QWidget& window) {
    const DialogBaseUnits units = BaseUnitsOf(window.font());
    std::map<int, QWidget*> controls;
    QWidget* previous = nullptr;
    for (const ControlTemplate& row : MainDialogTemplate()) {
        const QString text = ToQString(row.text);
        const QRect place = MapDialogRect(units, row.x, row.y, row.width, row.height);
        QWidget* widget = nullptr;
        switch (row.kind) {
            case ControlKind::Label:
            case ControlKind::FramedLabel:
            case ControlKind::SunkenLabel: {
                auto* label = new QLabel(text, &window);
                // FramedLabel is right-aligned. Both it and SunkenLabel get a sunken panel, while
                // a plain Label has no frame.
                if (row.kind == ControlKind::FramedLabel) {
                    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
                }
                if (row.kind != ControlKind::Label)
                    label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
                widget = label;
                break;
            }
            case ControlKind::LineEdit:
                widget = new QLineEdit(text, &window);
                break;
            case ControlKind::LogEdit: {
                auto* edit = new QPlainTextEdit(&window);
                edit->setReadOnly(true);
                edit->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                              Qt::TextSelectableByKeyboard);
                // Long lines (a reason after "Failed!", tool output) wrap, also inside a word,
                // so that every character is in view.
                edit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
                edit->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
                edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
                edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
                edit->setUndoRedoEnabled(false);
                widget = edit;
                break;
            }
            case ControlKind::StartButton:
                widget = new StartButton(text, &window);
                break;
            case ControlKind::PushButton:
                widget = new QPushButton(text, &window);
                break;
            case ControlKind::CheckBox:
                widget = new QCheckBox(text, &window);
                break;
            case ControlKind::DropDownList:
                widget = new QComboBox(&window);
                break;
            case ControlKind::GroupBox:
                widget = new QGroupBox(text, &window);
                break;
            case ControlKind::ProgressBar: {
                auto* bar = new QProgressBar(&window);
                bar->setTextVisible(false);
                bar->setRange(0, 100);
                bar->setValue(0);
                widget = bar;
                break;
            }
        }
        if (row.kind == ControlKind::DropDownList) {
            // The template's height is that of the open list; the closed box is as high as
            // its font makes it.
            auto* combo = static_cast<QComboBox*>(widget);
            const int closedHeight = combo->sizeHint().height();
            combo->setGeometry(place.x(), place.y(), place.width(), closedHeight);
            const int itemHeight = std::max(1, QFontMetrics(window.font()).height());
            // For example, a 100-pixel template height with a 24-pixel closed box and 16-pixel
            // lines gives (100 - 24) / 16 = 4 visible items. Both floors of one keep the division
            // and the count valid when the font height is zero or the template is shorter than the
            // closed box.
            combo->setMaxVisibleItems(std::max(1, (place.height() - closedHeight) / itemHeight));
        } else {
            widget->setGeometry(place);
        }
        // Every widget carries its template ID as a property, kIdNone included. Only a real ID
        // also gets an object name and a map entry.
        widget->setProperty("controlId", row.id);
        if (row.id != kIdNone) {
            widget->setObjectName(QStringLiteral("control%1").arg(row.id));
            controls[row.id] = widget;
        }
        widget->setVisible(row.shown);
        // Only focusable widgets join the tab chain, in template order and whether or not they are
        // shown, so a hidden control keeps its place in the chain for when it appears.
        if (widget->focusPolicy() != Qt::NoFocus) {
            if (previous) QWidget::setTabOrder(previous, widget);
            previous = widget;
        }
    }

    return controls;
}

}  // namespace tamsel
