#pragma once

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace tolvane {

// The dark colour scheme of the interface, derived from one blue accent: a near-black page,
// slightly lighter surfaces for cards and fields.
class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

    Q_PROPERTY(QColor seed READ seed CONSTANT)
    Q_PROPERTY(QColor primary READ primary CONSTANT)
    Q_PROPERTY(QColor onPrimary READ onPrimary CONSTANT)
    Q_PROPERTY(QColor page READ page CONSTANT)
    Q_PROPERTY(QColor surface READ surface CONSTANT)
    Q_PROPERTY(QColor field READ field CONSTANT)
    Q_PROPERTY(QColor outline READ outline CONSTANT)
    Q_PROPERTY(QColor onSurface READ onSurface CONSTANT)
    Q_PROPERTY(QColor onSurfaceVariant READ onSurfaceVariant CONSTANT)
    Q_PROPERTY(QColor error READ error CONSTANT)
    Q_PROPERTY(QString iconFont READ iconFont CONSTANT)

public:
    using QObject::QObject;

    [[nodiscard]] static QColor seed() { return QColor(0x21, 0x96, 0xf3); }
    [[nodiscard]] static QColor primary() { return QColor(0xa0, 0xca, 0xfd); }
    [[nodiscard]] static QColor onPrimary() { return QColor(0x00, 0x32, 0x58); }
    [[nodiscard]] static QColor page() { return QColor(0x0d, 0x0f, 0x12); }
    [[nodiscard]] static QColor surface() { return QColor(0x1a, 0x1c, 0x20); }
    [[nodiscard]] static QColor field() { return QColor(0x22, 0x25, 0x2a); }
    [[nodiscard]] static QColor outline() { return QColor(0x8d, 0x91, 0x99); }
    [[nodiscard]] static QColor onSurface() { return QColor(0xe2, 0xe2, 0xe6); }
    [[nodiscard]] static QColor onSurfaceVariant() { return QColor(0xc3, 0xc6, 0xcf); }
    [[nodiscard]] static QColor error() { return QColor(0xff, 0xb4, 0xab); }
    // The icon font (Material Icons, installed with the system fonts), used by name ligatures.
    [[nodiscard]] static QString iconFont() { return QStringLiteral("Material Icons"); }
};

} // namespace tolvane
