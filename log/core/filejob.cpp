#include "filejob.h"

#include "pcapngexport.h"

#include <fcntl.h>

namespace {

// A file is written in slices of about this many characters or bytes, each a
// few milliseconds, so the windows and the relay go on meanwhile.
constexpr qint64 kSlice = qint64(4) << 20;

class LogTextContent : public TFileJob::Content
{
public:
    explicit LogTextContent(std::shared_ptr<const TLogStore> store)
        : m_store(std::move(store)), m_to(m_store->charCount())
    {
    }
    bool writeSlice(QIODevice *file) override
    {
        const qint64 end = std::min(m_at + kSlice, m_to);
        const QByteArray bytes = m_store->text(m_at, end).toUtf8();
        m_at = end;
        // A short write (a disk filling up) is retried, so that the error comes with its reason.
        qint64 written = 0;
        for (qint64 n = 0; written < bytes.size(); written += n) {
            if ((n = file->write(bytes.constData() + written, bytes.size() - written)) <= 0) {
                m_error = file->errorString();
                return false;
            }
        }
        return m_at < m_to;
    }
    QString error() const override { return m_error; }
    double done() const override { return m_to == 0 ? 1.0 : double(m_at) / double(m_to); }

private:
    std::shared_ptr<const TLogStore> m_store;
    qint64 m_at = 0;
    qint64 m_to;
    QString m_error;
};

class CaptureContent : public TFileJob::Content
{
public:
    CaptureContent(std::shared_ptr<const TLogStore> store, QIODevice *file) : m_export(std::move(store), file) {}
    bool writeSlice(QIODevice *) override { return m_export.step(kSlice) && !m_export.hasError(); }
    double done() const override { return m_export.done(); }
    QString error() const override { return m_export.errorString(); }

private:
    TPcapngExport m_export;
};

} // namespace

std::unique_ptr<TFileJob::Content> TFileJob::logText(std::shared_ptr<const TLogStore> store)
{
    return std::make_unique<LogTextContent>(std::move(store));
}

std::unique_ptr<TFileJob::Content> TFileJob::capture(std::shared_ptr<const TLogStore> store, QIODevice *file)
{
    return std::make_unique<CaptureContent>(std::move(store), file);
}

TFileJob::TFileJob(const QString &path) : m_file(path)
{
    if (!m_file.open(QIODevice::WriteOnly))
        m_error = m_file.errorString();
}

TFileJob::~TFileJob() = default;

TFileJob::Step TFileJob::writeSlice()
{
    const bool more = m_content->writeSlice(&m_file);
    QString error = m_content->error();
    if (error.isEmpty() && m_file.error() != QFileDevice::NoError)
        error = m_file.errorString();
    if (!error.isEmpty())
        return fail(error);
    if (more) {
        writeBehind();
        return Step::More;
    }
    m_content.reset();
    // The commit writes out what the buffer still holds, yet does not fail when
    // that write does (a disk full at the very end): it would put a cut file
    // over the old one and call it done.
    if (!m_file.flush()) {
        // A short write comes with no reason; a second one, of what is left, gives it.
        m_file.flush();
        return fail(m_file.errorString());
    }
    if (m_file.commit())
        return Step::Done;
    m_error = m_file.errorString();
    return Step::Failed;
}

TFileJob::Step TFileJob::fail(const QString &error)
{
    m_error = error;
    cancel();
    return Step::Failed;
}

void TFileJob::cancel()
{
    m_file.cancelWriting();
    m_content.reset();
}

double TFileJob::progress() const
{
    return m_content ? m_content->done() : 1.0;
}

// The commit syncs the file to the disk, which for a large file would hold
// the loop up for as long as the disk takes to write all of it. So the disk
// is set to work on each slice as it comes, and the one before is waited
// for: the commit finds little left, and no slice waits long.
void TFileJob::writeBehind()
{
    const int fd = m_file.handle();
    if (fd < 0 || !m_file.flush())
        return;
    // A length of 0 would mean all the rest of the file.
    const qint64 end = m_file.pos();
    if (end > m_sliceStart)
        ::sync_file_range(fd, m_sliceStart, end - m_sliceStart, SYNC_FILE_RANGE_WRITE);
    if (m_sliceStart > m_synced)
        ::sync_file_range(fd, m_synced, m_sliceStart - m_synced,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    m_synced = m_sliceStart;
    m_sliceStart = end;
}
