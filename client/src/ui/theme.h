#pragma once

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "models/app_models.h"

namespace tolvane {

// The colours that carry a meaning on the screens (presence, accept/refuse, mute state, outcome).
class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor accent MEMBER accent CONSTANT)
    Q_PROPERTY(QColor green MEMBER green CONSTANT)
    Q_PROPERTY(QColor red MEMBER red CONSTANT)
    Q_PROPERTY(QColor blueGrey MEMBER blueGrey CONSTANT)
    Q_PROPERTY(QColor orange MEMBER orange CONSTANT)
    Q_PROPERTY(QColor error MEMBER error CONSTANT)
    Q_PROPERTY(QColor callControl MEMBER callControl CONSTANT)
    Q_PROPERTY(QColor background MEMBER background CONSTANT)
    Q_PROPERTY(QColor surface MEMBER surface CONSTANT)
    Q_PROPERTY(QColor avatar MEMBER avatar CONSTANT)

public:
    using QObject::QObject;

    // presence is a Presence as QML reads it.
    Q_INVOKABLE [[nodiscard]] QColor presenceColor(int presence) const {
        switch (static_cast<Presence>(presence)) {
        case Presence::online:
            return green;
        case Presence::busy:
            return orange;
        case Presence::offline:
            break;
        }
        return blueGrey;
    }

    const QColor accent{QRgb(0xFF428BF5)};
    const QColor green{QRgb(0xFF4CAF50)};
    const QColor red{QRgb(0xFFF44336)};
    const QColor blueGrey{QRgb(0xFF607D8B)};
    const QColor orange{QRgb(0xFFFF9800)};
    const QColor error{QRgb(0xFFFFB4AB)};
    // The unmuted microphone button: a dark grey just above the page background.
    const QColor callControl{QRgb(0xFF252B35)};
    const QColor background{QRgb(0xFF101318)};
    const QColor surface{QRgb(0xFF1B1F26)};
    const QColor avatar{QRgb(0xFF2E4A7A)};
};

} // namespace tolvane
