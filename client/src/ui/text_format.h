#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <optional>

#include "models/app_models.h"

namespace tolvane {

// The texts the screens derive from the controller's state. Pure functions with the clock passed in,
// so they can be checked against fixed times; UiText hands them to QML with the current time.
namespace ui_text {

// "Today HH:mm" when time falls on now's calendar day, else "M/D/YYYY HH:mm"; both in local time.
[[nodiscard]] QString formatDate(const QDateTime& time, const QDateTime& now);

// "MM:SS" below one hour, "H:MM:SS" from then on (hours unpadded and unbounded).
[[nodiscard]] QString formatElapsed(std::chrono::microseconds elapsed);

// The call screen's status line: the elapsed time once connected, else the text of the phase.
[[nodiscard]] QString callStatus(CallPhase phase, const std::optional<QDateTime>& connectedAt,
                                 const QDateTime& now);

[[nodiscard]] QString presenceText(Presence presence);

} // namespace ui_text

class UiText : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString appVersion READ appVersion CONSTANT)

public:
    using QObject::QObject;

    [[nodiscard]] static QString appVersion() { return tolvane::appVersion; }

    Q_INVOKABLE [[nodiscard]] static QString formatDate(const QDateTime& time);
    // phase is a CallPhase as QML reads it; an invalid connectedAt stands for "not connected yet".
    Q_INVOKABLE [[nodiscard]] static QString callStatus(int phase, const QDateTime& connectedAt);
    Q_INVOKABLE [[nodiscard]] static QString presenceText(int presence);
    Q_INVOKABLE [[nodiscard]] static bool isOnline(int presence);
    // An incoming call that is still being offered: the only case with Answer and Decline.
    Q_INVOKABLE [[nodiscard]] static bool isIncomingRinging(int phase, bool outgoing);
    Q_INVOKABLE [[nodiscard]] static bool isConnected(int phase);
};

} // namespace tolvane
