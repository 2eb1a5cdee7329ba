#pragma once

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "models/app_models.h"

namespace tolvane {

// The colours that carry a meaning: presence, accepting (green) and refusing or ending (red) a call,
// and the microphone button's mute state.
class StatusColors : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor green READ green CONSTANT)
    Q_PROPERTY(QColor red READ red CONSTANT)
    Q_PROPERTY(QColor blueGrey READ blueGrey CONSTANT)
    Q_PROPERTY(QColor orange READ orange CONSTANT)
    Q_PROPERTY(QColor callControl READ callControl CONSTANT)

public:
    using QObject::QObject;

    [[nodiscard]] static QColor green() { return QColor(QRgb(0xFF4CAF50)); }
    [[nodiscard]] static QColor red() { return QColor(QRgb(0xFFF44336)); }
    [[nodiscard]] static QColor blueGrey() { return QColor(QRgb(0xFF607D8B)); }
    [[nodiscard]] static QColor orange() { return QColor(QRgb(0xFFFF9800)); }
    // The unmuted microphone button: a dark grey just above the page.
    [[nodiscard]] static QColor callControl() { return QColor(QRgb(0xFF252B35)); }

    // presence is a Presence as QML reads it.
    Q_INVOKABLE [[nodiscard]] static QColor presenceColor(int presence) {
        switch (static_cast<Presence>(presence)) {
        case Presence::online:
            return green();
        case Presence::busy:
            return orange();
        case Presence::offline:
            break;
        }
        return blueGrey();
    }
};

} // namespace tolvane
