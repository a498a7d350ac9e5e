// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_BENCHMARKS_BENCHTOOLS_H
#define TIDEWIRE_BENCHMARKS_BENCHTOOLS_H

// Timing for the benchmarks. The machines they run on are shared, and their
// load changes within seconds. So operations are timed in CPU time, which
// the time spent waiting for a core does not inflate, and every figure is a
// ratio of operations timed in turn, slice after slice, in one run: the
// medians over the rounds are reported, so that what remains of the load
// (caches, clock frequency) touches every operation alike.

#include <QtCore/QList>
#include <QtCore/QString>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>

#include <time.h>

namespace Bench {

// Runs an operation calls times and returns the nanoseconds per call. An
// operation that times itself elsewhere (another process) returns its own
// figure.
using Operation = std::function<double(qint64 calls)>;

// CPU time in nanoseconds: of the calling thread, or of the whole process
// (every thread, the JVM's included).
inline qint64 cpuTime(clockid_t clock = CLOCK_THREAD_CPUTIME_ID)
{
    timespec now{};
    clock_gettime(clock, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A local operation on this thread, timed around the loop.
inline Operation timed(std::function<void()> body)
{
    return [body = std::move(body)](qint64 calls) {
        const qint64 start = cpuTime();
        for (qint64 i = 0; i < calls; ++i)
            body();
        return double(cpuTime() - start) / double(calls);
    };
}

inline double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n == 0 ? 0.0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Result
{
    double nanoseconds; // median per call
    double ratio;       // median over the rounds of this / the first operation
};

// Times each operation in turn for about sliceMs, rounds times over, after a
// warm-up and a calibration of the number of calls per slice.
inline QList<Result> interleaved(const QList<Operation> &operations, int rounds = 41,
                                 double sliceMs = 10)
{
    QList<qint64> calls;
    for (const Operation &operation : operations) {
        operation(3); // warm-up: first allocations, lazy initialisation, JIT
        qint64 n = 4;
        double perCall = operation(n);
        while (perCall * double(n) < 10e6 && n < (qint64(1) << 30)) {
            n *= 4;
            perCall = operation(n);
        }
        calls.append(std::max<qint64>(1, qint64(sliceMs * 1e6 / std::max(perCall, 1.0))));
    }
    QList<QList<double>> times(operations.size());
    QList<QList<double>> ratios(operations.size());
    for (int round = 0; round < rounds; ++round) {
        // Forwards and backwards in turn, so that a change of load during a
        // round weighs on every operation alike.
        QList<double> slice(operations.size());
        for (qsizetype j = 0; j < operations.size(); ++j) {
            const qsizetype i = round % 2 ? operations.size() - 1 - j : j;
            slice[i] = operations[i](calls[i]);
        }
        for (qsizetype i = 0; i < operations.size(); ++i) {
            times[i].append(slice[i]);
            ratios[i].append(slice[i] / slice[0]);
        }
    }
    QList<Result> results;
    for (qsizetype i = 0; i < operations.size(); ++i)
        results.append({median(times[i]), median(ratios[i])});
    return results;
}

inline void printRow(const char *name, double nanoseconds, double ratio, const char *note = "")
{
    std::printf("  %-58s %9.1f us  %6.2fx%s\n", name, nanoseconds / 1000.0, ratio, note);
    std::fflush(stdout);
}

} // namespace Bench

#endif // TIDEWIRE_BENCHMARKS_BENCHTOOLS_H
