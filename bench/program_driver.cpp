// The program as a user starts it, for bench_program: the same start-up as
// main/main.cpp, then the local port, the destination and (optionally) the
// hex dump option are set through the real controls and Listen is clicked.
// It prints "listening <port>" and then answers commands on standard input,
// one per line:
//   reset  starts a measuring interval (paint count, timer lateness)
//   stats  "stats paints <n> bar_paints <n> status_paints <n> ms <interval> late_us <worst> late_cpu_us <cpu in it> late_at_ms <when>
//          busiest_cpu_us <most cpu between ticks> ticks <n> lines <n> entries <n>"
//   probe  "probe_us <median>": one 4 KiB entry appended and painted at once
//   notes  "notes <the log's entries by caption, with their bytes> memo <the memo's lines>", one line,
//          for a run that went wrong to say what the program saw
//   quit   closes the main window, which ends the program
//
//   bench_program_driver <local port> <destination port> [--dump] [--tick]
//                        [--tls] [--tls-destination] [--no-verify] [--ca-dir <dir>]
//
// --tick runs a 1 ms precise timer whose worst lateness stats reports.
// --tls, --tls-destination and --no-verify click Decrypt TLS, TLS to
// destination and Verify certificates (on at start); --ca-dir keeps the
// program's certificate authority in <dir>, and "ca <path of its PEM>" is
// printed before "listening", so a client can trust it.

#include "application.h"
#include "startup.h"
#include "latenessprobe.h"
#include "quietoffscreen.h"
#include "uLog.h"
#include "certauthority.h"
#include "uMain.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Counts the paints of one widget.
class PaintCounter : public QObject
{
public:
    using QObject::QObject;
    qint64 paints = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return QObject::eventFilter(watched, event);
    }
};

void typeInto(QLineEdit *edit, const QString &text)
{
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, text);
}

void say(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

double probeMicros(TLog *log)
{
    constexpr int kSamples = 51;
    QByteArray entry;
    while (entry.size() < 4096)
        entry += "PRIVMSG #probe :the quick brown fox jumps over the lazy dog\r\n";
    entry.truncate(4096);
    // A hidden log is shown by its first entry; paints only count once it is on screen.
    if (!log->isVisible()) {
        log->AddEntry(entry);
        if (!QTest::qWaitForWindowExposed(log, 10000))
            std::fprintf(stderr, "driver: the log window was never exposed\n");
    }
    std::vector<double> samples;
    QElapsedTimer t;
    for (int i = 0; i < kSamples; ++i) {
        t.start();
        log->AddEntry(entry);
        log->LogWnd->viewport()->repaint();
        samples.push_back(double(t.nsecsElapsed()) / 1000.0);
    }
    std::nth_element(samples.begin(), samples.begin() + kSamples / 2, samples.end());
    return samples[kSamples / 2];
}

// What the log and the memo hold, on one line: each caption in the order it
// first came, with how many entries and bytes it has, then the memo's lines.
QByteArray notes(const TLog *log, const TMain *main)
{
    const TLogStore &store = log->LogWnd->store();
    QStringList order;
    QHash<QString, std::pair<qint64, qint64>> byCaption;
    for (qint64 i = 0; i < store.entryCount(); ++i) {
        const TLogStore::Record r = store.record(i);
        auto it = byCaption.find(r.caption);
        if (it == byCaption.end()) {
            order << r.caption;
            it = byCaption.insert(r.caption, {0, 0});
        }
        ++it->first;
        it->second += r.data.size();
    }
    QStringList parts;
    for (const QString &caption : order)
        parts << QStringLiteral("%1: %2 entries, %3 bytes").arg(caption).arg(byCaption[caption].first).arg(byCaption[caption].second);
    const QString memo = main->Memo1->toPlainText().replace(u'\n', QStringLiteral(" | "));
    return "notes " + parts.join(QStringLiteral("; ")).toUtf8() + " memo " + memo.toUtf8();
}

} // namespace

int main(int argc, char **argv)
{
    quietOffscreenNotes();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    // Start-up as in main/main.cpp.
    QApplication app(argc, argv);
    const Application::Windows windows = Application::StartUp();
    TMain *Main = windows.Main;
    TLog *Log = windows.Log;

    const QStringList args = QApplication::arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: %s <local port> <destination port> [--dump] [--tick]\n", argv[0]);
        return 2;
    }
    typeInto(Main->LocalPoort, args.at(1));
    typeInto(Main->RemoteAddr, QStringLiteral("127.0.0.1"));
    typeInto(Main->RemotePort, args.at(2));
    if (args.contains(QStringLiteral("--dump")))
        Log->Debugstring1->trigger();
    const auto click = [&](const char *option, QCheckBox *box, bool wanted) {
        if (!args.contains(QLatin1String(option)))
            return true;
        box->click();
        return box->isChecked() == wanted;
    };
    if (!click("--tls", Main->TlsCheckBox, true) || !click("--tls-destination", Main->TlsDestinationCheckBox, true)
        || !click("--no-verify", Main->TlsVerifyCheckBox, false)) {
        std::fprintf(stderr, "driver: a TLS check box did not take the click\n");
        return 1;
    }
    if (const qsizetype at = args.indexOf(QStringLiteral("--ca-dir")); at > 0 && at + 1 < args.size()) {
        Main->setCertAuthorityDirectory(args.at(at + 1));
        QString error;
        // Made now rather than at the first ClientHello, so its path can be told.
        TCertAuthority *authority = Main->CertAuthority(&error);
        if (!authority) {
            std::fprintf(stderr, "driver: no certificate authority: %s\n", qPrintable(error));
            return 1;
        }
        say("ca " + QFile::encodeName(authority->certificatePath()));
    }
    QTest::mouseClick(Main->ListenBtn, Qt::LeftButton);
    if (Main->ListenBtnTag() != 1) {
        std::fprintf(stderr, "driver: Listen failed\n");
        return 1;
    }

    auto *paints = new PaintCounter(&app);
    Log->LogWnd->viewport()->installEventFilter(paints);
    auto *barPaints = new PaintCounter(&app);
    Log->LogWnd->verticalScrollBar()->installEventFilter(barPaints);
    Log->LogWnd->horizontalScrollBar()->installEventFilter(barPaints);
    auto *statusPaints = new PaintCounter(&app);
    for (QLabel *panel : Main->StatusPanels)
        panel->installEventFilter(statusPaints);
    auto *lateness = new LatenessProbe(&app);
    if (args.contains(QStringLiteral("--tick")))
        lateness->start();
    QElapsedTimer interval;
    interval.start();

    QByteArray input;
    auto *commands = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
    QObject::connect(commands, &QSocketNotifier::activated, &app, [&] {
        char buf[256];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            commands->setEnabled(false);
            Main->close();
            return;
        }
        input.append(buf, n);
        for (qsizetype end; (end = input.indexOf('\n')) >= 0; input.remove(0, end + 1)) {
            const QByteArray command = input.left(end).trimmed();
            if (command == "reset") {
                paints->paints = 0;
                barPaints->paints = 0;
                statusPaints->paints = 0;
                lateness->reset();
                interval.restart();
                say("ok");
            } else if (command == "stats") {
                say(QByteArray("stats paints ") + QByteArray::number(paints->paints) + " bar_paints "
                    + QByteArray::number(barPaints->paints) + " status_paints "
                    + QByteArray::number(statusPaints->paints) + " ms "
                    + QByteArray::number(interval.elapsed()) + " late_us "
                    + QByteArray::number(lateness->worstNs / 1000) + " late_cpu_us "
                    + QByteArray::number(lateness->worstCpuNs / 1000) + " late_at_ms "
                    + QByteArray::number(lateness->worstAtNs / 1000000) + " busiest_cpu_us "
                    + QByteArray::number(lateness->busiestCpuNs / 1000) + " ticks " + QByteArray::number(lateness->ticks)
                    + " lines " + QByteArray::number(Log->LogWnd->store().lineCount()) + " entries "
                    + QByteArray::number(Log->LogWnd->store().entryCount()));
            } else if (command == "probe") {
                say("probe_us " + QByteArray::number(probeMicros(Log), 'f', 1));
            } else if (command == "notes") {
                say(notes(Log, Main));
            } else if (command == "quit") {
                Main->close();
            }
        }
    });

    say("listening " + QByteArray::number(Main->WSocketServer->boundPort()));

    const int rc = QApplication::exec();
    Application::SetTerminated(true);
    Application::DestroyWindows(windows);
    return rc;
}
