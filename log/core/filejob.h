#pragma once
// A file written a slice at a time, for a caller on an event loop that must
// not be held up for longer than a slice takes: the log text as Copy gives it,
// or the relayed bytes as a pcapng capture. No widgets.

#include "logstore.h"

#include <QSaveFile>
#include <QString>

#include <memory>

// Written through QSaveFile, the file appears under its name only once it is
// whole; a failure or a cancel leaves nothing under the name.
class TFileJob
{
public:
    // What a job writes, a slice at a time.
    class Content
    {
    public:
        virtual ~Content() = default;
        // Writes the next slice: true while more is left and nothing failed.
        virtual bool writeSlice(QIODevice *file) = 0;
        // Share written, 0 to 1.
        virtual double done() const = 0;
        // A failure of its own; the file's errors are the file's.
        virtual QString error() const { return {}; }
    };
    // The log text as Copy gives it, in UTF-8.
    static std::unique_ptr<Content> logText(std::shared_ptr<const TLogStore> store);
    // The relayed bytes as a pcapng capture, written to file (a job's file()).
    static std::unique_ptr<Content> capture(std::shared_ptr<const TLogStore> store, QIODevice *file);

    enum class Step { More, Done, Failed };

    // Opens path for writing; when it cannot, isOpen() is false and errorString() says why.
    explicit TFileJob(const QString &path);
    ~TFileJob();

    bool isOpen() const { return m_file.isOpen(); }
    QIODevice *file() { return &m_file; }
    QString path() const { return m_file.fileName(); }
    void setContent(std::unique_ptr<Content> content) { m_content = std::move(content); }

    // Writes the next slice of the content of an open job. The last one commits
    // the file (Done); a failure drops it (Failed, errorString() says why).
    // Both let the content go.
    Step writeSlice();
    // Drops the file, and the content with it.
    void cancel();
    // Share of the content written, 0 to 1.
    double progress() const;
    QString errorString() const { return m_error; }

private:
    void writeBehind();
    Step fail(const QString &error);

    QSaveFile m_file;
    std::unique_ptr<Content> m_content;   // after m_file: a capture writes to it to the end
    QString m_error;
    qint64 m_sliceStart = 0;   // where the last slice began in the file
    qint64 m_synced = 0;       // the disk has all before this
};
