// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * The least durable work for storing push events in a folder, the floor
 * against which a store is measured on the same disk:
 *
 *   single   one event a file: write, fdatasync, rename, fsync of the folder
 *   batchN   N events in one file, committed as above, time per event
 *   log1     one event appended to an open log, then fdatasync
 *   logN     N events in one append, then fdatasync, time per event
 *
 * Usage: storefloor FOLDER [EVENTS [SIZE]] (default 200 events of 4096
 * octets). Makes a folder of its own inside FOLDER and removes it. Prints
 * one line per way: "floor WAY per_event_us p50=... p99=... mean=...".
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static double now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static void fail(const char *what)
{
    fprintf(stderr, "storefloor: %s: %s\n", what, strerror(errno));
    exit(1);
}

static int compare(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static void report(const char *way, double *samples, int count)
{
    double sum = 0;
    for (int i = 0; i < count; ++i)
        sum += samples[i];
    qsort(samples, (size_t)count, sizeof *samples, compare);
    int p99 = (int)(count * 0.99);
    if (p99 >= count)
        p99 = count - 1;
    printf("floor %-7s per_event_us p50=%.1f p99=%.1f mean=%.1f\n", way, samples[count / 2],
           samples[p99], sum / count);
    fflush(stdout);
}

static void write_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("write");
        }
        data += n;
        size -= (size_t)n;
    }
}

/* One commit of `batch` events in a file of their own; returns the time per event. */
static double commit_file(int dir, const char *data, size_t size, int batch, int serial)
{
    char temporary[64], final[64];
    snprintf(temporary, sizeof temporary, "%d.tmp", serial);
    snprintf(final, sizeof final, "%d.event", serial);
    double start = now_us();
    int fd = openat(dir, temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        fail("open");
    for (int i = 0; i < batch; ++i)
        write_all(fd, data, size);
    if (fdatasync(fd) != 0)
        fail("fdatasync");
    close(fd);
    if (renameat(dir, temporary, dir, final) != 0)
        fail("rename");
    if (fsync(dir) != 0)
        fail("fsync of the folder");
    double elapsed = now_us() - start;
    if (unlinkat(dir, final, 0) != 0) // outside the timing: a consumer's work
        fail("unlink");
    return elapsed / batch;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: storefloor FOLDER [EVENTS [SIZE]]\n");
        return 2;
    }
    int events = argc > 2 ? atoi(argv[2]) : 200;
    size_t size = argc > 3 ? (size_t)atol(argv[3]) : 4096;
    if (events < 32 || size == 0) {
        fprintf(stderr, "storefloor: at least 32 events of at least one octet\n");
        return 2;
    }
    char path[4096];
    snprintf(path, sizeof path, "%s/storefloor-XXXXXX", argv[1]);
    if (!mkdtemp(path))
        fail("mkdtemp");
    int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        fail("open of the folder");

    char *data = malloc(size * 32);
    double *samples = malloc(sizeof *samples * (size_t)events);
    if (!data || !samples)
        fail("malloc");
    for (size_t i = 0; i < size * 32; ++i)
        data[i] = (char)(i * 131 + 7);

    int serial = 0;
    for (int i = 0; i < events; ++i)
        samples[i] = commit_file(dir, data, size, 1, serial++);
    report("single", samples, events);

    static const int batches[] = {8, 32};
    for (int b = 0; b < 2; ++b) {
        int rounds = events / batches[b] > 8 ? events / batches[b] : 8;
        for (int i = 0; i < rounds; ++i)
            samples[i] = commit_file(dir, data, size, batches[b], serial++);
        char way[16];
        snprintf(way, sizeof way, "batch%d", batches[b]);
        report(way, samples, rounds);
    }

    int log = openat(dir, "log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0)
        fail("open of the log");
    // The log exists and is synced before it is timed, as a store's open log would be.
    if (fdatasync(log) != 0 || fsync(dir) != 0)
        fail("sync of the log");
    static const int appends[] = {1, 8, 32};
    for (int b = 0; b < 3; ++b) {
        int rounds = events / appends[b] > 8 ? events / appends[b] : 8;
        for (int i = 0; i < rounds; ++i) {
            double start = now_us();
            write_all(log, data, size * (size_t)appends[b]);
            if (fdatasync(log) != 0)
                fail("fdatasync of the log");
            samples[i] = (now_us() - start) / appends[b];
        }
        char way[16];
        snprintf(way, sizeof way, "log%d", appends[b]);
        report(way, samples, rounds);
    }
    close(log);
    unlinkat(dir, "log", 0);
    close(dir);
    if (rmdir(path) != 0)
        fail("rmdir");
    free(data);
    free(samples);
    return 0;
}
