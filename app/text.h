// Texts cross between the station's UTF-8 strings and Qt's strings here.
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace tamsel {

inline QString ToQString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string ToUtf8(const QString& text) {
    return text.toUtf8().toStdString();
}

}  // namespace tamsel
