// Media controls of the call screen: mute and the audio output.
#include "app/app_controller.h"

#include "app/detached_task.h"
#include "rtc/media_devices.h"
#include "services/webrtc_service.h"

#include <QLoggingCategory>
#include <QVariantMap>

Q_DECLARE_LOGGING_CATEGORY(lcController)

namespace tolvane {

namespace {

const QLatin1StringView deviceIdKey{"deviceId"};
const QLatin1StringView labelKey{"label"};
const QLatin1StringView kindKey{"kind"};

// Converts each listed output into a map under deviceId, label and kind. Any std::exception from
// the listing is logged and turns into an empty list, so QML always receives a list and never a
// failure; clear drops entries added before the throw.
QCoro::Task<QVariantList> outputsForQml(QCoro::Task<QList<rtc::MediaDeviceInfo>> outputs) {
    QVariantList list;
    try {
        for (const rtc::MediaDeviceInfo& device : co_await std::move(outputs)) {
            list.append(QVariantMap{
                {deviceIdKey, device.deviceId}, {labelKey, device.label}, {kindKey, device.kind}});
        }
    } catch (const std::exception& e) {
        // The screen then offers no choice of output.
        qCDebug(lcController) << "audio outputs not listed:" << e.what();
        list.clear();
    }
    co_return list;
}

} // namespace

bool AppController::muted() const {
    return _webrtc->muted();
}

QCoro::Task<> AppController::toggleMute() {
    // The controller can be destroyed while setMuted is awaited, and the guard keeps _notify from
    // running on it then. The new state is the opposite of the one read before the await.
    const QPointer<AppController> self(this);
    const auto webrtc = _webrtc;
    co_await webrtc->setMuted(!webrtc->muted());
    if (self) {
        _notify();
    }
}

QCoro::Task<QList<rtc::MediaDeviceInfo>> AppController::audioOutputs() {
    const auto webrtc = _webrtc;
    co_return co_await webrtc->audioOutputs();
}

QCoro::Task<> AppController::selectAudioOutput(QString deviceId) {
    const auto webrtc = _webrtc;
    QJsonObject options;
    // The options carry only the chosen deviceId.
    options.insert(deviceIdKey, deviceId);
    co_await webrtc->mediaDevices().selectAudioOutput(options);
}

// Failures of the toggle are logged and dropped, so QML sees only the controller's updated state.
QCoro::QmlTask AppController::toggleMuteQml() {
    return dropFailure(toggleMute());
}

QCoro::QmlTask AppController::audioOutputsQml() {
    return outputsForQml(audioOutputs());
}

QCoro::QmlTask AppController::selectAudioOutputQml(const QString& deviceId) {
    return dropFailure(selectAudioOutput(deviceId));
}

} // namespace tolvane
