#include "filejob.h"
#include "filesizelimit.h"
#include "logstore.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// About nine million characters: more than one slice.
std::shared_ptr<TLogStore> largeStore()
{
    auto store = std::make_shared<TLogStore>();
    for (int i = 0; i < 140; ++i)
        store->append(clBlack, u"From Local"_s, qint64(1'700'000'000) * 1'000'000 + i, TLogStore::Render::Text,
                      QByteArray(64 * 1024, char('a' + i % 26)) + "\xe9");
    return store;
}

// A store of one pair that relayed about `bytes` bytes, in chunks of 64 KiB.
std::shared_ptr<TLogStore> pairStore(qint64 bytes)
{
    auto store = std::make_shared<TLogStore>();
    const TLogPair pair{1, {u"127.0.0.1"_s, 40001}, {u"127.0.0.2"_s, 80}};
    const qint64 t = qint64(1'700'000'000) * 1'000'000;
    store->append(clBlack, u"Connection Opened"_s, t, TLogStore::Render::Text, {}, pair, TLogEvent::Opened);
    for (qint64 i = 0; i * 64 * 1024 < bytes; ++i)
        store->append(clBlack, u"From Local"_s, t + i + 1, TLogStore::Render::Dump,
                      QByteArray(64 * 1024, char('a' + i % 26)), pair,
                      i % 2 ? TLogEvent::FromDestination : TLogEvent::FromClient);
    return store;
}

// What stands under a name before a job writes over it.
const QByteArray kOldText("what was there");

bool writeOldFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(kOldText) == kOldText.size();
}

// Runs a job to its end, or gives up after more slices than any case here needs.
TFileJob::Step runJob(TFileJob &job)
{
    TFileJob::Step step = TFileJob::Step::More;
    for (int slices = 0; slices < 1000 && step == TFileJob::Step::More; ++slices)
        step = job.writeSlice();
    return step;
}

} // namespace

// Each call writes one slice; the file shows under its name only once the
// last one has committed it, with the text as the store gives it.
TEST(FileJob, WritesTheLogTextASliceAtATimeAndCommitsAtTheEnd)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto store = largeStore();
    const QString path = dir.filePath(u"log.txt"_s);
    TFileJob job(path);
    ASSERT_TRUE(job.isOpen());
    EXPECT_EQ(job.path(), path);
    job.setContent(TFileJob::logText(store));
    EXPECT_EQ(job.progress(), 0.0);
    int slices = 1;
    double progress = 0;
    TFileJob::Step step;
    while ((step = job.writeSlice()) == TFileJob::Step::More) {
        ++slices;
        EXPECT_GT(job.progress(), progress);
        EXPECT_LT(job.progress(), 1.0);
        progress = job.progress();
        EXPECT_FALSE(QFile::exists(path));
    }
    ASSERT_EQ(step, TFileJob::Step::Done) << job.errorString().toStdString();
    EXPECT_GE(slices, 2);
    EXPECT_EQ(job.progress(), 1.0);
    EXPECT_TRUE(job.errorString().isEmpty());
    EXPECT_TRUE(readFile(path) == store->text().toUtf8());
}

TEST(FileJob, ACancelLeavesWhatWasThereUntouched)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(u"old.txt"_s);
    ASSERT_TRUE(writeOldFile(path));
    TFileJob job(path);
    ASSERT_TRUE(job.isOpen());
    job.setContent(TFileJob::logText(largeStore()));
    ASSERT_EQ(job.writeSlice(), TFileJob::Step::More);
    job.cancel();
    EXPECT_EQ(readFile(path), kOldText);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{u"old.txt"_s});
}

TEST(FileJob, AFileThatCannotBeOpenedSaysWhy)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TFileJob job(dir.filePath(u"missing/log.txt"_s));
    EXPECT_FALSE(job.isOpen());
    EXPECT_FALSE(job.errorString().isEmpty());
    EXPECT_FALSE(QFile::exists(dir.filePath(u"missing"_s)));
}

// A capture of a log with no pair is its headers alone, in one slice.
TEST(FileJob, WritesACaptureThroughItsOwnFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto store = std::make_shared<TLogStore>();
    store->append(clBlack, u"note"_s, qint64(0), TLogStore::Render::Text, "of no pair");
    const QString path = dir.filePath(u"log.pcapng"_s);
    TFileJob job(path);
    ASSERT_TRUE(job.isOpen());
    job.setContent(TFileJob::capture(store, job.file()));
    ASSERT_EQ(job.writeSlice(), TFileJob::Step::Done) << job.errorString().toStdString();
    EXPECT_TRUE(readFile(path).startsWith("\x0a\x0d\x0d\x0a"));
}

// A disk that fills up fails the job wherever it happens: in the first
// slice, between slices, or in the last bytes, which wait in the file's
// buffer until the commit. The old file stays as it was, nothing else is
// left, and the job says why.
TEST(FileJob, ADiskThatFillsUpFailsTheJobAndKeepsTheOldFile)
{
    using MakeContent = std::function<std::unique_ptr<TFileJob::Content>(TFileJob &)>;
    const auto text = [](std::shared_ptr<const TLogStore> store) -> MakeContent {
        return [store](TFileJob &) { return TFileJob::logText(store); };
    };
    const auto capture = [](std::shared_ptr<const TLogStore> store) -> MakeContent {
        return [store](TFileJob &job) { return TFileJob::capture(store, job.file()); };
    };
    auto smallText = std::make_shared<TLogStore>();
    smallText->append(clBlack, u"note"_s, qint64(0), TLogStore::Render::Text, QByteArray(30000, 'x'));
    const struct {
        const char *name;
        MakeContent content;
    } contents[] = {
        {"log text in one slice", text(smallText)},
        {"log text in several slices", text(largeStore())},
        {"capture in one slice", capture(pairStore(200 * 1024))},
        {"capture in several slices", capture(pairStore(9 << 20))},
    };
    for (const auto &c : contents) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString whole = dir.filePath(u"whole"_s);
        qint64 size = 0;
        {
            TFileJob job(whole);
            ASSERT_TRUE(job.isOpen());
            job.setContent(c.content(job));
            ASSERT_EQ(runJob(job), TFileJob::Step::Done) << job.errorString().toStdString();
            size = QFileInfo(whole).size();
            ASSERT_TRUE(QFile::remove(whole));
        }
        ASSERT_GT(size, 20000);
        for (const qint64 limit : {qint64(10), size / 3, size * 2 / 3, size - 1}) {
            SCOPED_TRACE(limit);
            const QString path = dir.filePath(u"old.txt"_s);
            ASSERT_TRUE(writeOldFile(path));
            TFileJob job(path);
            ASSERT_TRUE(job.isOpen());
            job.setContent(c.content(job));
            TFileJob::Step step;
            {
                FileSizeLimit full{rlim_t(limit)};
                step = runJob(job);
            }
            EXPECT_EQ(step, TFileJob::Step::Failed);
            EXPECT_FALSE(job.errorString().isEmpty());
            const QByteArray left = readFile(path);
            EXPECT_TRUE(left == kOldText) << left.size() << " bytes left of " << size;
            EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{u"old.txt"_s});
        }
    }
}
