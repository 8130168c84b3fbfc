// The station window's specified controls, made from its dialog template: each at its place in
// dialog units of the window's font, with its first text, in the template's tab order.
#pragma once

#include <map>

class QWidget;

namespace tamsel {

// Creates the template's controls as children of window; the map holds those with a dialog ID,
// by that ID (each also has the object name "control<ID>").
std::map<int, QWidget*> BuildTemplateControls(QWidget& window);

}  // namespace tamsel
