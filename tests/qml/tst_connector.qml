// SPDX-License-Identifier: LGPL-2.1-or-later
// The Connector type as a Qt Quick application uses it, against the loopback
// distributor and push service of this process's JVM, with npm's web-push
// as the application server (Loopback).
import QtQuick
import QtTest
import Tidewire
import TidewireTest

TestCase {
    id: testCase
    name: "Connector"

    readonly property int registerTimeout: 60000
    // Waits for the answer to a registration. A failure ends the wait at
    // once and is named, where tryCompare would sit out its timeout.
    function awaitRegistered(connector) {
        tryVerify(() => connector.state !== Connector.Registering
                        && connector.state !== Connector.Unregistered,
                  registerTimeout, "no answer to the registration")
        const failures = ["NoFailure", "InternalError", "NetworkError", "ActionRequired",
                          "VapidRequired", "NoAnswer", "UnusableVapidKey"]
        compare(connector.state, Connector.Registered,
                "the connector did not register: failure "
                + failures[connector.registrationFailure])
    }
    // Once the service has taken a message (its 201 is out), the connector
    // has it within moments: a longer wait means that it was lost.
    readonly property int handOverTimeout: 10000
    readonly property string notHandedOver: "the push service took the message, but the "
                                            + "Connector did not emit it"
    readonly property var unpaddedBase64Url: /^[A-Za-z0-9_-]*$/

    // The connector that the message rows share.
    property Connector receiver

    Component {
        id: connectorComponent

        Connector {
            // Everything the handler got, kept beyond the handler.
            property var messages: []
            onMessageReceived: (message, text, decrypted) =>
                messages.push({ message: message, text: text, decrypted: decrypted })
        }
    }

    Component {
        id: signalSpy
        SignalSpy { }
    }

    function connector(serviceName, properties) {
        return createTemporaryObject(connectorComponent, testCase,
                                     Object.assign({ serviceName: serviceName }, properties))
    }

    function registered(serviceName, properties) {
        const made = connector(serviceName, properties)
        made.registerClient("QML test")
        awaitRegistered(made)
        return made
    }

    function spy(target, signalName) {
        return createTemporaryObject(signalSpy, testCase,
                                     { target: target, signalName: signalName })
    }

    function send(to, payload) {
        const answer = Loopback.send(to.endpoint, to.contentEncryptionPublicKey,
                                     to.contentEncryptionAuthSecret, payload)
        compare(answer.status, 201, JSON.stringify(answer))
        return answer
    }

    function init() {
        failOnWarning(/./)
    }

    function initTestCase() {
        receiver = connectorComponent.createObject(testCase, { serviceName: "qml-messages",
                                                               encryptionRequired: true })
        receiver.registerClient("QML test")
        awaitRegistered(receiver)
    }

    // A Qt Quick application's whole push channel, in QML alone.
    function test_registerReceiveUnregister() {
        const push = registered("qml-endtoend", { encryptionRequired: true })
        verify(/^https:\/\/127\.0\.0\.1:[0-9]+\/push\/[A-Za-z0-9_-]{22}$/.test(push.endpoint),
               push.endpoint)
        // What an application server takes: a 65-octet P-256 point and a
        // 16-octet secret, unpadded base64url (RFC 8291, section 7).
        compare(push.contentEncryptionPublicKey.length, 87)
        verify(unpaddedBase64Url.test(push.contentEncryptionPublicKey))
        verify(push.contentEncryptionPublicKey.startsWith("B")) // 0x04, uncompressed
        compare(push.contentEncryptionAuthSecret.length, 22)
        verify(unpaddedBase64Url.test(push.contentEncryptionAuthSecret))
        // The same as the Web Push subscription, as its libraries take it.
        compare(push.publicKey, push.contentEncryptionPublicKey)
        compare(push.authSecret, push.contentEncryptionAuthSecret)
        compare(JSON.stringify(push.subscription), JSON.stringify({
            endpoint: push.endpoint,
            keys: { auth: push.authSecret, p256dh: push.publicKey } }))

        send(push, "SGVsbG8gZnJvbSBhIFFNTCB0ZXN0")
        tryVerify(() => push.messages.length === 1, handOverTimeout, notHandedOver)
        compare(push.messages[0].text, "Hello from a QML test")
        compare(Loopback.base64Url(push.messages[0].message), "SGVsbG8gZnJvbSBhIFFNTCB0ZXN0")

        const endpoint = push.endpoint
        const endpointSpy = spy(push, "endpointChanged")
        push.unregisterClient()
        tryCompare(push, "state", Connector.Unregistered, registerTimeout)
        compare(push.endpoint, "")
        compare(endpointSpy.count, 1)
        compare(Loopback.post(endpoint, 16).status, 404)
    }

    // A distributor that cannot deliver for now pauses the registration;
    // the next message resumes it.
    function test_temporarilyUnavailable() {
        const push = registered("qml-paused", { encryptionRequired: true })
        const pausedSpy = spy(push, "temporarilyUnavailableChanged")
        compare(push.temporarilyUnavailable, false)
        verify(Loopback.pause(push.endpoint))
        tryCompare(push, "temporarilyUnavailable", true, handOverTimeout)
        compare(push.state, Connector.Registered)
        verify(push.endpoint !== "")

        send(push, "SGVsbG8gZnJvbSBhIFFNTCB0ZXN0")
        tryVerify(() => push.messages.length === 1, handOverTimeout, notHandedOver)
        compare(push.temporarilyUnavailable, false)
        compare(pausedSpy.count, 2)
    }

    // An application that starts again renews its stored registration with
    // the keys its server has.
    function test_restartRenewsRegistration() {
        const first = registered("qml-restart")
        const endpoint = first.endpoint
        const publicKey = first.contentEncryptionPublicKey
        const authSecret = first.contentEncryptionAuthSecret
        first.destroy()
        wait(0) // destroy() takes effect in the event loop

        const again = connector("qml-restart")
        compare(again.state, Connector.Registering)
        awaitRegistered(again)
        compare(again.endpoint, endpoint)
        compare(again.contentEncryptionPublicKey, publicKey)
        compare(again.contentEncryptionAuthSecret, authSecret)
        send(again, "YQBi")
        tryVerify(() => again.messages.length === 1, handOverTimeout, notHandedOver)
    }

    // removeState() forgets the registration and the keys for the next start.
    function test_removeState() {
        const first = registered("qml-forget")
        const publicKey = first.contentEncryptionPublicKey
        first.removeState()
        first.destroy()
        wait(0) // destroy() takes effect in the event loop

        const again = connector("qml-forget")
        compare(again.state, Connector.Unregistered)
        compare(again.endpoint, "")
        verify(again.contentEncryptionPublicKey !== publicKey)
    }

    function test_messages_data() {
        return [
            { tag: "ASCII", payload: "SGVsbG8gZnJvbSBhIFFNTCB0ZXN0",
              text: "Hello from a QML test" },
            { tag: "outside the BMP", payload: "R3LDvMOfZSDwn4yKIGXMgQ",
              text: "Grüße \u{1F30A} e\u0301" },
            { tag: "empty", payload: "", text: "" },
            { tag: "NUL inside", payload: "YQBi", text: "a\u0000b" },
            { tag: "byte order mark kept", payload: "77u_QQ", text: "\uFEFFA" },
            // Not UTF-8: the bytes only.
            { tag: "0xFF", payload: "_0E", text: undefined },
            { tag: "sequence cut short", payload: "QeKC", text: undefined },
            { tag: "overlong form", payload: "wK8", text: undefined },
            { tag: "encoded surrogate", payload: "7aCA", text: undefined },
        ]
    }

    function test_messages(data) {
        const before = receiver.messages.length
        send(receiver, data.payload)
        tryVerify(() => receiver.messages.length === before + 1, handOverTimeout, notHandedOver)
        const received = receiver.messages[before]
        verify(received.message instanceof ArrayBuffer)
        compare(Loopback.base64Url(received.message), data.payload)
        compare(typeof received.text, typeof data.text)
        compare(received.text, data.text)
        compare(received.decrypted, true)
        // What handlers kept from the earlier rows is still theirs.
        const rows = test_messages_data()
        for (let i = 0; i < before; ++i)
            compare(Loopback.base64Url(receiver.messages[i].message), rows[i].payload,
                    "message " + i + " changed after its handler returned")
    }

    // Anyone who knows the endpoint can post to it; only a body that
    // decrypts comes from the application server.
    function test_undecryptedMessages_data() {
        return [
            { tag: "delivered as sent", encryptionRequired: false },
            { tag: "dropped", encryptionRequired: true },
        ]
    }

    function test_undecryptedMessages(data) {
        const push = registered("qml-plain-" + (data.encryptionRequired ? "required" : "optional"),
                                { encryptionRequired: data.encryptionRequired })
        compare(push.encryptionRequired, data.encryptionRequired)
        // 16 octets are less than a header: the library says so either way.
        ignoreWarning("Encrypted message is too short!")
        if (data.encryptionRequired)
            ignoreWarning("Dropping a message that does not decrypt with this client's keys.")
        const answer = Loopback.post(push.endpoint, 16)
        compare(answer.status, 201, JSON.stringify(answer))
        const id = answer.location.split("/").pop()
        // Dropped or delivered, it is acknowledged.
        tryVerify(() => Loopback.acknowledged().indexOf(id) >= 0, handOverTimeout, notHandedOver)
        // Messages reach the connector in order: once an encrypted one that
        // follows has arrived, the plain one has been delivered or dropped.
        send(push, "QWZ0ZXI")
        const expected = data.encryptionRequired ? 1 : 2
        tryVerify(() => push.messages.length === expected, handOverTimeout, notHandedOver)
        compare(Loopback.base64Url(push.messages[expected - 1].message), "QWZ0ZXI")
        compare(push.messages[expected - 1].decrypted, true)
        if (!data.encryptionRequired) {
            compare(Loopback.base64Url(push.messages[0].message), answer.body)
            compare(push.messages[0].decrypted, false) // may be forged
        }
    }

    // Properties set in QML before the connector exists apply to it.
    function test_vapidKeyBeforeRegistration() {
        const push = connector("qml-vapid", { vapidPublicKeyRequired: true })
        compare(push.vapidPublicKeyRequired, true)
        push.registerClient("QML test")
        wait(200)
        compare(push.state, Connector.Unregistered) // waits for the key

        // Any P-256 point will do: the loopback service does not check VAPID.
        const key = receiver.contentEncryptionPublicKey
        const standardBase64 = key.replace(/-/g, "+").replace(/_/g, "/") + "="
        const keySpy = spy(push, "vapidPublicKeyChanged")
        push.vapidPublicKey = standardBase64
        compare(push.vapidPublicKey, key)
        compare(keySpy.count, 1)
        awaitRegistered(push)
    }

    function test_unusableVapidKey() {
        ignoreWarning("Not registering: the VAPID public key is not an uncompressed P-256 point "
                      + "in base64url.")
        const push = connector("qml-badvapid", { vapidPublicKey: "not a key" })
        compare(push.vapidPublicKey, "notakey")
        compare(push.registrationFailure, Connector.NoFailure)
        // The failure is told first, so that a state handler reads it.
        let failureSeenByStateHandler = -1
        push.stateChanged.connect(() => failureSeenByStateHandler = push.registrationFailure)
        const failureSpy = spy(push, "registrationFailureChanged")
        push.registerClient("QML test")
        compare(push.state, Connector.Error)
        compare(push.registrationFailure, Connector.UnusableVapidKey)
        compare(failureSpy.count, 1)
        compare(failureSeenByStateHandler, Connector.UnusableVapidKey)

        // A usable key mends it.
        push.vapidPublicKey = receiver.contentEncryptionPublicKey
        push.registerClient("QML test")
        awaitRegistered(push)
        compare(push.registrationFailure, Connector.NoFailure)
        compare(failureSpy.count, 2)
    }

    function test_serviceNameMissing() {
        ignoreWarning(/QML Connector: serviceName is not set: this Connector does nothing until it is\.$/)
        const push = createTemporaryObject(connectorComponent, testCase)
        compare(push.state, Connector.Unregistered)
        compare(push.contentEncryptionPublicKey, "")
        ignoreWarning(/QML Connector: registerClient\(\) ignored: set serviceName first\.$/)
        push.registerClient("QML test")
        ignoreWarning(/QML Connector: unregisterClient\(\) ignored: set serviceName first\.$/)
        push.unregisterClient()
        compare(push.state, Connector.Unregistered)

        // Set later, it takes effect then.
        const keysSpy = spy(push, "contentEncryptionKeysChanged")
        push.serviceName = "qml-late"
        compare(keysSpy.count, 1)
        compare(push.contentEncryptionPublicKey.length, 87)
        push.registerClient("QML test")
        awaitRegistered(push)
    }

    function test_serviceNameSetOnce() {
        const push = connector("qml-once")
        const publicKey = push.contentEncryptionPublicKey
        const nameSpy = spy(push, "serviceNameChanged")
        ignoreWarning(/QML Connector: serviceName is set once: keeping "qml-once", ignoring "qml-other"\. Make a new Connector for another service name\.$/)
        push.serviceName = "qml-other"
        compare(push.serviceName, "qml-once")
        compare(nameSpy.count, 0)
        compare(push.contentEncryptionPublicKey, publicKey)
    }

    // A name that would lead out of the configuration folder: refused, and
    // that connector does nothing.
    function test_serviceNameRefused() {
        ignoreWarning("Refusing the service name \"../outside\": it must name a file in the "
                      + "configuration folder")
        const push = connector("../outside")
        push.registerClient("QML test")
        wait(200)
        compare(push.state, Connector.Unregistered)
        compare(push.endpoint, "")
    }

    function test_readOnlyProperties_data() {
        return [
            { tag: "state", value: Connector.Registered },
            { tag: "registrationFailure", value: Connector.NetworkError },
            { tag: "endpoint", value: "https://example.invalid/push/x" },
            { tag: "contentEncryptionPublicKey", value: "x" },
            { tag: "contentEncryptionAuthSecret", value: "x" },
            { tag: "temporarilyUnavailable", value: true },
        ]
    }

    function test_readOnlyProperties(data) {
        const push = connector("qml-readonly")
        const before = push[data.tag]
        let thrown = null
        try {
            push[data.tag] = data.value
        } catch (error) {
            thrown = error
        }
        verify(thrown instanceof TypeError, "assigning " + data.tag + " did not throw")
        compare(push[data.tag], before)
    }
}
