#pragma once
// Load and memory runs through the program's main window, already listening
// toward the given destination: shared by the bounded tests and the benchmarks,
// which differ only in size and in what they do with the figures.

#include "stresspeers.h"
#include "uMain.h"

#include <QElapsedTimer>

namespace stress {

struct LoadOptions {
    int connections = 300;
    quint64 maxLength = 2 << 20;
    quint64 salt = 1;
    int early = 15;              // clients that send while the destination is out of reach
    int maxConnecting = 64;      // handshakes under way at once: a crowd arriving together
    int finishMs = 600'000;      // bound on the whole transfer
};

struct LoadReport {
    int connections = 0;
    int early = 0;
    int kinds[5] = {};
    quint64 bytesToDest = 0;     // sent by the clients
    quint64 bytesBack = 0;       // echoed back to the clients
    double seconds = 0;
    Descriptors fdBefore, fdPeak, fdAfter;   // fdPeak: the largest count of each kind seen
    int pairsPeak = 0;
    qint64 rssBefore = 0, rssPeak = 0;
    double connectMsMax = 0;
    bool earlyHeld = false;      // every early pair held its bytes pending until the destination was reached
    std::string earlySeen;       // when not: the pairs as last seen
    bool silentLeftAlone = false;// silent clients were still open, untouched, when the others were done
    bool finished = false;       // every client finished within the bound
    bool allClosed = false;      // no pair, no destination connection and no extra descriptor left
    std::vector<std::string> failures;
};

// The destination must be gated: the early clients are started while it
// cannot be reached, and the rest once their bytes are seen pending.
inline LoadReport runLoad(TMain &main, EchoDestination &dest, const LoadOptions &o)
{
    LoadReport r;
    const std::vector<Plan> plans = makePlans(o.connections, o.maxLength, o.salt, o.early);
    std::vector<Plan> early, rest;
    for (const Plan &p : plans) {
        (p.early ? early : rest).push_back(p);
        ++r.kinds[int(p.kind)];
    }
    r.connections = int(plans.size());
    r.early = int(early.size());
    TWSocketServer *server = main.WSocketServer.get();
    const auto pairAt = [server](int i) { return static_cast<TClient *>(server->Client(i)); };

    ClientDriver clients(server->boundPort(), o.maxConnecting);
    r.fdBefore = r.fdPeak = openDescriptors();
    r.rssBefore = r.rssPeak = residentBytes();
    const auto sample = [&] {
        const Descriptors d = openDescriptors();
        r.fdPeak.all = std::max(r.fdPeak.all, d.all);
        r.fdPeak.sockets = std::max(r.fdPeak.sockets, d.sockets);
        r.fdPeak.wakeups = std::max(r.fdPeak.wakeups, d.wakeups);
        r.pairsPeak = std::max(r.pairsPeak, server->ClientCount());
        r.rssPeak = std::max(r.rssPeak, residentBytes());
    };
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, &sampler, sample);
    sampler.start(100);

    QElapsedTimer clock;
    clock.start();
    clients.launch(early);
    r.earlyHeld = runUntil([&] {
        if (server->ClientCount() != int(early.size()))
            return false;
        for (int i = 0; i < server->ClientCount(); ++i) {
            TClient *pair = pairAt(i);
            if (pair->PendingData().isEmpty() || pair->RemoteSocket()->State() == wsConnected)
                return false;
        }
        return true;
    }, 30'000);
    if (!r.earlyHeld) {
        r.earlySeen = std::to_string(server->ClientCount()) + " of " + std::to_string(early.size()) + " pairs;";
        for (int i = 0; i < server->ClientCount(); ++i) {
            TClient *pair = pairAt(i);
            r.earlySeen += " pending " + std::to_string(pair->PendingData().size()) + ", outgoing state "
                + std::to_string(int(pair->RemoteSocket()->State())) + ";";
        }
    }
    dest.openGate();
    clients.launch(rest);

    const int silent = r.kinds[int(Kind::Silent)];
    r.finished = runUntil([&] { return clients.finished() - clients.finishedSilent() == r.connections - silent; },
                          o.finishMs, 20);
    r.seconds = double(clock.nsecsElapsed()) / 1e9;
    sample();
    r.silentLeftAlone = clients.finishedSilent() == 0;
    clients.releaseSilent();
    r.finished = runUntil([&] { return clients.finished() == r.connections; }, 30'000) && r.finished;

    // The pairs' orderly closers end once their peers have closed too.
    r.allClosed = runUntil([&] {
        return server->ClientCount() == 0 && dest.openConnections() == 0
            && openDescriptors().withoutWakeups() <= r.fdBefore.withoutWakeups();
    }, 90'000, 50);
    r.fdAfter = openDescriptors();

    const std::vector<ClientResult> results = clients.results();
    for (const ClientResult &c : results) {
        r.bytesToDest += c.sent;
        r.bytesBack += c.received;
        r.connectMsMax = std::max(r.connectMsMax, c.connectMs);
    }
    r.failures = verifyRun(results, dest.records());
    return r;
}

struct MemoryReport {
    double seconds = 0;
    quint64 sent = 0;            // by the source
    quint64 received = 0;        // by the destination, checked byte for byte
    bool intact = false;
    bool complete = false;       // everything sent arrived, then the orderly end
    qint64 rssBefore = 0;
    qint64 rssPeak = 0;
    // Largest (resident - before - bytes the destination had read) seen: what
    // the process held beyond the log's copy of the relayed bytes. Bytes the
    // relay has logged but the destination not yet read count against it.
    qint64 overheadPeak = 0;
    qint64 overheadPeakWhileSlow = 0;
    bool relayPaused = false;    // the relay was seen holding the source back
};

// A source sending as fast as it can through the relay toward a destination
// reading at its own pace; after ms the source stops and closes, the
// destination reads the rest at full speed.
inline MemoryReport runMemory(TMain &main, PacedReader &reader, quint64 key, int ms)
{
    MemoryReport r;
    TWSocketServer *server = main.WSocketServer.get();
    r.rssBefore = r.rssPeak = residentBytes();
    const auto sample = [&] {
        const qint64 rss = residentBytes();
        r.rssPeak = std::max(r.rssPeak, rss);
        r.overheadPeak = std::max(r.overheadPeak, rss - r.rssBefore - qint64(reader.received()));
        if (TWSocketClient *pair = server->Client(0))
            r.relayPaused = r.relayPaused || pair->Paused();
    };
    QElapsedTimer clock;
    clock.start();
    Source source(server->boundPort(), key);
    (void)runUntil([&] { sample(); return false; }, ms, 100);
    r.overheadPeakWhileSlow = r.overheadPeak;
    source.stopSending();
    reader.fullSpeed();
    (void)runUntil([&] {
        sample();
        return reader.ended() && server->ClientCount() == 0;
    }, 120'000, 100);
    sample();
    r.seconds = double(clock.nsecsElapsed()) / 1e9;
    r.sent = source.sent();
    r.received = reader.received();
    r.intact = reader.intact();
    r.complete = source.closed() && source.error() == 0 && reader.ended() && reader.error() == 0 && r.received == r.sent;
    return r;
}

} // namespace stress
