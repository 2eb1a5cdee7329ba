#pragma once

#include "services/webrtc_service.h"
#include "tone_meter.h"

#include <QJsonObject>
#include <QList>
#include <QObject>

#include <memory>

// One side of a call between two WebRtcService objects in this process: a live test tone as its
// microphone, received audio measured by a ToneMeter, and the callbacks counted.
struct CallPeer {
    // sourceDescription empty: a live sine at `frequency`.
    explicit CallPeer(double frequency, QString sourceDescription = {}, bool tapPlayback = true);

    static tolvane::rtc::MediaConfig testConfig(QString source, ToneMeter* meter);
    static QString toneSource(double frequency);

    // Prepares with every local candidate handed to `peer` at once (or kept, when peer is null).
    void prepare(CallPeer* peer);
    // Offer from this side, answer from the other, and the answer applied here.
    void negotiateWith(CallPeer& callee);

    ToneMeter meter{{440.0, 880.0}};
    std::unique_ptr<tolvane::WebRtcService> service;
    QList<QJsonObject> localCandidates;
    int connected = 0;
    int failed = 0;
    QObject context;
};
