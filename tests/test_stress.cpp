// Load, bounded memory and the long-line bound through the whole program: its
// real windows under the offscreen platform, listening as a user starts them,
// with loopback peers that check every byte.

#include "mainfixture.h"
#include "stressrun.h"

#include <QAction>

using namespace mainfixture;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
// What the process may hold beyond its start and the log's copy of the relayed bytes.
constexpr qint64 kMemoryBound = 64 * kMiB;

std::string firstFailures(const std::vector<std::string> &failures)
{
    std::string out;
    for (size_t i = 0; i < failures.size() && i < 12; ++i)
        out += "\n  " + failures[i];
    return out;
}

} // namespace

// Load runs through the program: which clients come when, and what the
// destination does until they do.
struct LoadCase {
    const char *name;
    bool gated;          // the destination is out of reach until the early clients' bytes are seen pending
    int early;           // clients started while it is
    quint64 salt;        // picks the sizes and the order of the kinds
    int maxConnecting;   // handshakes under way at once
};

class StressLoad : public ::testing::TestWithParam<LoadCase>
{
};

TEST_P(StressLoad, AHundredConnectionsOfEveryKindArriveIntactAndLeaveNoDescriptorBehind)
{
    const LoadCase &c = GetParam();
    stress::raiseDescriptorLimit();
    stress::EchoDestination dest(c.gated);
    Program p;
    p.listen(dest.port());

    stress::LoadOptions o;
    o.connections = 100;
    o.maxLength = 256 * 1024;
    o.salt = c.salt;
    o.early = c.early;
    o.maxConnecting = c.maxConnecting;
    o.finishMs = 60'000;
    const stress::LoadReport r = stress::runLoad(p.main, dest, o);

    EXPECT_TRUE(r.earlyHeld) << "the early clients' bytes were not all seen pending before the destination was reached: "
                             << r.earlySeen;
    EXPECT_TRUE(r.silentLeftAlone);
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(r.failures.empty()) << r.failures.size() << " failures:" << firstFailures(r.failures);
    EXPECT_TRUE(r.allClosed) << "pairs " << p.pairs() << ", destination connections " << dest.openConnections();
    EXPECT_LE(r.fdAfter.withoutWakeups(), r.fdBefore.withoutWakeups())
        << "sockets before " << r.fdBefore.sockets << ", after " << r.fdAfter.sockets;
    EXPECT_EQ(p.panel(1), QStringLiteral("0"));
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, StressLoad,
    ::testing::Values(
        // A few clients talk while the destination is out of reach; the rest come once it is there.
        LoadCase{"EarlyClientsThenTheRest", true, 8, 7, 64},
        // Clients that arrive together and start talking at once, as after a server
        // restart: none may be turned away or reset before the program has taken it.
        LoadCase{"ACrowdArrivingTogether", false, 0, 8, 64}),
    [](const ::testing::TestParamInfo<LoadCase> &info) { return std::string(info.param.name); });

// Text and hex dump: the log holds every relayed byte either way, and nothing else may grow.
class StressMemory : public ::testing::TestWithParam<bool>
{
};

TEST_P(StressMemory, ASourceFasterThanItsDestinationIsHeldBackWithoutLoss)
{
    const bool dump = GetParam();
    Program p;
    if (dump)
        p.log.Debugstring1->trigger();
    ASSERT_EQ(p.log.Debugstring1->isChecked(), dump);
    const quint64 key = stress::streamKey(dump ? 12 : 11);
    stress::PacedReader reader(key, 10e6);
    p.listen(reader.port());

    const stress::MemoryReport r = stress::runMemory(p.main, reader, key, 3000);

    EXPECT_TRUE(r.relayPaused);
    EXPECT_TRUE(r.intact);
    EXPECT_TRUE(r.complete) << "sent " << r.sent << ", received " << r.received;
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in quarantine: resident figures then
    // measure the sanitizer, not the relay. The bound is checked in the normal build.
    (void)kMemoryBound;
#else
    EXPECT_LT(r.overheadPeak, kMemoryBound) << "resident before " << r.rssBefore << ", peak " << r.rssPeak
                                            << ", relayed " << r.received;
#endif
}

INSTANTIATE_TEST_SUITE_P(Modes, StressMemory, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Dump" : "Text"; });

class StressInLineMode : public RelayOpenInLineMode
{
};

TEST_F(StressInLineMode, AnUnendedLineGoesOnInPiecesOfAtMostOneMebibyte)
{
    // Letters only: no line end anywhere, and each byte shows as itself in the log.
    QByteArray line(3 * kMiB, Qt::Uninitialized);
    for (qsizetype i = 0; i < line.size(); ++i)
        line[i] = char('a' + (i * 7 + i / 26) % 26);
    // The destination reads while the client writes, so neither waits on the other.
    qsizetype sent = 0;
    ASSERT_TRUE(stress::runUntil([&] {
        while (sent < line.size()) {
            const ssize_t n = ::send(client.fd(), line.constData() + sent, size_t(line.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += n;
        }
        server->poll();
        return server->data().size() >= line.size() || server->ended();
    }, 60'000));
    // All of it, in order, while the line is still open.
    EXPECT_EQ(server->data(), line);

    QString logged;
    int pieces = 0;
    for (const Entry &e : p.entries()) {
        if (e.caption != QStringLiteral("From Local"))
            continue;
        ++pieces;
        EXPECT_LE(e.data.size(), kMiB);
        logged += e.data;
    }
    EXPECT_GE(pieces, 3);
    EXPECT_EQ(logged, QString::fromLatin1(line));

    // The line's end and the next line still go through as lines.
    ASSERT_TRUE(client.send("\r\nnext\r\n"));
    ASSERT_TRUE(server->waitFor(line.size() + 8));
    EXPECT_EQ(server->data().sliced(line.size()), QByteArray("\r\nnext\r\n"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.captions().size() == pieces + 3; }, kWaitMs));
    const QList<Entry> entries = p.entries();
    EXPECT_EQ(entries.at(entries.size() - 2).data, QString());
    EXPECT_EQ(entries.last().data, QStringLiteral("next"));
}
