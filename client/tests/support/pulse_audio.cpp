/*
 * Asks the test PulseAudio daemon about its recording streams through the pactl command, and taps
 * a sink's monitor with a GStreamer pipeline whose appsink hands 48 kHz mono 16-bit audio to the
 * monitor's ToneMeter. The pipeline plays from construction until destruction. The meter therefore
 * fills on a GStreamer streaming thread while the test thread reads it.
 */
#include "pulse_audio.h"

#include "rtc/gst_runtime.h"

#include <QCoreApplication>
#include <QProcess>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

namespace pulse {

int sourceOutputCount() {
    // Only this process's recordings: other tests may share the daemon.
    QProcess process;
    // A failed or unfinished pactl run yields no or partial output, which counts as fewer streams.
    process.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("source-outputs")});
    process.waitForFinished(10000);
    const QString pid =
        QStringLiteral("application.process.id = \"%1\"").arg(QCoreApplication::applicationPid());
    // Each recording stream of this process lists its process id line once, so the number of
    // matches is the number of this process's captures.
    return int(QString::fromUtf8(process.readAllStandardOutput()).count(pid));
}

} // namespace pulse

namespace {
// Runs on the streaming thread for each sample. The bytes are copied into a QByteArray before the
// buffer is unmapped, and EOS is returned once no sample can be pulled.
GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) {
        return GST_FLOW_EOS;
    }
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        static_cast<ToneMeter*>(data)->feed(
            QByteArray(reinterpret_cast<const char*>(map.data), qsizetype(map.size)));
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}
} // namespace

SinkMonitor::SinkMonitor(const QString& sinkName) {
    tolvane::rtc::ensureGStreamer();
    const QString description =
        QStringLiteral("pulsesrc device=%1.monitor ! audioconvert ! audioresample ! "
                       "audio/x-raw,format=S16LE,rate=48000,channels=1 ! appsink name=out")
            .arg(sinkName);
    // The caps force the only format ToneMeter reads: S16LE, 48000 Hz, one channel.
    _pipeline = gst_parse_launch(description.toUtf8().constData(), nullptr);
    GstElement* out = gst_bin_get_by_name(GST_BIN(_pipeline), "out");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onSample;
    // The meter member is the callback's user data, so the pipeline must stop before the meter is
    // destroyed.
    gst_app_sink_set_callbacks(GST_APP_SINK(out), &callbacks, &meter, nullptr);
    gst_object_unref(out);
    gst_element_set_state(_pipeline, GST_STATE_PLAYING);
}

SinkMonitor::~SinkMonitor() {
    // Going to NULL first stops streaming, so no callback reaches the meter after the unref.
    gst_element_set_state(_pipeline, GST_STATE_NULL);
    gst_object_unref(_pipeline);
}
