import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tolvane

// Collects a username and a password and asks the controller to sign in; shows the
// controller's progress and message. Keeps no session state of its own.
Page {
    id: screen

    required property AppController controller
    property bool passwordVisible: false

    function submit() {
        usernameField.focus = false;
        passwordField.focus = false;
        controller.loginQml(usernameField.text, passwordField.text);
    }

    background: null
    focus: true

    Flickable {
        id: flick
        objectName: "loginScroller"
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 2 * column.margin)
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            objectName: "loginColumn"

            readonly property real margin: 24

            width: Math.min(420, flick.width - 2 * margin)
            x: (flick.width - width) / 2
            y: Math.max(margin, (flick.height - implicitHeight) / 2)
            spacing: 16

            Icon {
                Layout.alignment: Qt.AlignHCenter
                name: "phone"
                size: 72
                color: Theme.primary
            }

            Label {
                Layout.fillWidth: true
                Layout.bottomMargin: 16
                text: "Tolvane"
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 32
                color: Theme.onSurface
            }

            InputField {
                id: usernameField
                objectName: "usernameField"
                Layout.fillWidth: true
                label: "Username"
                iconName: "person"
                inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhPreferLowercase
                focus: true
                onAccepted: passwordField.forceActiveFocus()
            }

            InputField {
                id: passwordField
                objectName: "passwordField"
                Layout.fillWidth: true
                label: "Password"
                iconName: "lock"
                echoMode: screen.passwordVisible ? TextInput.Normal : TextInput.Password
                passwordCharacter: "\u2022"
                inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                                  | (screen.passwordVisible ? 0 : Qt.ImhHiddenText)
                onAccepted: screen.submit()

                ToolButton {
                    id: passwordToggle
                    objectName: "passwordToggle"
                    focusPolicy: Qt.NoFocus
                    contentItem: Icon {
                        name: screen.passwordVisible ? "visibility_off" : "visibility"
                    }
                    ToolTip.text: screen.passwordVisible ? "Hide password" : "Show password"
                    ToolTip.visible: hovered
                    ToolTip.delay: 500
                    Accessible.name: ToolTip.text
                    onClicked: screen.passwordVisible = !screen.passwordVisible
                }
            }

            Label {
                objectName: "messageText"
                Layout.fillWidth: true
                visible: screen.controller.message.length > 0
                text: screen.controller.message
                color: Theme.error
                wrapMode: Text.Wrap
            }

            FilledButton {
                id: signInButton
                objectName: "signInButton"
                Layout.fillWidth: true
                Layout.preferredHeight: 48
                enabled: !screen.controller.signingIn
                busy: screen.controller.signingIn
                text: "Login"
                iconName: "login"
                font.pixelSize: 15
                onClicked: screen.submit()
            }
        }
    }
}
