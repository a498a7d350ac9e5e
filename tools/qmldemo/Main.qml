// SPDX-License-Identifier: LGPL-2.1-or-later
// The demo's push channel, all of it in QML: register, show what the
// application server needs, list the messages, unregister.
import QtQuick
import Tidewire

Window {
    width: 720
    height: 480
    visible: true
    title: "Tidewire QML demo"

    Connector {
        id: push
        serviceName: "tidewire-qml-demo"
        // A stored registration is renewed by itself.
        Component.onCompleted: if (state !== Connector.Registering)
            registerClient("Tidewire QML demo")
        onEndpointChanged: if (endpoint) {
            // For scripts, as tidewire-demo prints them.
            console.info("endpoint: " + endpoint)
            console.info("public-key: " + contentEncryptionPublicKey)
            console.info("auth-secret: " + contentEncryptionAuthSecret)
        }
        onMessageReceived: (message, text) => {
            const line = text !== undefined ? text : "(" + message.byteLength + " bytes, not text)"
            console.info("message: " + line)
            messages.append({ line: line })
        }
    }

    ListModel { id: messages }

    Column {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8

        Text {
            text: "State: " + ["Unregistered", "Registering", "Registered", "No distributor",
                               "Error"][push.state]
        }
        // Selectable, to copy into an application server's configuration.
        Repeater {
            model: [["Endpoint", push.endpoint],
                    ["Public key", push.contentEncryptionPublicKey],
                    ["Auth secret", push.contentEncryptionAuthSecret]]
            TextEdit {
                required property var modelData
                width: parent.width
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                text: modelData[0] + ": " + modelData[1]
            }
        }
        Rectangle {
            width: label.implicitWidth + 24
            height: label.implicitHeight + 12
            radius: 4
            color: area.pressed ? "#ccc" : "#ddd"
            Text {
                id: label
                anchors.centerIn: parent
                text: push.state === Connector.Registered ? "Unregister" : "Register"
            }
            MouseArea {
                id: area
                anchors.fill: parent
                onClicked: push.state === Connector.Registered ? push.unregisterClient()
                                                               : push.registerClient("Tidewire QML demo")
            }
        }
        Text { text: "Messages:" }
        Repeater {
            model: messages
            Text {
                required property string line
                width: parent.width
                wrapMode: Text.Wrap
                text: line
            }
        }
    }
}
