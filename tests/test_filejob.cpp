#include "filejob.h"
#include "logstore.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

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
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("what was there");
    }
    TFileJob job(path);
    ASSERT_TRUE(job.isOpen());
    job.setContent(TFileJob::logText(largeStore()));
    ASSERT_EQ(job.writeSlice(), TFileJob::Step::More);
    job.cancel();
    EXPECT_EQ(readFile(path), "what was there");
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
