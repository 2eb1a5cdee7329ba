import QtQuick

// One glyph of the Material Icons font, chosen by name.
Text {
    id: icon

    property string name
    property real size: 24

    readonly property var codepoints: ({
            "personAdd": 0xe7fe,
            "group": 0xe7ef,
            "groupOutlined": 0xe7fc,
            "history": 0xe889,
            "settings": 0xe8b8,
            "call": 0xe0b0,
            "callEnd": 0xe0b1,
            "mic": 0xe029,
            "micOff": 0xe02b,
            "callMade": 0xe0b2,
            "callReceived": 0xe0b5,
            "person": 0xe7fd,
            "systemUpdate": 0xe62a,
            "info": 0xe88f,
            "chevronRight": 0xe5cc,
            "logout": 0xe9ba,
            "download": 0xe2c4,
            "phone": 0xe0cd
        })

    font.family: "Material Icons"
    font.pixelSize: size
    text: codepoints[name] !== undefined ? String.fromCodePoint(codepoints[name]) : ""
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
