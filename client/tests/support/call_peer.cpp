/*
 * Sets up one in-process call endpoint around a WebRtcService and drives it synchronously through
 * runTask. The constructor fixes the media config. prepare forwards each gathered candidate
 * straight to the other peer, and negotiateWith runs offer, answer and answer-apply in that order.
 */
#include "call_peer.h"

#include "task_runner.h"

#include <QCoro/QCoroTask>
#include <QJsonArray>

using tolvane::test::runTask;

CallPeer::CallPeer(double frequency, QString sourceDescription, bool tapPlayback) {
    // Without tapPlayback no playback tap is set, so meter never receives audio.
    auto config = testConfig(sourceDescription.isEmpty() ? toneSource(frequency) : sourceDescription,
                             tapPlayback ? &meter : nullptr);
    service = std::make_unique<tolvane::WebRtcService>(std::move(config));
}

tolvane::rtc::MediaConfig CallPeer::testConfig(QString source, ToneMeter* meter) {
    tolvane::rtc::MediaConfig config;
    config.sourceDescription = std::move(source);
    if (meter) {
        // The lambda holds a raw pointer. meter is declared before service, so it is destroyed
        // after the service that calls it.
        config.playbackTap = [meter](const QByteArray& pcm) {
            meter->feed(pcm);
        };
    }
    config.addLoopbackAddress = true;
    return config;
}

QString CallPeer::toneSource(double frequency) {
    return QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.3 freq=%1").arg(frequency);
}

void CallPeer::prepare(CallPeer* peer) {
    runTask(service->prepare(
        QJsonArray{},
        [this, peer](QJsonObject candidate) {
            localCandidates.append(candidate);
            if (peer) {
                // The addCandidate task is not awaited here; bound to peer->context, its
                // continuation lives no longer than that peer.
                QCoro::connect(peer->service->addCandidate(candidate), &peer->context, [] {});
            }
        },
        [this] { ++connected; }, [this] { ++failed; }));
}

void CallPeer::negotiateWith(CallPeer& callee) {
    const auto offer = runTask(service->createOffer());
    const auto answer = runTask(callee.service->acceptOffer(offer));
    runTask(service->acceptAnswer(answer));
}
