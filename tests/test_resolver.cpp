// Host lookups on the resolver's own threads: answered from the event loop,
// never inside the call, never after a cancel, and never to a socket that is gone.

#include "WSocket.h"
#include "loopback.h"
#include "resolver.h"

#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using loopback::kWaitMs;

TEST(Resolver, AnswersFromTheEventLoopOnlyAndFromMemoryTheSecondTime)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "looked up" : "from memory");
        int answers = 0;
        TResolver::Result got;
        TResolver::Lookup(QStringLiteral("localhost"), [&](const TResolver::Result &r) {
            ++answers;
            got = r;
        });
        EXPECT_EQ(answers, 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return answers > 0; }, kWaitMs));
        QTest::qWait(20);
        EXPECT_EQ(answers, 1);
        EXPECT_EQ(got.outcome, TResolver::Outcome::Found);
        EXPECT_TRUE(got.addresses.contains(QStringLiteral("127.0.0.1"))) << got.addresses.join(u' ').toStdString();
    }
}

TEST(Resolver, TextsThatAreNoHostNameAreNotFoundWithoutAskingTheSystem)
{
    for (const QString &name : {QStringLiteral("no such host!"), QStringLiteral("   "), QString(64, u'a')}) {
        SCOPED_TRACE(name.toStdString());
        std::optional<TResolver::Outcome> outcome;
        TResolver::Lookup(name, [&](const TResolver::Result &r) { outcome = r.outcome; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, kWaitMs));
        EXPECT_EQ(*outcome, TResolver::Outcome::NotFound);
    }
}

// More lookups than there are threads, half of them cancelled: each of the
// others is answered once, and no cancelled one is.
TEST(Resolver, ACancelledLookupIsNeverAnsweredAndTheOthersAllAre)
{
    constexpr int kLookups = 40;
    std::vector<int> answers(kLookups);
    std::vector<quint64> ids;
    for (int i = 0; i < kLookups; ++i) {
        // Names of their own, so most are asked of the system rather than remembered.
        const QString name = i % 3 == 0 ? QStringLiteral("localhost") : QStringLiteral("127.0.0.%1").arg(i + 1);
        ids.push_back(TResolver::Lookup(name, [&answers, i](const TResolver::Result &) { ++answers[size_t(i)]; }));
    }
    for (int i = 0; i < kLookups; i += 2)
        TResolver::Cancel(ids[size_t(i)]);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (int i = 1; i < kLookups; i += 2) {
            if (answers[size_t(i)] == 0)
                return false;
        }
        return true;
    }, kWaitMs));
    QTest::qWait(50);
    for (int i = 0; i < kLookups; ++i)
        EXPECT_EQ(answers[size_t(i)], i % 2) << "lookup " << i;
}

// Run under the sanitizers, a late answer to a deleted socket shows as a use after free.
TEST(Resolver, ASocketGoneBeforeItsAnswerHearsNothing)
{
    int heard = 0;
    for (int i = 0; i < 20; ++i) {
        auto socket = std::make_unique<TWSocket>();
        socket->OnDnsLookupDone = [&heard](TWSocket *, quint16) { ++heard; };
        socket->DnsLookup(QStringLiteral("localhost"));
    }
    // A live socket that asks twice hears the second answer only; meanwhile
    // the answers for the sockets gone have had time to arrive, if any would.
    auto last = std::make_unique<TWSocket>();
    int answered = 0;
    last->OnDnsLookupDone = [&answered](TWSocket *, quint16) { ++answered; };
    last->DnsLookup(QStringLiteral("localhost"));
    last->DnsLookup(QStringLiteral("localhost"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered > 0; }, kWaitMs));
    QTest::qWait(50);
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(heard, 0);
    EXPECT_EQ(TWSocket::LookupsUnderWay(), 0);
}

} // namespace
