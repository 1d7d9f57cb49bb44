#pragma once

// What a process and everything it started cost the machine, from /proc: the
// web engine runs its zygote, renderers and utility processes as children, so
// a figure for one process alone says little.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QList>
#include <QString>

namespace pexal::test {

// `root` and its descendants. Chromium starts its processes from a launcher
// thread, so /proc/PID/task/PID/children would miss them: parents are read
// from every process's stat instead.
inline QList<qint64> processTree(qint64 root = QCoreApplication::applicationPid()) {
    QHash<qint64, qint64> parentOf;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // The parent follows the command name, which is in parentheses and
        // may itself hold spaces.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1)
            parentOf.insert(pid, fields[1].toLongLong());
    }
    QList<qint64> tree{root};
    for (qsizetype i = 0; i < tree.size(); ++i)
        for (auto it = parentOf.cbegin(); it != parentOf.cend(); ++it)
            if (it.value() == tree[i] && !tree.contains(it.key()))
                tree.append(it.key());
    return tree;
}

struct Footprint {
    // Proportional set size: shared pages split among the processes mapping
    // them, including unrelated ones. It drops when another program maps the
    // same libraries (a second engine test running alongside), so it is a
    // figure to report, not to compare across a run.
    qint64 pssKiB = 0;
    // The tree's own memory: anonymous and shared-memory pages, proportional
    // within the tree. Other programs cannot change it; leaks show here.
    qint64 ownKiB = 0;
    int openFiles = 0;
    int processes = 0;
    bool complete = true; // every process's smaps_rollup had the fields
};

inline Footprint footprint(qint64 root = QCoreApplication::applicationPid()) {
    Footprint f;
    for (const qint64 pid : processTree(root)) {
        QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
        if (!rollup.open(QIODevice::ReadOnly))
            continue; // it ended meanwhile
        bool sawPss = false;
        bool sawAnon = false;
        for (const QByteArray &line : rollup.readAll().split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon < 0)
                continue;
            const QByteArray name = line.left(colon);
            const qint64 kib = line.mid(colon + 1).trimmed().split(' ').first().toLongLong();
            if (name == "Pss") {
                f.pssKiB += kib;
                sawPss = true;
            } else if (name == "Pss_Anon" || name == "Pss_Shmem") {
                f.ownKiB += kib;
                sawAnon = true;
            }
        }
        f.complete = f.complete && sawPss && sawAnon;
        f.openFiles += int(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                               .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
                               .size());
        ++f.processes;
    }
    return f;
}

inline QString describe(const Footprint &f) {
    return QStringLiteral("%1 MiB own (%2 MiB PSS), %3 open files, %4 processes")
        .arg(f.ownKiB / 1024)
        .arg(f.pssKiB / 1024)
        .arg(f.openFiles)
        .arg(f.processes);
}

} // namespace pexal::test
