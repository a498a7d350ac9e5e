// SPDX-License-Identifier: LGPL-2.1-or-later
import QtQuick
import Tidewire

Window {
    id: window
    width: 640
    height: 480
    visible: true
    title: "Push example"

    Connector {
        id: push
        serviceName: "push-example-qml" // names the push channel and its state file
        encryptionRequired: true        // our application server encrypts
        Component.onCompleted: registerClient("Push example (QML)")

        // On a restart the stored endpoint comes first, while the state is
        // still Registering; the distributor then confirms or replaces it.
        // Send the application server each subscription that comes.
        onSubscriptionChanged: if (push.endpoint)
            console.info("subscription: " + JSON.stringify(push.subscription))
        onMessageReceived: (message, text, decrypted) => {
            console.info("message: " + text)
            messages.append({ body: text !== undefined ? text : "(not text)", decrypted: decrypted })
        }
    }

    ListModel { id: messages }

    Column {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8

        Text {
            text: {
                switch (push.state) {
                case Connector.Registered:
                    return push.temporarilyUnavailable ? "Registered; pushes paused by the distributor"
                                                       : "Registered"
                case Connector.Registering: return "Registering…"
                case Connector.NoDistributor: return "No distributor: install or choose one"
                case Connector.Error: return "Registration failed (" + push.registrationFailure + ")"
                default: return "Not registered"
                }
            }
            font.bold: true
        }
        Text { text: "Subscription for the application server:" }
        TextEdit {
            width: parent.width
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            text: push.endpoint ? JSON.stringify(push.subscription, null, 2) : ""
        }
        Text { text: "Messages:" }
        ListView {
            width: parent.width
            height: 200
            model: messages
            delegate: Text {
                required property string body
                required property bool decrypted
                text: decrypted ? body : body + " (not encrypted: untrusted)"
            }
        }
    }
}
