import QtQuick
import Tolvane

// A small indeterminate circular progress indicator with a thin stroke.
Item {
    id: ring

    property color color: Theme.primary
    property real strokeWidth: 2

    implicitWidth: 18
    implicitHeight: 18

    Canvas {
        id: canvas
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            ctx.strokeStyle = ring.color;
            ctx.lineWidth = ring.strokeWidth;
            ctx.lineCap = "round";
            const r = (Math.min(width, height) - ring.strokeWidth) / 2;
            ctx.beginPath();
            ctx.arc(width / 2, height / 2, r, 0, 1.5 * Math.PI);
            ctx.stroke();
        }
    }

    RotationAnimator on rotation {
        from: 0
        to: 360
        duration: 1000
        loops: Animation.Infinite
        running: ring.visible
    }
}
