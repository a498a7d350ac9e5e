// SPDX-License-Identifier: LGPL-2.1-or-later
// A small model of the connector's command queue, of the distributor's
// answers and of the event store that keeps every one of them until a
// connector that claimed its token takes it, checked step by step against
// real connectors in a real JVM.
//
// Three service names, each with at most one connector and one state file,
// go through random sequences of what an application and a distributor do:
// the connector's operations, construction and destruction, answers for the
// token in flight, for another connector's token, for a token nobody has and
// for the empty token, silence until a time limit passes, push messages,
// restarts over the state files and the store, an application busy while
// events come, and days without the application. After every step the model
// and the connectors must agree on the calls into Distributor, the states,
// endpoints, signals, running time limits, warnings, state files, the tokens
// claimed and the events kept.
//
// Events reach the connectors as on a device: through the shipped Inbox and
// EventStore (a receiver double hands each one over), which store every
// event and hand it over once a live connector has claimed its token, in a
// folder of their own, on a clock that the test sets forward and with small
// bounds. A connector claims its token once control is back in its event
// loop, after its construction and after its token changed; the event loop
// runs after every step unless the application is busy (from "hold" until
// "loop").
//
// A failing sequence is shrunk to a short one and printed as a line of steps
// that pastes into replay_data(). The sequences are reproducible from their
// seed. For a longer run by hand:
//   TIDEWIRE_MODEL_SEQUENCES=20000 TIDEWIRE_MODEL_STEPS=60 ./tst_model randomSequences
// and TIDEWIRE_MODEL_SEED=<n> starts from another seed than the fixed one.

#include "model.h"
#include "../common/modelsteps.h"
#include "../common/jvmfixture.h"
#include "../common/logrecorder.h"

#include <Tidewire/Connector>
#include <Tidewire/DistributorChooser>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMetaEnum>
#include <QtCore/QRandomGenerator>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtCore/QUuid>
#include <QtTest/QTest>

#include <array>
#include <chrono>
#include <memory>
#include <optional>

using Tidewire::Connector;
using Calls = QList<QStringList>;

using namespace ModelTest;

namespace {

// ---------------------------------------------------------------------------
// The real connectors beside the model

QTimer *limitTimer(const Connector &connector)
{
    return connector.findChild<QTimer *>(QStringLiteral("commandTimeout"));
}

// The store of the platform double, set and read through JNI on the test
// thread.
namespace Receiver {

constexpr char ClassName[] = "org/veltro/tidewire/StorePlatform";

QString storeFolder()
{
    return QDir(qEnvironmentVariable("XDG_CONFIG_HOME")).filePath(QStringLiteral("events"));
}

// Calls a static void method of the receiver double; a Java exception ends
// the test program, as in the fixture.
template <typename... Args>
void call(const char *method, const char *signature, Args... args)
{
    JNIEnv *e = JvmFixture::env();
    e->PushLocalFrame(16);
    const jclass receiver = e->FindClass(ClassName);
    if (receiver)
        e->CallStaticVoidMethod(receiver, e->GetStaticMethodID(receiver, method, signature),
                                args...);
    if (e->ExceptionCheck()) {
        e->ExceptionDescribe();
        qFatal("unexpected Java exception in StorePlatform.%s", method);
    }
    e->PopLocalFrame(nullptr);
}

// An empty store in its folder, on the clock of a sequence's start, in a
// new process.
void useEmptyStore()
{
    const QString folder = storeFolder();
    QDir(folder).removeRecursively();
    JNIEnv *e = JvmFixture::env();
    e->PushLocalFrame(4);
    call("useStore", "(Ljava/lang/String;IIJ)V",
         e->NewString(reinterpret_cast<const jchar *>(folder.utf16()), jsize(folder.size())),
         jint(StoreEvents), jint(StoreReserve), jlong(StartTime));
    e->PopLocalFrame(nullptr);
}

void newProcess()
{
    call("newProcess", "()V");
}

void later(int hours)
{
    call("later", "(J)V", jlong(hours) * 60 * 60 * 1000);
}

// {token, action, text, id, message} for each event kept, oldest first.
QList<QStringList> stored()
{
    return JvmFixture::takeRows(ClassName, "stored");
}

QStringList takeWarnings()
{
    QStringList lines;
    for (const QStringList &row : JvmFixture::takeRows("android/util/Log", "takeWarnings"))
        lines.append(row.value(0));
    return lines;
}

} // namespace Receiver

class Runner
{
public:
    Runner() { reset(); }
    ~Runner() { reset(); }

    // Runs the steps, checking after each; the failure names the step.
    QString run(const QList<Step> &steps)
    {
        reset();
        for (qsizetype i = 0; i < steps.size(); ++i) {
            const QString failure = execute(steps.at(i));
            if (!failure.isEmpty())
                return QStringLiteral("after step %1 (%2): %3")
                    .arg(i + 1)
                    .arg(stepText(steps.at(i)), failure);
        }
        return {};
    }

    // A random sequence of the given length from the seed; `steps` gets what
    // ran, up to and including a failing step.
    QString runRandom(quint32 seed, int length, QList<Step> *steps)
    {
        reset();
        QRandomGenerator random(seed);
        steps->clear();
        for (int i = 0; i < length; ++i) {
            steps->append(pick(random));
            const QString failure = execute(steps->last());
            if (!failure.isEmpty())
                return QStringLiteral("after step %1 (%2): %3")
                    .arg(i + 1)
                    .arg(stepText(steps->last()), failure);
        }
        return {};
    }

private:
    void reset()
    {
        for (auto &connector : real)
            connector.reset();
        JvmFixture::resetDistributor();
        JvmFixture::setUsableDistributors({TestDistributor, QStringLiteral("Test"), OtherDistributor,
                                           QStringLiteral("Other")});
        for (int slot = 0; slot < SlotCount; ++slot)
            QFile::remove(statePath(slot));
        Receiver::useEmptyStore();
        Receiver::takeWarnings();
        LogRecorder::takeWarnings();
        model = Model();
        held = false;
        seen.clear();
        for (QStringList &log : signalLogs)
            log.clear();
    }

    QString resolve(const TokenRef &ref) const
    {
        switch (ref.kind) {
        case TokenRef::OfSlot:
            return model.tokenOf(ref.index);
        case TokenRef::Seen:
            return ref.index <= seen.size() ? seen.at(ref.index - 1) : UnknownToken;
        case TokenRef::Unknown:
            return UnknownToken;
        case TokenRef::Empty:
            break;
        }
        return QString();
    }

    void create(int slot, bool distributor)
    {
        if (!distributor)
            JvmFixture::setSelectedDistributor(QString());
        real[slot] = std::make_unique<Connector>(service(slot));
        if (!distributor)
            JvmFixture::setSelectedDistributor(QStringLiteral("test-distributor"));
        Connector *connector = real[slot].get();
        QStringList *log = &signalLogs[slot];
        log->clear();
        QObject::connect(connector, &Connector::endpointChanged, connector,
                         [log](const QString &endpoint) {
                             log->append(QStringLiteral("endpointChanged ") + endpoint);
                         });
        QObject::connect(connector, &Connector::stateChanged, connector,
                         [log](Connector::State state) {
                             log->append(QStringLiteral("stateChanged ") + Model::stateName(state));
                         });
        QObject::connect(connector, &Connector::registrationFailureChanged, connector,
                         [log](Connector::RegistrationFailure failure) {
                             log->append(QStringLiteral("registrationFailureChanged ")
                                         + Model::failureName(failure));
                         });
        QObject::connect(
            connector, &Connector::messageReceived, connector, [log](const QByteArray &body) {
                log->append(QStringLiteral("messageReceived ") + QString::fromLatin1(body));
            });
        QObject::connect(connector, &Connector::vapidPublicKeyChanged, connector,
                         [log] { log->append(QStringLiteral("vapidPublicKeyChanged")); });
        QObject::connect(connector, &Connector::vapidPublicKeyRequiredChanged, connector,
                         [log] { log->append(QStringLiteral("vapidPublicKeyRequiredChanged")); });
        model.create(slot, distributor);
    }

    // Does one step to the model and to the connectors and compares them;
    // then, unless the application is busy, lets the event loop run and
    // compares them again.
    QString execute(const Step &step)
    {
        QString failure = act(step);
        if (!failure.isEmpty() || held)
            return failure;
        // What an event loop does between two of the application's calls
        // here: posted calls run, and those they post in turn. Timers do not
        // fire: time limits pass only in "expire" steps.
        for (int pass = 0; pass < 4; ++pass)
            QCoreApplication::sendPostedEvents();
        model.loop();
        failure = compare();
        return failure.isEmpty() ? failure : QStringLiteral("once the event loop ran: ") + failure;
    }

    // Does one step to the model and to the connectors, then compares them.
    QString act(const Step &step)
    {
        const int slot = step.slot;
        Connector *connector = real[slot].get();
        const bool exists = model.perService[slot].connector.has_value();
        switch (step.op) {
        case Op::Create:
        case Op::CreateWithoutDistributor:
            if (!exists)
                create(slot, step.op == Op::Create);
            break;
        case Op::Destroy:
            real[slot].reset();
            model.destroy(slot);
            break;
        case Op::Restart: {
            QList<int> live = model.liveOrder();
            for (int s : std::as_const(live)) {
                real[s].reset();
                model.destroy(s);
            }
            // A new process: the receiver starts afresh over the store.
            Receiver::newProcess();
            model.newProcess();
            std::sort(live.begin(), live.end());
            for (int s : std::as_const(live))
                create(s, true);
            break;
        }
        case Op::Register:
            if (exists) {
                const QString description = QStringLiteral("d") + QString::number(step.value);
                connector->registerClient(description);
                model.registerClient(slot, description);
            }
            break;
        case Op::Unregister:
            if (exists) {
                connector->unregisterClient();
                model.unregisterClient(slot);
            }
            break;
        case Op::Vapid:
            if (exists) {
                const VapidChoice &key = vapidChoices().at(step.value);
                connector->setVapidPublicKey(key.given);
                model.setVapidKey(slot, key);
            }
            break;
        case Op::Require:
            if (exists) {
                connector->setVapidPublicKeyRequired(step.value != 0);
                model.setRequired(slot, step.value != 0);
            }
            break;
        case Op::Keys:
            if (exists)
                model.publicKeyAsked(slot, connector->contentEncryptionPublicKey());
            break;
        case Op::Expire:
            // Silence: the limit passes at once instead of in real time.
            if (exists && limitTimer(*connector)->isActive())
                QMetaObject::invokeMethod(limitTimer(*connector), "timeout");
            if (exists)
                model.expire(slot);
            break;
        case Op::NewEndpoint: {
            const QString token = resolve(step.token);
            JvmFixture::newEndpoint(token, endpointValue(step.value));
            model.receive(ModelEvent::of(Op::NewEndpoint, token, endpointValue(step.value)));
            break;
        }
        case Op::RegistrationFailed: {
            const QString token = resolve(step.token);
            const QString reason =
                step.value == 2 ? QStringLiteral("NETWORK") : QStringLiteral("INTERNAL_ERROR");
            JvmFixture::registrationFailed(token, reason);
            model.receive(ModelEvent::of(Op::RegistrationFailed, token, reason));
            break;
        }
        case Op::Unregistered: {
            const QString token = resolve(step.token);
            JvmFixture::unregistered(token);
            model.receive(ModelEvent::of(Op::Unregistered, token));
            break;
        }
        case Op::Message: {
            // Message 3 comes without an id, as from most distributors.
            const QString token = resolve(step.token);
            const QByteArray body = "message " + QByteArray::number(step.value);
            const QString id
                = step.value == 3 ? QString() : QStringLiteral("id-%1").arg(step.value);
            JvmFixture::message(token, body, id);
            model.receive(ModelEvent::of(Op::Message, token, QString(), id, body));
            break;
        }
        case Op::Hold:
            held = true;
            break;
        case Op::Loop:
            held = false;
            break;
        case Op::Later:
            Receiver::later(step.value);
            model.later(step.value);
            break;
        case Op::Choose: {
            const QString name = step.value == 0 ? TestDistributor : OtherDistributor;
            Tidewire::DistributorChooser chooser;
            chooser.saveDistributor(name);
            model.choose(name);
            break;
        }
        case Op::Gone:
        case Op::Back: {
            const QString name = step.value == 0 ? TestDistributor : OtherDistributor;
            if (step.op == Op::Gone)
                model.missing.insert(name);
            else
                model.missing.remove(name);
            QStringList names = model.missing.values();
            names.sort();
            JvmFixture::setMissingDistributors(names.join(QLatin1Char(' ')));
            break;
        }
        }
        return compare();
    }

    // The calls into the platform since the last step, in order, each
    // request to a distributor with "@" and the distributor's name last. A
    // register call with a new token teaches the model that token.
    QString compareCalls()
    {
        Calls actual = JvmFixture::takeCalls();
        const Calls routed = JvmFixture::takeRoutedCalls();
        qsizetype next = 0;
        for (QStringList &call : actual) {
            if (call.first() == QLatin1String("register") || call.first() == QLatin1String("unregister")
                || call.first() == QLatin1String("acknowledge"))
                call.append(QLatin1Char('@') + (next < routed.size() ? routed.at(next++).first() : QString()));
        }
        const Calls expected = std::exchange(model.calls, {});
        const auto mismatch = [&] {
            const auto show = [](const Calls &calls) {
                QStringList lines;
                for (const QStringList &call : calls)
                    lines.append(call.join(QLatin1Char(' ')));
                return QLatin1Char('[') + lines.join(QStringLiteral("; ")) + QLatin1Char(']');
            };
            return QStringLiteral("calls into the platform: expected %1, got %2")
                .arg(show(expected), show(actual));
        };
        if (actual.size() != expected.size())
            return mismatch();
        for (qsizetype i = 0; i < actual.size(); ++i) {
            QStringList want = expected.at(i);
            const QStringList &got = actual.at(i);
            if (want.size() != got.size() || want.first() != got.first())
                return mismatch();
            if (want.first() == QLatin1String("register") && Model::isPlaceholder(want.at(1))) {
                // A new token: a braced random UUID that was never used.
                const QString token = got.at(1);
                const QUuid uuid(token);
                if (token.size() != 38 || !token.startsWith(QLatin1Char('{')) || uuid.isNull()
                    || uuid.version() != QUuid::Random || uuid.toString(QUuid::WithBraces) != token
                    || seen.contains(token) || token == UnknownToken)
                    return QStringLiteral("register with a token that is not new: ") + token;
                model.learnToken(want.at(1), token);
                want[1] = token;
            }
            if (want != got)
                return mismatch();
            const bool command = got.first() == QLatin1String("register")
                || got.first() == QLatin1String("unregister");
            if (command && !got.at(1).isEmpty() && !seen.contains(got.at(1)))
                seen.append(got.at(1));
        }
        return {};
    }

    QString compare()
    {
        if (!model.fault.isEmpty())
            return model.fault;
        QString failure = compareCalls();
        if (!failure.isEmpty())
            return failure;
        const QStringList warnings = LogRecorder::takeWarnings();
        if (warnings != model.warnings)
            return QStringLiteral("warnings: expected [%1], got [%2]")
                .arg(model.warnings.join(QStringLiteral("; ")),
                     warnings.join(QStringLiteral("; ")));
        model.warnings.clear();
        failure = compareStore();
        if (!failure.isEmpty())
            return failure;
        for (int slot = 0; slot < SlotCount; ++slot) {
            const std::optional<ModelConnector> &c = model.perService[slot].connector;
            if (c && c->hasDistributor && model.unregistering[slot] && c->inFlight == NoCommand
                && c->queue.isEmpty() && !c->token.isEmpty())
                return QLatin1Char(SlotNames[slot])
                    + QStringLiteral(": unregistered as the application asked, but the token "
                                     "stays for the next start to register again");
            failure = compareConnector(slot);
            if (failure.isEmpty())
                failure = compareFile(slot);
            if (!failure.isEmpty())
                return QLatin1Char(SlotNames[slot]) + QStringLiteral(": ") + failure;
        }
        return {};
    }

    // The events kept, the store's warnings, and which tokens are claimed:
    // those of the connectors, their files, the store and every token seen.
    QString compareStore()
    {
        const auto show = [](const QList<QStringList> &rows) {
            QStringList lines;
            for (const QStringList &row : rows)
                lines.append(row.join(QLatin1Char(' ')));
            return QLatin1Char('[') + lines.join(QStringLiteral("; ")) + QLatin1Char(']');
        };
        QList<QStringList> expected;
        QStringList tokens = seen;
        tokens.append(UnknownToken);
        for (const ModelEvent &event : std::as_const(model.store)) {
            expected.append({event.token, event.actionName(), event.text, event.id,
                             QString::fromLatin1(event.body)});
            tokens.append(event.token);
        }
        const QList<QStringList> stored = Receiver::stored();
        if (stored != expected)
            return QStringLiteral("events kept: expected %1, got %2")
                .arg(show(expected), show(stored));
        const QStringList warnings = Receiver::takeWarnings();
        const QStringList expectedWarnings = std::exchange(model.javaWarnings, {});
        if (warnings != expectedWarnings)
            return QStringLiteral("the store's warnings: expected [%1], got [%2]")
                .arg(expectedWarnings.join(QStringLiteral("; ")),
                     warnings.join(QStringLiteral("; ")));
        for (int slot = 0; slot < SlotCount; ++slot) {
            if (const std::optional<ModelConnector> &c = model.perService[slot].connector)
                tokens << c->token << c->claimed;
            if (const std::optional<ModelFile> &file = model.perService[slot].file)
                tokens.append(file->token);
        }
        tokens.removeDuplicates();
        for (const QString &token : std::as_const(tokens)) {
            if (token.isEmpty() || Model::isPlaceholder(token))
                continue;
            const bool claimed = JvmFixture::claims(token);
            if (claimed != model.claimed(token))
                return QStringLiteral("token %1 %2 claimed")
                    .arg(token, claimed ? QStringLiteral("is") : QStringLiteral("is not"));
        }
        return {};
    }

    QString compareConnector(int slot)
    {
        const Connector *connector = real[slot].get();
        std::optional<ModelConnector> &expected = model.perService[slot].connector;
        if (bool(connector) != expected.has_value())
            return QStringLiteral("connector exists: expected %1").arg(expected.has_value());
        if (!connector)
            return {};
        const auto differs = [](const char *what, const QString &want, const QString &got) {
            return QStringLiteral("%1: expected \"%2\", got \"%3\"")
                .arg(QLatin1String(what), want, got);
        };
        const QStringList signalLog = std::exchange(signalLogs[slot], {});
        const QStringList expectedSignals = std::exchange(expected->signalLog, {});
        if (signalLog != expectedSignals)
            return differs("signals", expectedSignals.join(QStringLiteral(", ")),
                           signalLog.join(QStringLiteral(", ")));
        if (connector->state() != expected->state)
            return differs("state", Model::stateName(expected->state),
                           Model::stateName(connector->state()));
        if (connector->endpoint() != expected->endpoint)
            return differs("endpoint", expected->endpoint, connector->endpoint());
        if (connector->vapidPublicKey() != expected->vapidKey)
            return differs("VAPID key", expected->vapidKey, connector->vapidPublicKey());
        if (connector->vapidPublicKeyRequired() != expected->vapidRequired)
            return QStringLiteral("VAPID key required: expected %1").arg(expected->vapidRequired);

        // A command in flight, and only then, waits with its time limit.
        const QTimer *timer = limitTimer(*connector);
        const char *const names[] = {"nothing", "a register", "an unregister"};
        const int running = !timer->isActive()               ? NoCommand
            : timer->intervalAsDuration() == RegisterLimit   ? Register
            : timer->intervalAsDuration() == UnregisterLimit ? Unregister
                                                             : -1;
        if (running != expected->inFlight)
            return QStringLiteral("in flight: expected %1, the time limit is for %2")
                .arg(QLatin1String(names[expected->inFlight]),
                     running < 0 ? QStringLiteral("%1 ms").arg(timer->interval())
                                 : QLatin1String(names[running]));
        // Registering means a register waits for its answer.
        if (connector->state() == Connector::Registering && running != Register)
            return QStringLiteral("Registering without a register in flight");
        return {};
    }

    QString compareFile(int slot)
    {
        const std::optional<ModelFile> &expected = model.perService[slot].file;
        const QString path = statePath(slot);
        if (QFile::exists(path) != expected.has_value())
            return QStringLiteral("state file exists: expected %1").arg(expected.has_value());
        if (!expected)
            return {};
        QSettings settings(path, QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("Client"));
        const auto entry = [&settings](const char *key) {
            return settings.value(QLatin1String(key)).toString();
        };
        const struct
        {
            const char *key;
            QString want;
            QString got;
        } entries[] = {
            {"Token", expected->token, entry("Token")},
            {"Endpoint", expected->endpoint, entry("Endpoint")},
            {"Description", expected->description, entry("Description")},
            {"VapidPublicKey", expected->vapidKey, entry("VapidPublicKey")},
            {"Distributor", expected->distributor, entry("Distributor")},
            {"VapidRequired",
             expected->vapidRequired ? QStringLiteral("true") : QStringLiteral("false"),
             settings.value(QStringLiteral("VapidRequired")).toBool() ? QStringLiteral("true")
                                                                      : QStringLiteral("false")},
            {"ContentEncryptionPublicKey", QString::fromLatin1(expected->publicKey.toHex()),
             QString::fromLatin1(settings.value(QStringLiteral("ContentEncryptionPublicKey"))
                                     .toByteArray()
                                     .toHex())},
        };
        for (const auto &e : entries)
            if (e.want != e.got)
                return QStringLiteral("state file's %1: expected \"%2\", got \"%3\"")
                    .arg(QLatin1String(e.key), e.want, e.got);
        return {};
    }

    // A step that the model's state makes interesting: answers mostly for a
    // token that waits for one, time limits that run, a few stray answers,
    // now and then a busy application or days without one.
    Step pick(QRandomGenerator &random) const
    {
        const auto chance = [&random](int percent) { return int(random.bounded(100)) < percent; };
        QList<int> live, dead, waiting, unclaimed;
        for (int slot = 0; slot < SlotCount; ++slot) {
            const auto &c = model.perService[slot].connector;
            (c ? live : dead).append(slot);
            if (c && c->inFlight != NoCommand)
                waiting.append(slot);
            if (c ? c->claimPending : model.perService[slot].file.has_value())
                unclaimed.append(slot);
        }
        const auto oneOf = [&random](const QList<int> &candidates) {
            return candidates.at(random.bounded(int(candidates.size())));
        };
        Step step;
        if (held ? chance(20) : chance(12)) {
            step.op = held ? Op::Loop : Op::Hold;
            return step;
        }
        if (chance(4)) {
            // The user chooses, uninstalls or installs again a distributor.
            const int roll = int(random.bounded(100));
            step.op = roll < 50 ? Op::Choose : roll < 75 ? Op::Gone : Op::Back;
            step.value = int(random.bounded(2));
            return step;
        }
        if (chance(3)) {
            // Within the time limit, at it (twice), or past it.
            step.op = Op::Later;
            step.value = std::array{1, 48, 97}[random.bounded(3)];
            return step;
        }
        // Sooner where events wait in the store for the connector to come.
        QList<int> awaited;
        for (int slot : std::as_const(dead)) {
            const QString token = model.tokenOf(slot);
            if (std::any_of(model.store.cbegin(), model.store.cend(),
                            [&token](const ModelEvent &kept) { return kept.token == token; }))
                awaited.append(slot);
        }
        if (live.isEmpty() || (!dead.isEmpty() && chance(10))
            || (!awaited.isEmpty() && chance(20))) {
            step.op = chance(4) ? Op::CreateWithoutDistributor : Op::Create;
            step.slot = awaited.isEmpty() || chance(30) ? oneOf(dead) : oneOf(awaited);
            return step;
        }
        step.slot = oneOf(live);
        const int roll = int(random.bounded(100));
        if (roll < 14) {
            step.op = Op::Register;
            step.value = 1 + int(random.bounded(2));
        } else if (roll < 24) {
            step.op = Op::Unregister;
        } else if (roll < 32) {
            step.op = Op::Vapid;
            step.value = int(random.bounded(int(vapidChoices().size())));
        } else if (roll < 37) {
            step.op = Op::Require;
            step.value = int(random.bounded(2));
        } else if (roll < 40) {
            step.op = Op::Keys;
        } else if (roll < 43) {
            step.op = Op::Destroy;
        } else if (roll < 46) {
            step.op = Op::Restart;
        } else if (roll < 56) {
            step.op = Op::Expire;
            if (!waiting.isEmpty())
                step.slot = oneOf(waiting);
        } else {
            step.op = roll < 68 ? Op::NewEndpoint
                : roll < 76     ? Op::RegistrationFailed
                : roll < 85     ? Op::Unregistered
                                : Op::Message;
            step.value = 1 + int(random.bounded(3));
            // Answers go mostly to a command in flight, messages to any
            // connector; the rest to tokens of the past, nobody or none.
            const int which = int(random.bounded(100));
            if (which < 72 || seen.isEmpty()) {
                // Some for a service whose token is not claimed yet, kept
                // for the connector to come.
                const bool answer = step.op != Op::Message && !waiting.isEmpty();
                step.token = {TokenRef::OfSlot, answer ? oneOf(waiting)
                                      : !unclaimed.isEmpty() && chance(60) ? oneOf(unclaimed)
                                                                           : oneOf(live)};
                if (which >= 72 && chance(50))
                    step.token = {TokenRef::Unknown, 0};
            } else if (which < 86) {
                step.token = {TokenRef::Seen, 1 + int(random.bounded(int(seen.size())))};
            } else if (which < 94) {
                step.token = {TokenRef::Unknown, 0};
            } else {
                step.token = {TokenRef::Empty, 0};
            }
        }
        return step;
    }

    Model model;
    bool held = false; // the application is busy: the event loop waits for "loop"
    std::array<std::unique_ptr<Connector>, SlotCount> real;
    std::array<QStringList, SlotCount> signalLogs;
    QStringList seen; // tokens registered or unregistered, in order of first use
};


int environmentNumber(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

} // namespace

class tst_Model : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void randomSequences();
    void replay_data();
    void replay();

private:
    // Every state file write syncs a temporary file, which costs
    // milliseconds on a disk: thousands of them go to memory where a
    // memory file system is at hand.
    QTemporaryDir configDir{QFileInfo(QStringLiteral("/dev/shm")).isWritable()
                                ? QStringLiteral("/dev/shm/tst_model-XXXXXX")
                                : QDir::tempPath() + QStringLiteral("/tst_model-XXXXXX")};
    std::unique_ptr<LogRecorder> log;
};

void tst_Model::initTestCase()
{
    QVERIFY(configDir.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configDir.path()));
    QString error;
    QVERIFY2(JvmFixture::start(&error), qPrintable(error));
    log = std::make_unique<LogRecorder>();
}

void tst_Model::cleanupTestCase()
{
    log.reset();
    const QStringList warnings = JvmFixture::jniWarnings();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
    QString error;
    QVERIFY2(JvmFixture::finish(&error), qPrintable(error));
}

void tst_Model::randomSequences()
{
    const int sequences = environmentNumber("TIDEWIRE_MODEL_SEQUENCES", 200);
    const int length = environmentNumber("TIDEWIRE_MODEL_STEPS", 40);
    const quint32 firstSeed = quint32(environmentNumber("TIDEWIRE_MODEL_SEED", 1));
    Runner runner;
    QList<Step> steps;
    for (int i = 0; i < sequences; ++i) {
        const quint32 seed = firstSeed + quint32(i);
        const QString failure = runner.runRandom(seed, length, &steps);
        if (failure.isEmpty())
            continue;
        const QList<Step> shrunk = shrink([&runner](const QList<Step> &s) { return !runner.run(s).isEmpty(); }, steps);
        // The printed line must replay as it is.
        const std::optional<QList<Step>> pasted = parseSteps(stepsText(shrunk));
        QVERIFY(pasted && stepsText(*pasted) == stepsText(shrunk));
        QFAIL(qPrintable(QStringLiteral("Seed %1 fails %2\nShrunk to %3 steps, which fail %4\n"
                                        "    QTest::newRow(\"seed %1\") << QStringLiteral(\"%5\");")
                             .arg(seed)
                             .arg(failure)
                             .arg(shrunk.size())
                             .arg(runner.run(*pasted), stepsText(shrunk))));
    }
}

// Sequences that once failed, shrunk, and a few that a reader can follow.
void tst_Model::replay_data()
{
    QTest::addColumn<QString>("steps");
    QTest::newRow("register, answered, unregister, answered")
        << QStringLiteral("a:create a:register:1 endpoint:a:1 a:unregister unregistered:a");
    // An unregistration that the application asked for used to leave the
    // token behind, and the next start registered it again: after the
    // distributor had dropped the registration (the Unregister completed at
    // once), and where it cancelled a stored registration's renewal that
    // waited for a VAPID key.
    QTest::newRow("seed 8: dropped after a silent register, then unregistered")
        << QStringLiteral("c:create c:register:2 c:expire unregistered:#1 c:unregister");
    QTest::newRow("dropped while registered, then unregistered")
        << QStringLiteral("a:create a:register:1 endpoint:a:1 unregistered:a a:unregister "
                          "unregistered:a restart");
    QTest::newRow("stored registration waits for a VAPID key, then unregistered")
        << QStringLiteral("b:create b:register:1 b:require:1 endpoint:b:1 restart b:unregister "
                          "b:expire restart");
    // A failure answered to the renewal of a registration that works is
    // ignored; a failed token is never sent again, also after a restart.
    QTest::newRow("renewal fails while the network is away")
        << QStringLiteral("a:create a:register:1 endpoint:a:1 restart failed:a:net message:a:1");
    QTest::newRow("internal error: one retry with a new token, then Error")
        << QStringLiteral("a:create a:keys a:register:1 failed:a failed:a endpoint:#1:1 restart "
                          "a:register:2");
    // A registration belongs to its distributor: the user moves the
    // application to another one, while it runs or while it does not, or
    // uninstalls it.
    QTest::newRow("moved to another distributor while running")
        << QStringLiteral("a:create b:create a:register:1 endpoint:a:1 choose:o endpoint:a:2 "
                          "message:a:1 restart");
    QTest::newRow("moved while the application was not running")
        << QStringLiteral("a:create a:register:1 endpoint:a:1 a:destroy choose:o a:create endpoint:a:2");
    QTest::newRow("moved while unregistering: not registered again")
        << QStringLiteral("a:create a:register:1 endpoint:a:1 a:unregister choose:o a:expire");
    QTest::newRow("a failure was the old distributor's")
        << QStringLiteral("a:create a:register:1 failed:a:net choose:o a:register:1 endpoint:a:1");
    QTest::newRow("uninstalled, noticed before the next command, chosen again")
        << QStringLiteral("a:create a:register:1 endpoint:a:1 gone:t a:unregister a:register:2 "
                          "choose:o endpoint:a:1");
    QTest::newRow("uninstalled while the application was not running")
        << QStringLiteral("a:create a:register:1 choose:o endpoint:a:1 a:destroy gone:o a:create "
                          "back:o a:register:1 choose:t");
    QTest::newRow("failed register waits for a VAPID key, then unregistered")
        << QStringLiteral("b:create b:register:1 failed:b b:require:1 b:register:1 b:unregister");

    // Events that no connector could take are kept, a message with an id
    // acknowledged at once, and the connector that comes gets them in order
    // once its event loop runs, behind them what came while it was made.
    QTest::newRow("kept until a connector comes")
        << QStringLiteral("a:create a:register:1 endpoint:a:1 a:destroy message:a:1 message:a:3 "
                          "hold a:create message:a:2 unregistered:a loop");
    QTest::newRow("answer to a busy application's registration")
        << QStringLiteral("hold a:create a:register:1 endpoint:a:1 loop");
    // The store is on disk: what a process kept, the next delivers, once;
    // a message sent again is acknowledged again and kept once.
    QTest::newRow("kept across restarts")
        << QStringLiteral("a:create a:register:1 endpoint:a:1 hold restart message:a:1 "
                          "message:a:2 restart message:a:1 loop restart");
    // An event that makes the connector forget its token ends the delivery:
    // the rest is not its to take.
    QTest::newRow("delivery ends with the token")
        << QStringLiteral("a:create a:register:1 endpoint:a:1 hold restart endpoint:a:1 "
                          "a:unregister unregistered:a message:a:1 loop");
    // Four days, to the millisecond, are within the limit; past it, the next
    // event that is kept drops what nobody claimed, with a warning.
    QTest::newRow("time limit")
        << QStringLiteral("endpoint:unknown:2 later:48 later:48 message:unknown:3 later:1 "
                          "message:unknown:1");
    // Full: a message is refused unacknowledged, the other events take the
    // reserve and then the place of the oldest of their kind.
    // A message sent again after a connector took it made the inbox throw
    // (and the receiver log the exception) instead of dropping it.
    QTest::newRow("seed 3: a message sent again after a connector took it")
        << QStringLiteral("a:create a:register:1 endpoint:a:1 message:a:1 message:a:1");
    // An unregistration that went unanswered made the connector forget its
    // token and keep claiming it: a message for it was handed over to
    // nobody, unacknowledged, where the store keeps and acknowledges it.
    QTest::newRow("seed 2: claim of a token forgotten at the time limit")
        << QStringLiteral("a:create a:register:1 endpoint:a:1 a:unregister a:expire message:#1:1");
    // Two unregistrations for one token at the same moment are files of the
    // same bytes: the next process reads them as one event copied.
    QTest::newRow("seed 122: the same event twice at one moment")
        << QStringLiteral("c:create unregistered:unknown unregistered:unknown c:register:1 "
                          "endpoint:c:3 restart");
    // Each token whose connector does not run gets its share of the store:
    // a's third message is refused while the store has room, which c's
    // running connector then takes.
    QTest::newRow("a share for each idle token")
        << QStringLiteral("a:create a:register:1 endpoint:a:1 b:create b:register:1 endpoint:b:1 "
                          "c:create c:register:1 endpoint:c:1 a:destroy b:destroy message:a:1 "
                          "message:b:1 message:a:2 message:a:3 hold message:c:1 loop");
    QTest::newRow("full store")
        << QStringLiteral("message:unknown:1 message:unknown:2 message:unknown:3 "
                          "message:unknown:3 message:unknown:3 endpoint:unknown:1 failed:unknown "
                          "unregistered:unknown");
}

void tst_Model::replay()
{
    QFETCH(QString, steps);
    const std::optional<QList<Step>> parsed = parseSteps(steps);
    QVERIFY2(parsed, "a step does not parse");
    Runner runner;
    const QString failure = runner.run(*parsed);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

QTEST_GUILESS_MAIN(tst_Model)
#include "tst_model.moc"
