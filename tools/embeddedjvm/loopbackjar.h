// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_LOOPBACKJAR_H
#define TIDEWIRE_LOOPBACKJAR_H

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QString>

// The loopback distributor's jar for a demo program: beside the build tree's
// program, or where the installation puts it relative to the installed
// program. tidewire_demo_program() defines the three paths for the target.
inline QString loopbackJar()
{
    const QString programDir
        = QFileInfo(QCoreApplication::applicationDirPath()).canonicalFilePath();
    if (programDir == QFileInfo(QStringLiteral(TIDEWIRE_DEMO_BUILD_DIR)).canonicalFilePath())
        return QStringLiteral(TIDEWIRE_LOOPBACK_BUILD_JAR);
    return QDir::cleanPath(programDir + QLatin1Char('/')
                           + QStringLiteral(TIDEWIRE_LOOPBACK_INSTALLED_JAR));
}

#endif
