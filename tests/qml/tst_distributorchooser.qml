// SPDX-License-Identifier: LGPL-2.1-or-later
// The DistributorChooser type as a Qt Quick application uses it: the
// loopback distributor of this process's JVM, and a second one installed
// (Loopback.install) as if the user had installed another distributor app.
import QtQuick
import QtTest
import Tidewire
import TidewireTest

TestCase {
    id: testCase
    name: "DistributorChooser"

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
    readonly property string loopback: "org.veltro.tidewire.loopback"
    readonly property string second: "org.example.qml-second"

    // A registered connector, which a change of distributor moves.
    property Connector push

    DistributorChooser {
        id: chooser
    }

    // Declared here, not made per test: a spy destroyed at the end of a test
    // lives on until the outer event loop deletes it, and would take the
    // long-lived chooser's signals in the next test.
    SignalSpy {
        id: savedSpy
        target: chooser
        signalName: "savedDistributorChanged"
    }

    SignalSpy {
        id: linkSpy
        target: chooser
        signalName: "linkFinished"
    }

    SignalSpy {
        id: endpointSpy
        target: testCase.push
        signalName: "endpointChanged"
    }

    Component {
        id: connectorComponent

        Connector {
            property var messages: []
            onMessageReceived: (message, text) => messages.push(text)
        }
    }

    function send(payload) {
        const answer = Loopback.send(push.endpoint, push.contentEncryptionPublicKey,
                                     push.contentEncryptionAuthSecret, payload)
        compare(answer.status, 201, JSON.stringify(answer))
    }

    function init() {
        failOnWarning(/./)
        savedSpy.clear()
        linkSpy.clear()
        endpointSpy.clear()
    }

    // With the loopback distributor alone, the connector takes and saves it;
    // the second comes after.
    function initTestCase() {
        push = connectorComponent.createObject(testCase, { serviceName: "qml-chooser" })
        push.registerClient("QML test")
        awaitRegistered(push)
        verify(Loopback.install(second))
    }

    // Back to the loopback distributor alone, as the other files expect.
    function cleanupTestCase() {
        Loopback.uninstall(second)
        chooser.saveDistributor(loopback)
        push.destroy()
    }

    function test_listing() {
        compare(chooser.distributors(), [loopback, second])
        compare(chooser.label(loopback), "Loopback")
        compare(chooser.label(second), "Loopback (" + second + ")")
        compare(chooser.savedDistributor, loopback)
    }

    function test_refusedName_data() {
        return [
            { tag: "not installed", name: "org.example.none", shown: "\"org.example.none\"" },
            { tag: "empty", name: "", shown: "an empty name" },
        ]
    }

    function test_refusedName(data) {
        ignoreWarning("Not saving " + data.shown
                      + ": it is not a UnifiedPush distributor that can be used here")
        compare(chooser.saveDistributor(data.name), false)
        wait(50) // a change would be told through the event loop
        compare(savedSpy.count, 0)
        compare(chooser.savedDistributor, loopback)
    }

    // Each test starts with both distributors installed, the loopback one
    // saved and the connector registered there.

    // Saving another distributor moves the registered connector: a new
    // endpoint, through which pushes arrive; forgetting leaves it there.
    function test_saveMovesConnectorThenForget() {
        const oldEndpoint = push.endpoint
        verify(chooser.saveDistributor(second))
        compare(chooser.savedDistributor, second)
        savedSpy.wait()
        compare(savedSpy.count, 1)
        tryVerify(() => push.state === Connector.Registered && push.endpoint !== ""
                        && push.endpoint !== oldEndpoint, registerTimeout,
                  "the connector did not register at the new distributor")
        compare(push.registrationFailure, Connector.NoFailure)
        verify(endpointSpy.count >= 2, "endpointChanged: " + endpointSpy.count) // emptied, then new
        tryVerify(() => Loopback.post(oldEndpoint, 16).status === 404, registerTimeout,
                  "the old distributor still takes pushes for the moved connector")

        send("dGhyb3VnaCB0aGUgc2Vjb25kIGRpc3RyaWJ1dG9y") // "through the second distributor"
        tryCompare(push.messages, "length", 1, 10000)
        compare(push.messages[0], "through the second distributor")

        const movedEndpoint = push.endpoint
        chooser.forgetDistributor()
        compare(chooser.savedDistributor, "")
        savedSpy.wait()
        compare(savedSpy.count, 2)
        compare(push.state, Connector.Registered)
        compare(push.endpoint, movedEndpoint)

        // And back, for the other tests.
        verify(chooser.saveDistributor(loopback))
        tryVerify(() => push.state === Connector.Registered && push.endpoint !== movedEndpoint,
                  registerTimeout, "the connector did not move back")
    }

    // The link's result comes as a signal: with two distributors and no
    // default it cannot choose alone; with one left, that one is chosen and
    // saved before the signal.
    function test_chooseByLink() {
        chooser.chooseByLink()
        linkSpy.wait(10000)
        compare(linkSpy.signalArguments[0][0], DistributorChooser.Unavailable)
        compare(linkSpy.signalArguments[0][1], "")

        verify(Loopback.uninstall(second))
        chooser.forgetDistributor()
        tryCompare(chooser, "savedDistributor", "")

        let seen = null
        const handler = (result, distributor) => seen = { result: result,
                                                         distributor: distributor,
                                                         saved: chooser.savedDistributor }
        chooser.linkFinished.connect(handler)
        chooser.chooseByLink()
        linkSpy.wait(10000)
        chooser.linkFinished.disconnect(handler)
        compare(seen.result, DistributorChooser.Chosen)
        compare(seen.distributor, loopback)
        compare(seen.saved, loopback)
        compare(push.state, Connector.Registered)
        verify(Loopback.install(second))
    }
}
