#include "lineframer.h"

#include <QList>
#include <gtest/gtest.h>

namespace {

// Feeds input in pieces of `piece` bytes, taking what each mode hands out after every piece.
QList<QByteArray> frame(const QByteArray &input, qsizetype piece, bool lineMode, qsizetype maxLine)
{
    TLineFramer f;
    f.setMaxLine(maxLine);
    QList<QByteArray> out;
    for (qsizetype i = 0; i < input.size(); i += piece) {
        const QByteArray p = input.mid(i, piece);
        char *dst = f.prepare(p.size() + 7);   // ask for more than arrives, as a read does
        memcpy(dst, p.constData(), size_t(p.size()));
        f.commit(p.size());
        while (f.ready(lineMode))
            out << f.next(lineMode);
    }
    if (!f.isEmpty())
        out << f.takeAll();   // what a close hands over
    return out;
}

} // namespace

TEST(LineFramer, CutsTheSameWhateverThePieces)
{
    struct Case { QByteArray input; bool lineMode; qsizetype maxLine; QList<QByteArray> expected; };
    const QList<Case> cases = {
        {"A\r\nB\r\n", true, 1 << 20, {"A\r\n", "B\r\n"}},
        {"A\r\nB\r\nC", true, 1 << 20, {"A\r\n", "B\r\n", "C"}},
        {"\r\n\r\n", true, 1 << 20, {"\r\n", "\r\n"}},
        {"lone\rcr\nlf\r\n", true, 1 << 20, {"lone\rcr\nlf\r\n"}},
        {QByteArray("z\0\r\n\0", 5), true, 1 << 20, {QByteArray("z\0\r\n", 4), QByteArray("\0", 1)}},
        {"0123456789\r\n", true, 4, {"0123", "4567", "89\r\n"}},   // over-long lines go out as they are
        {"0123456789\r\nA\r\n", true, 3, {"012", "345", "678", "9\r\n", "A\r\n"}},
        {"0123\r\nA\r\n", true, 5, {"0123\r", "\nA\r\n"}},   // a cut inside the line end leaves half of it
        {"abc\r\ndef", false, 1 << 20, {}},                            // whole mode: only the join is fixed
    };
    for (const Case &c : cases) {
        for (qsizetype piece : {qsizetype(1), qsizetype(2), qsizetype(3), c.input.size()}) {
            SCOPED_TRACE(c.input.toStdString() + " piece " + std::to_string(piece));
            const QList<QByteArray> got = frame(c.input, piece, c.lineMode, c.maxLine);
            EXPECT_EQ(got.join(), c.input);
            for (const QByteArray &g : got)
                EXPECT_FALSE(g.isEmpty());
            if (c.lineMode) {
                EXPECT_EQ(got, c.expected);
            }
        }
    }
}

TEST(LineFramer, ModeSwitchReframesHeldBytesInOrder)
{
    TLineFramer f;
    f.append("one\r\ntwo\r\nthr");
    EXPECT_EQ(f.next(true), QByteArray("one\r\n"));
    EXPECT_EQ(f.next(false), QByteArray("two\r\nthr"));   // switched off: one chunk
    f.append("ee\r\nfour\r\n");
    f.rescan();
    EXPECT_EQ(f.next(true), QByteArray("ee\r\n"));
    EXPECT_EQ(f.next(true), QByteArray("four\r\n"));
    EXPECT_FALSE(f.ready(true));
    EXPECT_TRUE(f.isEmpty());
    // A proxy reply in front of data is dropped, the rest is data.
    f.append(QByteArray("\0\x5a......xy\r\n", 12));
    f.consume(8);
    EXPECT_EQ(f.next(true), QByteArray("xy\r\n"));
}

TEST(LineFramer, LongStreamKeepsItsOrderAcrossCompaction)
{
    TLineFramer f;
    QByteArray input;
    for (int i = 0; i < 20000; ++i)
        input += QByteArray::number(i) + (i % 7 ? "\r\n" : "");
    QByteArray out;
    for (qsizetype i = 0; i < input.size(); i += 4093) {
        f.append(QByteArrayView(input).sliced(i, qMin<qsizetype>(4093, input.size() - i)));
        while (f.ready(true)) {
            const QByteArray line = f.next(true);
            EXPECT_TRUE(line.endsWith("\r\n"));
            out += line;
        }
    }
    out += f.takeAll();
    EXPECT_EQ(out, input);
}

// Bytes a stage takes back off the end leave the framing as if they had never
// come: a line end cut in two by them, or found among them, no longer counts.
TEST(LineFramer, TakingBytesBackOffTheEndLeavesTheFramingAsBefore)
{
    struct Case { QByteArray held; qsizetype keep; QByteArray after; QList<QByteArray> expected; };
    const QList<Case> cases = {
        {"one\r\ntwo", 5, "2\r\n", {"one\r\n", "2\r\n"}},
        {"one\r", 4, "\nx", {"one\r\n", "x"}},
        {"one\r\n", 4, "\r\n", {"one\r\r\n"}},
        {"one\r\n", 3, "!\r\n", {"one!\r\n"}},
        {"abc", 0, "d\r\n", {"d\r\n"}},
        {"abc", 9, "\r\n", {"abc\r\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.held.toStdString());
        TLineFramer f;
        f.append(c.held);
        (void)f.ready(true);   // the search has run over what is held
        f.truncate(c.keep);
        f.append(c.after);
        QList<QByteArray> out;
        while (f.ready(true))
            out << f.next(true);
        if (!f.isEmpty())
            out << f.takeAll();
        EXPECT_EQ(out, c.expected);
    }
}
