// SPDX-License-Identifier: LGPL-2.1-or-later
// tidewire-demo: receives Web Push messages on a desktop. It runs a JVM with
// the loopback distributor in this process, registers a Connector with it,
// prints what an application server needs (endpoint, public key, auth
// secret), and prints every message that arrives, decrypted.
//
// stdout carries "key: value" lines for scripts; notes for people and the
// loopback service's log go to stderr.

#include "embeddedjvm.h"
#include "loopbackjar.h"

#include <Tidewire/Connector>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMetaEnum>
#include <QtCore/QSaveFile>
#include <QtCore/QSocketNotifier>
#include <QtCore/QStringDecoder>
#include <QtCore/QTimer>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

using Tidewire::Connector;

namespace {

// Exit codes.
constexpr int Success = 0;
constexpr int Failure = 1; // no distributor, registration refused, no answer in time
constexpr int UsageError = 2;

constexpr char LoopbackService[] = "org/veltro/tidewire/LoopbackPushService";
constexpr int UnregisterTimeoutMs = 60 * 1000;

void printLine(FILE *stream, const QString &line)
{
    const QByteArray utf8 = line.toUtf8() + '\n';
    std::fwrite(utf8.constData(), 1, size_t(utf8.size()), stream);
    std::fflush(stream);
}

void output(const char *key, const QString &value)
{
    printLine(stdout, QLatin1String(key) + QLatin1String(": ") + value);
}

void note(const QString &text)
{
    printLine(stderr, QLatin1String("tidewire-demo: ") + text);
}

// Base64url without padding, the form in which application servers take
// the keys (RFC 8291, section 7).
QString base64Url(const QByteArray &bytes)
{
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// One line per message: the text when it is UTF-8 without control
// characters, else every byte in base64url (a message that did not decrypt
// arrives as it was sent).
QString messageLine(const QByteArray &message)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(message);
    bool printable = !decoder.hasError();
    for (const QChar c : text)
        printable = printable && c.category() != QChar::Other_Control;
    if (printable)
        return QLatin1String("message: ") + text;
    return QLatin1String("message-base64url: ") + base64Url(message);
}

// Quoted for a POSIX shell.
QString shellQuoted(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

class Demo : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        QString serviceName;
        QString description;
        int count = 0; // 0: until interrupted
        bool unregister = false;
        QString infoFile;
        QString vapidPublicKey; // empty: the one stored, if any
    };

    Demo(const Options &options, EmbeddedJvm *jvm)
        : m_options(options)
        , m_jvm(jvm)
    {
        m_unregisterTimeout.setSingleShot(true);
        m_unregisterTimeout.setInterval(UnregisterTimeoutMs);
        connect(&m_unregisterTimeout, &QTimer::timeout, this, [this] {
            note(QStringLiteral("the distributor did not answer the unregistration"));
            done(Failure);
        });
    }

    void start()
    {
        // A file left by an earlier run must not look like this run's.
        if (!m_options.infoFile.isEmpty())
            QFile::remove(m_options.infoFile);

        // Constructing the connector reads the state file, chooses the
        // distributor (this starts the loopback service) and, when a
        // registration was stored, renews it at once with the stored token.
        m_connector = std::make_unique<Connector>(m_options.serviceName);
        if (m_connector->state() == Connector::NoDistributor) {
            note(QStringLiteral("no distributor: the loopback push service did not start"));
            done(Failure);
            return;
        }
        connect(m_connector.get(), &Connector::stateChanged, this, &Demo::onStateChanged);
        connect(m_connector.get(), &Connector::endpointChanged, this, [this] {
            if (m_connector->state() == Connector::Registered)
                publish();
        });
        connect(m_connector.get(), &Connector::messageReceived, this, &Demo::onMessage);

        if (m_connector->contentEncryptionPublicKey().isEmpty()) {
            note(QStringLiteral("cannot make the content-encryption keys"));
            done(Failure);
            return;
        }
        // Registered with the application server's key, the push service
        // takes only messages that this server signed (RFC 8292).
        if (!m_options.vapidPublicKey.isEmpty())
            m_connector->setVapidPublicKey(m_options.vapidPublicKey);
        if (m_connector->state() == Connector::Registering) {
            output("registration", QStringLiteral("renewing stored registration"));
        } else {
            output("registration", QStringLiteral("new registration"));
            m_connector->registerClient(m_options.description);
        }
    }

    // SIGINT or SIGTERM: the first ends the demo as --count would, a second
    // one at once.
    void interrupt()
    {
        if (m_finishing)
            done(Failure);
        else
            finish();
    }

Q_SIGNALS:
    void finished(int exitCode);

private:
    void onStateChanged(Connector::State state)
    {
        switch (state) {
        case Connector::Registered:
            publish();
            break;
        case Connector::Error:
            note(QStringLiteral("the distributor refused the registration (%1)")
                     .arg(QString::fromLatin1(QMetaEnum::fromType<Connector::RegistrationFailure>().valueToKey(
                         m_connector->registrationFailure()))));
            done(Failure);
            break;
        case Connector::Unregistered:
            if (m_finishing) {
                output("registration", QStringLiteral("unregistered"));
                done(Success);
            } else {
                note(QStringLiteral("the distributor dropped the registration"));
                done(Failure);
            }
            break;
        default:
            break;
        }
    }

    void onMessage(const QByteArray &message)
    {
        if (m_finishing)
            return;
        printLine(stdout, messageLine(message));
        ++m_received;
        if (m_options.count > 0 && m_received >= m_options.count)
            finish();
    }

    void publish()
    {
        const QString endpoint = m_connector->endpoint();
        if (endpoint.isEmpty() || endpoint == m_published)
            return;
        m_published = endpoint;
        const QString publicKey = base64Url(m_connector->contentEncryptionPublicKey());
        const QString authSecret = base64Url(m_connector->contentEncryptionAuthSecret());
        const QString certificate = m_jvm->callStaticString(LoopbackService, "certificatePath");
        // The file first: a reader of these lines may go for it at once.
        if (!m_options.infoFile.isEmpty()
            && !writeInfoFile(endpoint, publicKey, authSecret, certificate)) {
            done(Failure);
            return;
        }
        output("endpoint", endpoint);
        output("public-key", publicKey);
        output("auth-secret", authSecret);
        output("certificate", certificate);
        const QString vapid = m_connector->vapidPublicKey();
        note(QStringLiteral("registered; send a message from another terminal with:\n"
                            "  NODE_EXTRA_CA_CERTS=%1 web-push send-notification --endpoint=%2 "
                            "--key=%3 --auth=%4 --payload='Hello'%5")
                 .arg(shellQuoted(certificate), shellQuoted(endpoint), publicKey, authSecret,
                      vapid.isEmpty() ? QString()
                                      : QStringLiteral(" --vapid-subject=mailto:you@example.org "
                                                       "--vapid-pubkey=%1 --vapid-pvtkey=<private key>")
                                            .arg(vapid)));
    }

    // Written whole or not at all, readable by its owner only: the auth
    // secret is shared with the application server alone.
    bool writeInfoFile(const QString &endpoint, const QString &publicKey, const QString &authSecret,
                       const QString &certificate)
    {
        QSaveFile file(m_options.infoFile);
        const QByteArray text = "endpoint=" + endpoint.toUtf8()
            + "\npublic-key=" + publicKey.toUtf8() + "\nauth-secret=" + authSecret.toUtf8()
            + "\ncertificate=" + QFile::encodeName(certificate) + '\n';
        if (!file.open(QIODevice::WriteOnly)
            || !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner)
            || file.write(text) != text.size() || !file.commit()) {
            note(QStringLiteral("cannot write %1: %2").arg(m_options.infoFile, file.errorString()));
            return false;
        }
        return true;
    }

    void finish()
    {
        m_finishing = true;
        const Connector::State state
            = m_connector ? m_connector->state() : Connector::NoDistributor;
        if (!m_options.unregister || state == Connector::Unregistered
            || state == Connector::NoDistributor) {
            done(Success);
            return;
        }
        // Answered through stateChanged(Unregistered).
        m_connector->unregisterClient();
        m_unregisterTimeout.start();
    }

    void done(int exitCode)
    {
        if (m_done)
            return;
        m_done = true;
        m_finishing = true;
        m_unregisterTimeout.stop();
        Q_EMIT finished(exitCode);
    }

    const Options m_options;
    EmbeddedJvm *const m_jvm;
    std::unique_ptr<Connector> m_connector;
    QString m_published; // the endpoint printed last
    int m_received = 0;
    bool m_finishing = false; // counting is over; an unregistration may be under way
    bool m_done = false;
    QTimer m_unregisterTimeout;
};

// SIGINT and SIGTERM reach the event loop through a pipe. The JVM runs with
// -Xrs, so it leaves these signals to the program.
int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

bool watchSignals()
{
    if (::pipe(signalPipe) != 0)
        return false;
    for (const int fd : signalPipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &action, nullptr) == 0
        && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tidewire-demo"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TIDEWIRE_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Registers with the loopback distributor, prints the endpoint, public key, auth secret "
        "and certificate that an application server needs, and prints every message it "
        "receives, decrypted. A second run renews the stored registration."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption serviceOption(
        QStringLiteral("service"),
        QStringLiteral("Service name of the connector; it names the state file."),
        QStringLiteral("name"), QStringLiteral("tidewire-demo"));
    const QCommandLineOption descriptionOption(
        QStringLiteral("description"), QStringLiteral("Description sent with the registration."),
        QStringLiteral("text"), QStringLiteral("Tidewire demo"));
    const QCommandLineOption countOption(
        QStringLiteral("count"),
        QStringLiteral("Exit after <n> messages (default: run until interrupted)."),
        QStringLiteral("n"));
    const QCommandLineOption unregisterOption(
        QStringLiteral("unregister"),
        QStringLiteral("Unregister before exiting; the next run makes a new registration."));
    const QCommandLineOption infoFileOption(
        QStringLiteral("info-file"),
        QStringLiteral("Once registered, write endpoint, public-key, auth-secret and certificate "
                       "as key=value lines to <file>."),
        QStringLiteral("file"));
    const QCommandLineOption portOption(
        QStringLiteral("port"),
        QStringLiteral("Port of the loopback push service on 127.0.0.1 (default: any free port)."),
        QStringLiteral("port"));
    const QCommandLineOption vapidOption(
        QStringLiteral("vapid-public-key"),
        QStringLiteral("Register with the application server's VAPID public key <key> (65 octets "
                       "in base64url): the push service then takes only messages it signed."),
        QStringLiteral("key"));
    const QCommandLineOption jvmOption(
        QStringLiteral("jvm-option"),
        QStringLiteral("Pass <option> to the JVM, for example -Xcheck:jni; may be repeated."),
        QStringLiteral("option"));
    parser.addOptions({serviceOption, descriptionOption, countOption, unregisterOption,
                       infoFileOption, portOption, vapidOption, jvmOption});
    parser.process(app);

    const auto usageError = [](const QString &text) {
        note(text);
        return UsageError;
    };
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument: ")
                          + parser.positionalArguments().first());

    Demo::Options options;
    options.serviceName = parser.value(serviceOption);
    // The service name becomes part of a file name in the configuration folder.
    if (options.serviceName.isEmpty() || options.serviceName.contains(QLatin1Char('/')))
        return usageError(QStringLiteral("the service name must be non-empty and without '/'"));
    options.description = parser.value(descriptionOption);
    if (parser.isSet(countOption)) {
        bool ok = false;
        options.count = parser.value(countOption).toInt(&ok);
        if (!ok || options.count < 1)
            return usageError(QStringLiteral("--count takes a number of messages, 1 or more"));
    }
    options.unregister = parser.isSet(unregisterOption);
    options.infoFile = parser.value(infoFileOption);
    if (parser.isSet(vapidOption)) {
        options.vapidPublicKey = parser.value(vapidOption).trimmed();
        const QByteArray::FromBase64Result key = QByteArray::fromBase64Encoding(
            options.vapidPublicKey.toLatin1(),
            QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
        if (!key || key.decoded.size() != 65 || key.decoded.at(0) != 0x04)
            return usageError(QStringLiteral(
                "--vapid-public-key takes an uncompressed P-256 public key in base64url"));
    }

    QStringList jvmOptions{
        QStringLiteral("-Xrs"), // SIGINT and SIGTERM stay with this program
        QStringLiteral("-XX:+UseSerialGC"),
        QStringLiteral("-Xmx64m"),
    };
    if (parser.isSet(portOption)) {
        bool ok = false;
        const int port = parser.value(portOption).toInt(&ok);
        if (!ok || port < 0 || port > 65535)
            return usageError(QStringLiteral("--port takes a port number"));
        jvmOptions.append(QStringLiteral("-Dtidewire.loopback.port=%1").arg(port));
    }
    jvmOptions.append(parser.values(jvmOption));

    const QString jar = loopbackJar();
    if (!QFileInfo(jar).isFile()) {
        note(QStringLiteral("cannot find the loopback distributor at %1").arg(jar));
        return Failure;
    }
    if (!watchSignals()) {
        note(QStringLiteral("cannot watch for SIGINT and SIGTERM"));
        return Failure;
    }

    EmbeddedJvm jvm;
    QString error;
    if (!jvm.create({jar}, jvmOptions, &error)) {
        note(error);
        return Failure;
    }

    int exitCode;
    {
        Demo demo(options, &jvm);
        QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(&signalNotifier, &QSocketNotifier::activated, &demo, [&demo] {
            char bytes[16];
            while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
                // one interruption however many signals came
            }
            demo.interrupt();
        });
        QObject::connect(&demo, &Demo::finished, &app, &QCoreApplication::exit,
                         Qt::QueuedConnection);
        QTimer::singleShot(0, &demo, &Demo::start);
        exitCode = QCoreApplication::exec();
        // The connector releases its Java object here, while the JVM runs.
    }
    // stop() returns when the service's threads have ended, so none of them
    // calls into the library any more. No thread of this program but this
    // one is attached to the JVM, and the service's threads are daemons, so
    // DestroyJavaVM returns at once.
    jvm.callStaticVoid(LoopbackService, "stop");
    jvm.destroy();
    return exitCode;
}

#include "main.moc"
