// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_TESTS_LOGRECORDER_H
#define TIDEWIRE_TESTS_LOGRECORDER_H

// Records warnings with their logging category, so that tests can assert
// exactly which warnings a step wrote and where. Qt 6.4's QTest has no
// failOnWarning; a test compares takeWarnings() with what it expects.

#include <QtCore/QMutex>
#include <QtCore/QStringList>
#include <QtCore/QtGlobal>

class LogRecorder
{
public:
    LogRecorder() { previous = qInstallMessageHandler(&LogRecorder::handle); }
    ~LogRecorder() { qInstallMessageHandler(previous); }
    LogRecorder(const LogRecorder &) = delete;
    LogRecorder &operator=(const LogRecorder &) = delete;

    // "category: text" for every warning or worse since the last take.
    static QStringList takeWarnings()
    {
        QMutexLocker lock(&mutex());
        return std::exchange(warnings(), {});
    }

    // Lines of a category at any level, e.g. debug lines once enabled.
    static QStringList takeLines(const char *category)
    {
        QMutexLocker lock(&mutex());
        QStringList taken;
        QStringList &all = lines();
        for (auto it = all.begin(); it != all.end();) {
            if (it->startsWith(QLatin1String(category) + QLatin1String(": "))) {
                taken.append(it->mid(qsizetype(qstrlen(category)) + 2));
                it = all.erase(it);
            } else {
                ++it;
            }
        }
        return taken;
    }

    static QString client(const QString &text)
    {
        return QStringLiteral("org.veltro.tidewire.client: ") + text;
    }
    static QString plain(const QString &text) { return QStringLiteral("default: ") + text; }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        const QString line = QLatin1String(context.category ? context.category : "default")
            + QLatin1String(": ") + text;
        QMutexLocker lock(&mutex());
        lines().append(line);
        if (type != QtDebugMsg && type != QtInfoMsg)
            warnings().append(line);
    }
    static QMutex &mutex()
    {
        static QMutex m;
        return m;
    }
    static QStringList &warnings()
    {
        static QStringList w;
        return w;
    }
    static QStringList &lines()
    {
        static QStringList l;
        return l;
    }

    QtMessageHandler previous = nullptr;
};

#endif
