// SPDX-License-Identifier: LGPL-2.1-or-later
// A console application that receives push messages from its application
// server: on a desktop through the loopback distributor in its own process,
// on Android through the distributor app the user chose.
//
// It prints, as "key: value" lines:
//   certificate:   the loopback service's certificate (desktop), which the
//                  application server has to trust
//   state:         every state change
//   subscription:  what the application server needs, as JSON
//   message:       each message, and whether it was decrypted
// and ends after --count messages (default: runs until killed).

#include <Tidewire/Connector>
#ifndef Q_OS_ANDROID
#include <Tidewire/LoopbackDistributor>
#endif

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QJsonDocument>
#include <QtCore/QMetaEnum>
#include <QtCore/QTextStream>

static void print(const char *key, const QString &value)
{
    static QTextStream out(stdout);
    out << key << ": " << value << Qt::endl;
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption countOption(QStringLiteral("count"),
                                         QStringLiteral("Exit after N messages."),
                                         QStringLiteral("N"));
    parser.addOption(countOption);
    parser.process(app);
    int remaining = parser.value(countOption).toInt(); // 0: no limit

#ifndef Q_OS_ANDROID
    // On a desktop the loopback distributor stands in for the distributor
    // app: a Java VM in this process and a push service on 127.0.0.1.
    // Declared before the connector, so that the connector goes first.
    Tidewire::LoopbackDistributor loopback;
    if (!loopback.start()) {
        qCritical("%s", qPrintable(loopback.errorString()));
        return 1;
    }
    print("certificate", loopback.certificatePath());
#endif

    // One connector per push channel; the name names its state file.
    Tidewire::Connector push(QStringLiteral("push-example"));
    // Our application server encrypts its messages, as every Web Push
    // library does: anything else is dropped.
    push.setEncryptionRequired(true);

    QObject::connect(&push, &Tidewire::Connector::stateChanged,
                     [](Tidewire::Connector::State state) {
                         print("state", QString::fromLatin1(
                                            QMetaEnum::fromType<Tidewire::Connector::State>()
                                                .valueToKey(state)));
                     });
    // On a restart the stored endpoint comes first, while the state is
    // still Registering; the distributor then confirms or replaces it. Send
    // the application server each endpoint that comes.
    QObject::connect(&push, &Tidewire::Connector::endpointChanged, [&push](const QString &endpoint) {
        if (!endpoint.isEmpty())
            print("subscription", QString::fromUtf8(QJsonDocument(push.subscription())
                                                        .toJson(QJsonDocument::Compact)));
    });
    QObject::connect(&push, &Tidewire::Connector::pushMessageReceived,
                     [&remaining](const QByteArray &message, bool decrypted) {
                         print("message", QString::fromUtf8(message)
                                              + (decrypted ? QString() : QStringLiteral(" (not encrypted)")));
                         if (remaining > 0 && --remaining == 0)
                             QCoreApplication::quit();
                     });
    QObject::connect(&push, &Tidewire::Connector::registrationFailureChanged,
                     [](Tidewire::Connector::RegistrationFailure failure) {
                         if (failure != Tidewire::Connector::NoFailure)
                             qWarning("Registration failed: %s",
                                      QMetaEnum::fromType<Tidewire::Connector::RegistrationFailure>()
                                          .valueToKey(failure));
                     });
    // The distributor cannot deliver for a while; the next message ends it.
    QObject::connect(&push, &Tidewire::Connector::temporarilyUnavailableChanged,
                     [](bool unavailable) {
                         print("pushes", unavailable ? QStringLiteral("paused by the distributor")
                                                     : QStringLiteral("resumed"));
                     });

    push.registerClient(QStringLiteral("Push example"));
    return app.exec();
}
