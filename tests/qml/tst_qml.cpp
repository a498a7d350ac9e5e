// SPDX-License-Identifier: LGPL-2.1-or-later
// The QML tests' process: a JVM with the loopback distributor, as a desktop
// Qt Quick application runs it, and the "Loopback" object through which the
// tests act as the application server. The QML files import Tidewire as an
// application does, through the library that this program links.

#include "../common/testjvm.h"
#include "../integration/loopbackrecords.h"
#include "../integration/pushsender.h"

#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtQml/QQmlEngine>
#include <QtQml/qqml.h>
#include <QtQuickTest/quicktest.h>

#include <memory>

namespace {
constexpr char LoopbackService[] = "org/veltro/tidewire/LoopbackPushService";
}

// The application server and the push service's records, for QML.
class Loopback : public QObject
{
    Q_OBJECT

public:
    explicit Loopback(EmbeddedJvm *jvm)
        : m_jvm(jvm)
    { }

    // web-push encrypts the payload (base64url) for the keys and posts it
    // to the endpoint: {status, location, body} or {error}.
    Q_INVOKABLE QJsonObject send(const QString &endpoint, const QString &publicKey,
                                 const QString &authSecret, const QString &payload)
    {
        return sender().request(endpoint,
                                {QStringLiteral("--key=") + publicKey,
                                 QStringLiteral("--auth=") + authSecret,
                                 QStringLiteral("--payload=") + payload});
    }

    // A body of that many octets that is not encrypted.
    Q_INVOKABLE QJsonObject post(const QString &url, int size)
    {
        return sender().request(url, {QStringLiteral("--raw=%1").arg(size)});
    }

    // Ids of the messages that connectors acknowledged.
    Q_INVOKABLE QStringList acknowledged() const
    {
        QStringList ids;
        for (const QStringList &record : LoopbackRecords::read(m_jvm->env(), "acknowledgements"))
            ids.append(record.value(1));
        return ids;
    }

    // The distributor says it cannot deliver for now (TEMP_UNAVAILABLE) to
    // the registration of the endpoint.
    Q_INVOKABLE bool pause(const QString &endpoint)
    {
        JNIEnv *env = m_jvm->env();
        if (env->PushLocalFrame(8) != JNI_OK)
            return false;
        const jclass service = env->FindClass(LoopbackService);
        const jmethodID id =
            service ? env->GetStaticMethodID(service, "pause", "(Ljava/lang/String;)Z") : nullptr;
        const bool paused = id
            && env->CallStaticBooleanMethod(
                service, id,
                env->NewString(reinterpret_cast<const jchar *>(endpoint.utf16()),
                               jsize(endpoint.size())));
        if (env->ExceptionCheck()) {
            env->ExceptionDescribe();
            env->ExceptionClear();
        }
        env->PopLocalFrame(nullptr);
        return paused;
    }
    // Another distributor app appears, or goes with its registrations.
    Q_INVOKABLE bool install(const QString &distributor)
    {
        return callDistributor("install", distributor);
    }
    Q_INVOKABLE bool uninstall(const QString &distributor)
    {
        return callDistributor("uninstall", distributor);
    }

    // What an ArrayBuffer from QML holds.
    Q_INVOKABLE QString base64Url(const QByteArray &bytes) const
    {
        return QString::fromLatin1(
            bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    }

private:
    bool callDistributor(const char *method, const QString &argument)
    {
        JNIEnv *env = m_jvm->env();
        if (env->PushLocalFrame(8) != JNI_OK)
            return false;
        const jclass distributor = env->FindClass("org/veltro/tidewire/LoopbackPlatform");
        const jmethodID id = distributor
            ? env->GetStaticMethodID(distributor, method, "(Ljava/lang/String;)V")
            : nullptr;
        if (id)
            env->CallStaticVoidMethod(
                distributor, id,
                env->NewString(reinterpret_cast<const jchar *>(argument.utf16()),
                               jsize(argument.size())));
        const bool failed = env->ExceptionCheck();
        if (failed) {
            env->ExceptionDescribe();
            env->ExceptionClear();
        }
        env->PopLocalFrame(nullptr);
        return id && !failed;
    }

    const PushSender &sender()
    {
        // The service writes its certificate when the first connector
        // starts it.
        if (!m_sender)
            m_sender = std::make_unique<PushSender>(
                m_jvm->callStaticString(LoopbackService, "certificatePath"));
        return *m_sender;
    }

    EmbeddedJvm *const m_jvm;
    std::unique_ptr<PushSender> m_sender;
};

class Setup : public QObject
{
    Q_OBJECT

public Q_SLOTS:
    void applicationAvailable()
    {
        if (!m_config.isValid())
            qFatal("no temporary folder for the state files");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
        QString error;
        if (!TestJvm::start(m_jvm, {QStringLiteral(TIDEWIRE_LOOPBACK_JAR)}, &error))
            qFatal("%s", qPrintable(error));
        m_loopback = std::make_unique<Loopback>(&m_jvm);
        qmlRegisterSingletonInstance("TidewireTest", 1, 0, "Loopback", m_loopback.get());
    }

    // After the last test file: its engine and connectors are gone.
    void cleanupTestCase()
    {
        m_loopback.reset();
        m_jvm.callStaticVoid(LoopbackService, "stop");
        const QStringList warnings = TestJvm::jniWarnings();
        if (!warnings.isEmpty())
            qFatal("JNI warnings:\n%s", qPrintable(warnings.join(QLatin1Char('\n'))));
        QString error;
        if (!TestJvm::destroy(m_jvm, &error))
            qFatal("%s", qPrintable(error));
    }

private:
    QTemporaryDir m_config;
    EmbeddedJvm m_jvm;
    std::unique_ptr<Loopback> m_loopback;
};

QUICK_TEST_MAIN_WITH_SETUP(tst_qml, Setup)

#include "tst_qml.moc"
