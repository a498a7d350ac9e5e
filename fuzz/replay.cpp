// SPDX-License-Identifier: LGPL-2.1-or-later
// Feeds files to a fuzz target's entry point, without libFuzzer: each file
// named on the command line, and each file in each folder named there, in
// order of name. Built with any compiler, it runs a target's corpus and the
// inputs that once made it fail as a regression test. A failing input ends
// the process (the target traps or a sanitizer reports); the last file
// named on standard output is the one.
//   NAME_replay FILE_OR_FOLDER...

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

int main(int argc, char *argv[])
{
    QStringList files;
    for (int i = 1; i < argc; ++i) {
        const QString path = QFile::decodeName(argv[i]);
        const QFileInfo info(path);
        if (info.isDir()) {
            const QDir dir(path);
            for (const QString &name : dir.entryList(QDir::Files, QDir::Name))
                files.append(dir.filePath(name));
        } else if (info.isFile()) {
            files.append(path);
        } else {
            std::fprintf(stderr, "replay: no such file or folder: %s\n", argv[i]);
            return 2;
        }
    }
    if (files.isEmpty()) {
        std::fprintf(stderr, "replay: no inputs\n");
        return 2;
    }
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    for (const QString &name : std::as_const(files)) {
        QFile file(name);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "replay: cannot read %s\n", qPrintable(name));
            return 2;
        }
        std::printf("%s\n", qPrintable(name));
        std::fflush(stdout);
        // A buffer of the input's own size, so that a sanitizer sees its
        // bounds as libFuzzer gives them.
        const QByteArray bytes = file.readAll();
        const std::size_t size = std::size_t(bytes.size());
        auto *copy = new uint8_t[size ? size : 1];
        std::copy(bytes.cbegin(), bytes.cend(), copy);
        LLVMFuzzerTestOneInput(copy, size);
        delete[] copy;
    }
    std::printf("replay: %lld inputs, no failure\n", qlonglong(files.size()));
    return 0;
}
