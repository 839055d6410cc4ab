#pragma once
// Runs the real capture tools (tshark, capinfos) on a file and reads what they
// print, for the tests that check a capture with them.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <gtest/gtest.h>

namespace pcaptools {

struct ToolRun {
    int exitCode = -1;
    QByteArray out;
};

inline ToolRun runTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    ToolRun run;
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished(5000);
        ADD_FAILURE() << qPrintable(program) << " did not finish";
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    if (run.exitCode != 0)
        ADD_FAILURE() << qPrintable(program) << " failed: " << process.readAllStandardError().constData();
    return run;
}

struct Followed {
    QByteArray nodes[2];   // "address:port" as tshark prints them
    QByteArray bytes[2];
};

// Output of one or more `-z follow,tcp,raw,N`: node 0's data lines start at the
// margin, node 1's after a tab, each the hex of one segment.
inline QHash<int, Followed> parseFollow(const QByteArray &out)
{
    QHash<int, Followed> streams;
    Followed *current = nullptr;
    for (const QByteArray &line : out.split('\n')) {
        if (line.startsWith("Filter: tcp.stream eq ")) {
            current = &streams[line.mid(22).trimmed().toInt()];
        } else if (!current || line.startsWith("===") || line.startsWith("Follow:") || line.isEmpty()) {
            continue;
        } else if (line.startsWith("Node 0: ")) {
            current->nodes[0] = line.mid(8).trimmed();
        } else if (line.startsWith("Node 1: ")) {
            current->nodes[1] = line.mid(8).trimmed();
        } else {
            const int side = line.startsWith('\t') ? 1 : 0;
            current->bytes[side] += QByteArray::fromHex(line.trimmed());
        }
    }
    return streams;
}

inline QList<QByteArrayList> fieldRows(const QByteArray &out)
{
    QList<QByteArrayList> rows;
    for (const QByteArray &line : out.split('\n'))
        if (!line.isEmpty())
            rows.append(line.split('\t'));
    return rows;
}

} // namespace pcaptools
