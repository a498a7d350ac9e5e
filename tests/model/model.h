// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_TESTS_MODEL_H
#define TIDEWIRE_TESTS_MODEL_H

// The model of the connectors, the distributor and the event store that
// tst_model checks real connectors against, step by step.

#include "../common/modelsteps.h"
#include "../common/logrecorder.h"

#include <Tidewire/Connector>
#include <Tidewire/DistributorChooser>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMetaEnum>
#include <QtCore/QRandomGenerator>
#include <QtCore/QSet>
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

namespace ModelTest {

// ---------------------------------------------------------------------------
// The model

enum Command { NoCommand, Register, Unregister };

// What the state file holds, as far as the next connector reads it.
struct ModelFile
{
    QString token;
    QString endpoint;
    QString description;
    QString vapidKey;
    bool vapidRequired = false;
    QByteArray publicKey; // empty: no key set stored
    QString distributor;  // the distributor that holds the token
};

struct ModelConnector
{
    int slot = 0;
    int order = 0; // place in the order of creation
    bool hasDistributor = true;
    QString distributor;      // the bound distributor's name
    QString tokenDistributor; // the distributor that holds the token
    QString token; // may be a placeholder until the register call shows it
    QString endpoint;
    QString description;
    QString vapidKey; // as the connector keeps it
    bool vapidRequired = false;
    Connector::State state = Connector::Unregistered;
    Connector::RegistrationFailure failure = Connector::NoFailure; // why state is Error
    bool retried = false;         // the Register in flight is the retry after a failure
    Command inFlight = NoCommand; // sent, not yet answered; its time limit runs
    QList<Command> queue;         // waiting, oldest first
    QByteArray publicKey;         // content keys' public half; empty: none
    QStringList signalLog;        // expected since the last check
    QString claimed;              // the token whose events the receiver hands over to it
    bool claimPending = false;    // a claim waits for the event loop
    bool takePending = false;     // told that events wait: takes them when the event loop runs
};

// A distributor's event as the receiver takes it.
struct ModelEvent
{
    Op kind = Op::Message; // NewEndpoint, RegistrationFailed, Unregistered or Message
    QString token;
    QString text; // the endpoint or the reason
    QString id;   // a message's id; empty: none
    QByteArray body;
    qint64 time = 0;     // arrival on the store's clock
    qint64 sequence = 0; // place in the store

    static ModelEvent of(Op kind, const QString &token, const QString &text = {},
                         const QString &id = {}, const QByteArray &body = {})
    {
        ModelEvent event;
        event.kind = kind;
        event.token = token;
        event.text = text;
        event.id = id;
        event.body = body;
        return event;
    }

    bool hasId() const { return kind == Op::Message && !id.isEmpty(); }

    QString actionName() const
    {
        switch (kind) {
        case Op::NewEndpoint:
            return QStringLiteral("NEW_ENDPOINT");
        case Op::RegistrationFailed:
            return QStringLiteral("REGISTRATION_FAILED");
        case Op::Unregistered:
            return QStringLiteral("UNREGISTERED");
        default:
            return QStringLiteral("MESSAGE");
        }
    }
};

// How the receiver last saw a message id.
enum class Seen { Stored, Delivered };

// A call that waits in the event loop: a connector's claim, or its taking
// of the stored events it was told of.
struct LoopCall
{
    int slot;
    bool take;
};

class Model
{
public:
    struct ServiceState
    {
        std::optional<ModelConnector> connector;
        std::optional<ModelFile> file;
    };

    std::array<ServiceState, SlotCount> perService;
    Calls calls;          // expected calls into Distributor since the last check
    QStringList warnings; // expected since the last check
    QString fault;        // the model's own rules broken: a fault of the model

    QList<ModelEvent> store;    // what the event store keeps, oldest first
    bool storeRead = true;      // this process has read the store
    QList<LoopCall> loopQueue;  // claims and takes that wait for the event loop, in order
    qint64 now = StartTime;     // the store's clock
    QStringList javaWarnings;   // the store's warnings expected since the last check

    // Every live connector in order of creation: the order in which a
    // distributor callback reaches them.
    QList<int> liveOrder() const
    {
        QList<int> live;
        for (int slot = 0; slot < SlotCount; ++slot)
            if (perService[slot].connector)
                live.append(slot);
        std::sort(live.begin(), live.end(), [this](int x, int y) {
            return perService[x].connector->order < perService[y].connector->order;
        });
        return live;
    }

    // The token a step names by its service: the connector's, else the
    // state file's, else none.
    QString tokenOf(int slot) const
    {
        if (perService[slot].connector)
            return perService[slot].connector->token;
        return perService[slot].file ? perService[slot].file->token : QString();
    }

    void create(int slot, bool distributor)
    {
        ModelConnector &c = perService[slot].connector.emplace();
        c.slot = slot;
        c.order = nextOrder++;
        c.hasDistributor = distributor;
        // Whatever its token is when the event loop runs.
        c.claimPending = true;
        loopQueue.append({slot, false});
        if (const std::optional<ModelFile> &file = perService[slot].file) {
            c.token = file->token;
            c.endpoint = file->endpoint;
            c.description = file->description;
            c.vapidKey = file->vapidKey;
            c.vapidRequired = file->vapidRequired;
            c.publicKey = file->publicKey;
            // A file that exists but gives nothing to go on is named.
            if (c.token.isEmpty() && c.publicKey.isEmpty())
                warnings.append(LogRecorder::client(
                    QStringLiteral("The client state file \"%1\" holds no usable registration")
                        .arg(QDir::toNativeSeparators(statePath(slot)))));
        }
        if (const std::optional<ModelFile> &file = perService[slot].file)
            c.tokenDistributor = file->distributor;
        calls.append({QStringLiteral("selectDistributor"), QString()});
        // The double selects the saved distributor while it is installed,
        // else its own while that is.
        QString chosen;
        if (distributor)
            chosen = !saved.isEmpty() && !missing.contains(saved) ? saved
                : !missing.contains(TestDistributor)              ? TestDistributor
                                                                  : QString();
        bool moved = false;
        if (!c.token.isEmpty() && !c.tokenDistributor.isEmpty() && c.tokenDistributor != chosen) {
            // The registration belongs to its distributor: gone, it is
            // forgotten; another one chosen, it moves there.
            if (missing.contains(c.tokenDistributor)) {
                lose(slot);
                c.signalLog.clear();
                return;
            }
            if (chosen.isEmpty()) {
                chosen = c.tokenDistributor;
            } else {
                calls.append({QStringLiteral("unregister"), c.token, at(c.tokenDistributor)});
                forget(slot);
                moved = true;
            }
        }
        if (chosen.isEmpty()) {
            warnings.append(LogRecorder::client(NoDistributorFound));
            c.hasDistributor = false;
            c.state = Connector::NoDistributor;
        } else {
            bind(c, chosen);
            if (!c.token.isEmpty() && c.tokenDistributor.isEmpty())
                c.tokenDistributor = chosen; // a file of an earlier version
            // A stored registration is renewed with its stored token.
            if (!c.token.isEmpty() || moved)
                registerClient(c, c.description);
        }
        // Nobody can be connected while the constructor runs.
        c.signalLog.clear();
    }

    // The distributors the user has, as the double reports them.
    QSet<QString> missing;
    QString saved;

    // The user chose a distributor: saved, and every live connector moves
    // to it, in order of creation.
    void choose(const QString &name)
    {
        if (missing.contains(name)) {
            warnings.append(LogRecorder::client(
                QStringLiteral("Not saving \"%1\": it is not a UnifiedPush distributor that can be "
                               "used here")
                    .arg(name)));
            return;
        }
        if (saved != name) {
            calls.append({QStringLiteral("saveDistributor"), name});
            saved = name;
        }
        for (int slot : liveOrder())
            moveTo(slot, name);
    }

    void moveTo(int slot, const QString &name)
    {
        ModelConnector &c = *perService[slot].connector;
        if (name == c.distributor)
            return;
        const bool registered = !c.token.isEmpty();
        Command last = c.inFlight;
        for (Command command : std::as_const(c.queue))
            if (command != NoCommand)
                last = command;
        const bool again = registered && last != Unregister;
        if (registered) {
            c.inFlight = NoCommand;
            if (!missing.contains(c.tokenDistributor)) {
                calls.append({QStringLiteral("unregister"), c.token, at(c.tokenDistributor)});
            }
            forget(slot);
        }
        bind(c, name);
        // A failure was the old distributor's.
        if (c.state == Connector::NoDistributor || c.state == Connector::Error)
            changeState(c, Connector::Unregistered);
        if (again)
            registerClient(c, c.description);
        else
            runQueue(c);
    }

    // Tells the distributor nothing and keeps the state file.
    void destroy(int slot)
    {
        perService[slot].connector.reset();
        unregistering[slot] = false; // a request still queued dies with it
        // and so do its claim and its taking
        loopQueue.removeIf([slot](const LoopCall &call) { return call.slot == slot; });
    }

    // Whether a live connector has claimed the token: the receiver then
    // hands the token's events over rather than keeping them.
    bool claimed(const QString &token) const
    {
        return !token.isEmpty()
            && std::any_of(perService.cbegin(), perService.cend(), [&token](const ServiceState &s) {
                   return s.connector && s.connector->claimed == token;
               });
    }

    // What the distributor sends, as the receiver takes it: kept first,
    // and a message with an id acknowledged once kept; then each live
    // connector that has claimed its token is told, and takes it from the
    // store when its event loop runs. A message with an id seen lately is
    // dropped, and acknowledged again.
    void receive(ModelEvent event)
    {
        if (event.token.isEmpty())
            return; // the token says whose it is: the receiver drops it
        event.time = now;
        if (event.hasId()) {
            if (lookUp(event.token, event.id)) {
                storeAcknowledges(event);
                return;
            }
        }
        if (!keep(event))
            return;
        for (int slot : liveOrder()) {
            ModelConnector &c = *perService[slot].connector;
            if (c.claimed != event.token || c.takePending)
                continue;
            c.takePending = true;
            loopQueue.append({slot, true});
        }
    }

    // The event loop runs, in the order the calls were posted: a claim
    // takes the connector's token as it is now, and what the store kept for
    // that token is delivered; a take delivers what the store keeps for the
    // claimed token, unless a claim still waits.
    void loop()
    {
        while (!loopQueue.isEmpty()) {
            const LoopCall call = loopQueue.takeFirst();
            ModelConnector &c = *perService[call.slot].connector;
            if (call.take) {
                c.takePending = false;
                if (!c.claimPending && !c.claimed.isEmpty())
                    deliverStored(QString(c.claimed));
                continue;
            }
            c.claimPending = false;
            c.claimed = c.token;
            if (!c.token.isEmpty())
                deliverStored(QString(c.token));
        }
    }

    // Time passes on the store's clock; nothing else happens.
    void later(int hours) { now += qint64(hours) * 60 * 60 * 1000; }

    // A new process: what the receiver remembers goes, the store stays.
    void newProcess()
    {
        recentTokens.clear();
        recentIds.clear();
        storeRead = false;
    }

    void registerClient(int slot, const QString &description)
    {
        unregistering[slot] = false;
        registerClient(*perService[slot].connector, description);
    }

    void unregisterClient(int slot)
    {
        ModelConnector &c = *perService[slot].connector;
        unregistering[slot] = true;
        // A Register waiting at the tail would renew the registration that a
        // held token names: the Unregister replaces it rather than cancel it.
        if (!c.token.isEmpty() && !c.queue.isEmpty() && c.queue.last() == Register)
            c.queue.removeLast();
        queueCommand(c, Unregister);
    }

    // Whether the application's last request for the service's connector
    // was unregisterClient. Once that connector has nothing queued or in
    // flight, it holds no token that a restart would register again.
    std::array<bool, SlotCount> unregistering{};

    void setVapidKey(int slot, const VapidChoice &key)
    {
        ModelConnector &c = *perService[slot].connector;
        // Another spelling of the same key is the same key.
        if (key.kept == c.vapidKey)
            return;
        c.vapidKey = key.kept;
        c.signalLog.append(QStringLiteral("vapidPublicKeyChanged"));
        if (!c.token.isEmpty()) {
            unregistering[slot] = false;
            // The registration is renewed with the new key. The separator
            // keeps the Register from cancelling a queued Unregister.
            queueCommand(c, Unregister);
            queueCommand(c, NoCommand);
            queueCommand(c, Register);
        } else {
            runQueue(c); // a Register may have waited for a key
        }
    }

    void setRequired(int slot, bool required)
    {
        ModelConnector &c = *perService[slot].connector;
        if (required == c.vapidRequired)
            return;
        c.vapidRequired = required;
        c.signalLog.append(QStringLiteral("vapidPublicKeyRequiredChanged"));
        runQueue(c);
    }

    // contentEncryptionPublicKey() returned `key`: a key set is made on first
    // use and stored at once, and stays the same after that.
    void publicKeyAsked(int slot, const QByteArray &key)
    {
        ModelConnector &c = *perService[slot].connector;
        if (!c.publicKey.isEmpty()) {
            if (key != c.publicKey)
                fault = QStringLiteral("the public key changed");
            return;
        }
        if (key.size() != 65 || key.at(0) != 0x04) {
            fault = QStringLiteral("no usable key set was made");
            return;
        }
        c.publicKey = key;
        writeFile(slot);
    }

    // The time limit of the command in flight passes.
    void expire(int slot)
    {
        ModelConnector &c = *perService[slot].connector;
        switch (c.inFlight) {
        case Unregister:
            // As if the distributor had answered: the registration is gone.
            forget(slot);
            complete(c, Unregister);
            break;
        case Register:
            if (!c.endpoint.isEmpty()) {
                // An unanswered renewal: the registration stands, as after
                // a failure answered to it.
                if (c.state == Connector::Registering)
                    changeState(c, Connector::Registered);
                complete(c, Register);
                break;
            }
            // Token and endpoint stay: a late endpoint still registers.
            warnings.append(LogRecorder::client(RegistrationUnanswered));
            changeState(c, Connector::Error, Connector::NoAnswer);
            complete(c, Register);
            break;
        case NoCommand:
            break;
        }
    }

    // Distributor callbacks reach every live connector in order of creation;
    // each acts on its own token only.
    void newEndpoint(const QString &token, const QString &endpoint)
    {
        for (int slot : liveOrder()) {
            ModelConnector &c = *perService[slot].connector;
            if (token != c.token)
                continue;
            QString rewritten = endpoint;
            rewritten.replace(QStringLiteral("/UP?"), QStringLiteral("/message?"));
            if (rewritten != c.endpoint) {
                c.endpoint = rewritten;
                c.signalLog.append(QStringLiteral("endpointChanged ") + rewritten);
            }
            writeFile(slot);
            changeState(c, Connector::Registered);
            complete(c, Register);
        }
    }

    // A failure for a token with an endpoint is ignored (the registration
    // that gave it stands). Otherwise the token is given up, and a state
    // file that holds it keeps only the keys, or goes when it has none; an
    // internal error is tried once more at once with a new token when
    // nothing else waits.
    void registrationFailed(const QString &token, const QString &reason)
    {
        for (int slot : liveOrder()) {
            ModelConnector &c = *perService[slot].connector;
            if (token != c.token)
                continue;
            if (!c.endpoint.isEmpty()) {
                if (c.inFlight == Register && c.state == Connector::Registering)
                    changeState(c, Connector::Registered);
                complete(c, Register);
                continue;
            }
            const Connector::RegistrationFailure failure = reason == QLatin1String("NETWORK")
                ? Connector::NetworkError
                : Connector::InternalError;
            c.token.clear();
            c.tokenDistributor.clear();
            tokenChanged(c);
            if (perService[slot].file) {
                if (!c.publicKey.isEmpty())
                    writeFile(slot);
                else
                    perService[slot].file.reset();
            }
            if (failure == Connector::InternalError && c.inFlight == Register && !c.retried
                && c.queue.isEmpty()) {
                c.retried = true;
                c.inFlight = NoCommand;
                c.token = QStringLiteral("?new-") + QString::number(c.order);
                c.tokenDistributor = c.distributor;
                tokenChanged(c);
                send(c, Register, {QStringLiteral("register"), c.token, c.description, c.vapidKey, at(c.distributor)});
                continue;
            }
            changeState(c, Connector::Error, failure);
            complete(c, Register);
        }
    }

    void unregistered(const QString &token)
    {
        for (int slot : liveOrder()) {
            ModelConnector &c = *perService[slot].connector;
            // Another client's answer neither changes nor completes anything:
            // each connector waits for its own (or its time limit).
            if (!token.isEmpty() && token != c.token)
                continue;
            if (token.isEmpty() || c.inFlight == Unregister) {
                forget(slot);
            } else {
                // The distributor dropped us: the token stays, so that a
                // later registerClient registers with it again.
                c.endpoint.clear();
                c.signalLog.append(QStringLiteral("endpointChanged "));
                changeState(c, Connector::Unregistered);
                writeFile(slot);
            }
            complete(c, Unregister);
        }
    }

    // A push message reaches the connector that holds its token, which emits
    // it (as it came: these bodies do not decrypt, which a connector with
    // keys says) and acknowledges it to its distributor when it carries an
    // id: one from the store comes without, acknowledged when it was kept.
    void message(const QString &token, const QByteArray &body, const QString &id)
    {
        for (int slot : liveOrder()) {
            ModelConnector &c = *perService[slot].connector;
            if (token != c.token)
                continue;
            // Shorter than an "aes128gcm" header (RFC 8188, section 2.1).
            if (!c.publicKey.isEmpty())
                warnings.append(
                    LogRecorder::client(QStringLiteral("Encrypted message is too short!")));
            c.signalLog.append(QStringLiteral("messageReceived ") + QString::fromLatin1(body));
            if (!id.isEmpty() && c.hasDistributor)
                calls.append({QStringLiteral("acknowledge"), token, id, at(c.distributor)});
        }
    }

    // A register call showed the token that the model could not know.
    void learnToken(const QString &placeholder, const QString &token)
    {
        for (ServiceState &slot : perService) {
            if (slot.connector && slot.connector->token == placeholder)
                slot.connector->token = token;
            if (slot.file && slot.file->token == placeholder)
                slot.file->token = token;
            if (slot.connector && slot.connector->claimed == placeholder)
                slot.connector->claimed = token;
        }
    }

    static bool isPlaceholder(const QString &token) { return token.startsWith(QLatin1Char('?')); }

private:
    // A connector lets its claim go when its token changes, and claims the
    // new one once the event loop runs.
    void tokenChanged(ModelConnector &c)
    {
        c.claimed.clear();
        if (!c.claimPending && !c.token.isEmpty()) {
            c.claimPending = true;
            loopQueue.append({c.slot, false});
        }
    }

    // Fans the event out to the live connectors.
    void handOver(const ModelEvent &event, const QString &id)
    {
        switch (event.kind) {
        case Op::NewEndpoint:
            newEndpoint(event.token, event.text);
            break;
        case Op::RegistrationFailed:
            registrationFailed(event.token, event.text);
            break;
        case Op::Unregistered:
            unregistered(event.token);
            break;
        default:
            message(event.token, event.body, id);
            break;
        }
    }

    // A new process reads the store when it first writes or delivers, and
    // takes two files of the same bytes (the same event at the same time)
    // for one copied event.
    void readStore()
    {
        if (storeRead)
            return;
        storeRead = true;
        QList<ModelEvent> distinct;
        for (const ModelEvent &event : std::as_const(store)) {
            const bool copy = std::any_of(distinct.cbegin(), distinct.cend(), [&event](const ModelEvent &e) {
                return e.kind == event.kind && e.token == event.token && e.text == event.text
                    && e.id == event.id && e.body == event.body && e.time == event.time;
            });
            if (copy)
                javaWarnings.append(QStringLiteral("Dropping a second copy of a stored event"));
            else
                distinct.append(event);
        }
        store = distinct;
    }

    // The store keeps the event, unless it is a message kept already or
    // there is no room: then a message is refused without an
    // acknowledgement, so that the distributor may send it again, and the
    // other events make room by dropping the oldest of their kind. What is
    // older than the time limit goes first.
    // True when it was stored now.
    bool keep(ModelEvent event)
    {
        readStore();
        dropExpired(QString());
        const bool keptAlready = event.hasId()
            && std::any_of(store.cbegin(), store.cend(), [&event](const ModelEvent &kept) {
                   return kept.hasId() && kept.token == event.token && kept.id == event.id;
               });
        if (!keptAlready) {
            if (event.kind == Op::Message) {
                if (store.size() + 1 > StoreEvents
                    || (!claimed(event.token) && !withinShare(event.token))) {
                    javaWarnings.append(QStringLiteral(
                        "Event store full: refusing MESSAGE without acknowledging it, so that the "
                        "distributor may send it again"));
                    return false;
                }
            } else {
                while (store.size() + 1 > StoreEvents + StoreReserve) {
                    const auto oldest = std::find_if(store.begin(), store.end(),
                                                     [](const ModelEvent &kept) {
                                                         return kept.kind != Op::Message;
                                                     });
                    if (oldest == store.end()) {
                        javaWarnings.append(QStringLiteral("Event store full: refusing ")
                                            + event.actionName());
                        return false;
                    }
                    javaWarnings.append(QStringLiteral("Event store full: dropping a stored ")
                                        + oldest->actionName()
                                        + QStringLiteral(" to make room for a newer one"));
                    store.erase(oldest);
                }
            }
            event.sequence = nextSequence++;
            store.append(event);
        }
        if (event.hasId()) {
            remember(event, Seen::Stored);
            storeAcknowledges(event);
        }
        return !keptAlready;
    }

    // A message of a token whose connector does not run may use all but an
    // eighth of the room, shared evenly between the tokens that have
    // messages stored: one idle token's backlog never refuses a running
    // connector's message.
    bool withinShare(const QString &token) const
    {
        const qsizetype events = StoreEvents - StoreEvents / 8;
        qsizetype mine = 0;
        QSet<QString> tokens;
        for (const ModelEvent &kept : std::as_const(store)) {
            if (kept.kind != Op::Message)
                continue;
            tokens.insert(kept.token);
            if (kept.token == token)
                ++mine;
        }
        const qsizetype sharing = tokens.size() + (mine == 0 ? 1 : 0);
        return store.size() + 1 <= events && mine + 1 <= std::max<qsizetype>(1, events / sharing);
    }

    // In order, each once; a message whose id went to a connector already
    // is dropped. Delivery stops, keeping the rest, once no connector claims
    // the token any more (an event made its connector forget it).
    void deliverStored(const QString &token)
    {
        readStore();
        dropExpired(token);
        QList<ModelEvent> batch;
        std::copy_if(store.cbegin(), store.cend(), std::back_inserter(batch),
                     [&token](const ModelEvent &kept) { return kept.token == token; });
        for (const ModelEvent &event : std::as_const(batch)) {
            if (!claimed(token))
                break;
            store.removeIf(
                [&event](const ModelEvent &kept) { return kept.sequence == event.sequence; });
            if (event.hasId()) {
                const std::optional<Seen> seen = lookUp(token, event.id);
                if (seen == Seen::Delivered)
                    continue;
            }
            handOver(event, QString());
            if (event.hasId())
                remember(event, Seen::Delivered);
        }
    }

    // Events older than the time limit go at the store's next write or
    // delivery, but those of the token being delivered.
    void dropExpired(const QString &claimedToken)
    {
        store.removeIf([&](const ModelEvent &kept) {
            if (now - kept.time <= StoreMaxAge || kept.token == claimedToken)
                return false;
            javaWarnings.append(QStringLiteral("Dropping a stored %1 older than %2 hours: no "
                                               "connector claimed its token")
                                    .arg(kept.actionName())
                                    .arg(StoreMaxAgeHours));
            return true;
        });
    }

    // The platform acknowledges to the distributor that holds the token.
    void storeAcknowledges(const ModelEvent &event)
    {
        calls.append({QStringLiteral("acknowledge"), event.token, event.id,
                      at(QStringLiteral("test-distributor"))});
    }

    // The message ids the receiver remembers, per token; looking a token up
    // keeps it longer.
    std::optional<Seen> lookUp(const QString &token, const QString &id)
    {
        const auto ids = recentIds.constFind(token);
        if (ids == recentIds.cend())
            return std::nullopt;
        recentTokens.removeOne(token);
        recentTokens.append(token);
        const auto seen = ids->constFind(id);
        return seen == ids->cend() ? std::nullopt : std::optional<Seen>(*seen);
    }

    void remember(const ModelEvent &event, Seen how)
    {
        if (recentIds.contains(event.token)) {
            recentTokens.removeOne(event.token);
        } else if (recentTokens.size() == RecentTokens) {
            recentIds.remove(recentTokens.takeFirst());
        }
        recentTokens.append(event.token);
        recentIds[event.token].insert(event.id, how);
    }

    QStringList recentTokens; // least recently looked at first
    QHash<QString, QHash<QString, Seen>> recentIds;
    qint64 nextSequence = 0;

    void registerClient(ModelConnector &c, const QString &description)
    {
        c.description = description; // also when the Register is dropped
        queueCommand(c, Register);
    }

    // The queue never holds the same command twice in a row; a Register and
    // an Unregister that meet at its tail cancel each other. A command equal
    // to the one in flight is dropped when nothing waits.
    void queueCommand(ModelConnector &c, Command command)
    {
        if (!c.queue.isEmpty()) {
            const Command last = c.queue.last();
            if (command == last)
                return;
            if ((command == Register && last == Unregister)
                || (command == Unregister && last == Register)) {
                c.queue.removeLast();
                return;
            }
        } else if (command == c.inFlight) {
            return;
        }
        c.queue.append(command);
        runQueue(c);
    }

    // One command in flight at a time; a Register waits while a VAPID key is
    // required and missing.
    void runQueue(ModelConnector &c)
    {
        while (c.inFlight == NoCommand && c.hasDistributor && !c.queue.isEmpty()) {
            if (c.queue.first() == Register && c.vapidRequired && c.vapidKey.isEmpty())
                return;
            switch (c.queue.takeFirst()) {
            case Unregister:
                // Complete at once when nothing is registered (after a
                // failure too); a token kept after the distributor dropped
                // it, or stored and not yet renewed, still names a
                // registration.
                if (c.token.isEmpty()) {
                    if (c.state == Connector::Error)
                        changeState(c, Connector::Unregistered);
                    break;
                }
                if (missing.contains(c.distributor)) {
                    lose(c.slot); // the Unregister goes with the registration
                    return;
                }
                send(c, Unregister, {QStringLiteral("unregister"), c.token, at(c.distributor)});
                break;
            case Register:
                if (c.state == Connector::Registered)
                    break; // registered already: complete at once
                if (missing.contains(c.distributor)) {
                    lose(c.slot);
                    c.queue.prepend(Register); // waits for a distributor
                    return;
                }
                if (!c.vapidKey.isEmpty() && !isUsable(c.vapidKey)) {
                    // Never sent: a distributor would ignore it and leave the
                    // connector waiting.
                    warnings.append(LogRecorder::client(NotRegistering));
                    changeState(c, Connector::Error, Connector::UnusableVapidKey);
                    break;
                }
                changeState(c, Connector::Registering);
                c.retried = false;
                if (c.token.isEmpty()) {
                    c.token = QStringLiteral("?new-") + QString::number(c.order);
                    tokenChanged(c);
                }
                c.tokenDistributor = c.distributor;
                send(c, Register, {QStringLiteral("register"), c.token, c.description, c.vapidKey, at(c.distributor)});
                break;
            case NoCommand:
                break; // a separator
            }
        }
    }

    // The last element of a request: the distributor it goes to.
    static QString at(const QString &distributor) { return QLatin1Char('@') + distributor; }

    void send(ModelConnector &c, Command command, const QStringList &call)
    {
        if (c.inFlight != NoCommand)
            fault = QStringLiteral("the model sent while a command was in flight");
        c.inFlight = command;
        calls.append(call);
    }

    // The answer to the command in flight, if it is that command; then the
    // queue moves on.
    void complete(ModelConnector &c, Command answered)
    {
        if (c.inFlight == answered)
            c.inFlight = NoCommand;
        runQueue(c);
    }

    // Token, endpoint and state file go; description, VAPID settings and
    // keys stay and are written again with the next write.
    void forget(int slot, Connector::State state = Connector::Unregistered)
    {
        ModelConnector &c = *perService[slot].connector;
        c.token.clear();
        c.tokenDistributor.clear();
        tokenChanged(c);
        c.endpoint.clear();
        c.signalLog.append(QStringLiteral("endpointChanged "));
        perService[slot].file.reset();
        changeState(c, state);
    }

    // The distributor of the registration is gone: forgotten as if it had
    // unregistered the connector, which waits in NoDistributor.
    void lose(int slot)
    {
        ModelConnector &c = *perService[slot].connector;
        warnings.append(LogRecorder::client(
            QStringLiteral("The UnifiedPush distributor \"%1\" is no longer installed: the "
                           "registration is gone")
                .arg(c.tokenDistributor.isEmpty() ? c.distributor : c.tokenDistributor)));
        c.inFlight = NoCommand;
        c.hasDistributor = false;
        c.distributor.clear();
        forget(slot, Connector::NoDistributor);
    }

    void bind(ModelConnector &c, const QString &name)
    {
        c.distributor = name;
        c.hasDistributor = true;
    }

    // The failure goes with Error only; its signal comes first.
    void changeState(ModelConnector &c, Connector::State state,
                     Connector::RegistrationFailure failure = Connector::NoFailure)
    {
        if (failure != c.failure) {
            c.failure = failure;
            c.signalLog.append(QStringLiteral("registrationFailureChanged ") + failureName(failure));
        }
        if (state == c.state)
            return;
        c.state = state;
        c.signalLog.append(QStringLiteral("stateChanged ") + stateName(state));
    }

    // A write sets every entry it knows and removes none: stored keys stay
    // when the connector has none in memory.
    void writeFile(int slot)
    {
        const ModelConnector &c = *perService[slot].connector;
        const QByteArray storedKey
            = perService[slot].file ? perService[slot].file->publicKey : QByteArray();
        perService[slot].file = ModelFile{c.token,
                                          c.endpoint,
                                          c.description,
                                          c.vapidKey,
                                          c.vapidRequired,
                                          c.publicKey.isEmpty() ? storedKey : c.publicKey,
                                          c.tokenDistributor};
    }

    static bool isUsable(const QString &key)
    {
        for (const VapidChoice &choice : vapidChoices())
            if (choice.kept == key)
                return choice.usable;
        return false;
    }

public:
    static QString stateName(Connector::State state)
    {
        return QString::fromLatin1(QMetaEnum::fromType<Connector::State>().valueToKey(state));
    }

    static QString failureName(Connector::RegistrationFailure failure)
    {
        return QString::fromLatin1(
            QMetaEnum::fromType<Connector::RegistrationFailure>().valueToKey(failure));
    }

private:
    int nextOrder = 0;
};

} // namespace ModelTest

#endif // TIDEWIRE_TESTS_MODEL_H
