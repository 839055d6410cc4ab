#pragma once
// Received bytes waiting for the program, and how one data event cuts them:
// everything at once, or one line at a time up to and including its end.
// No socket code: the socket reads into it and hands out what it cuts.

#include <QByteArray>
#include <QByteArrayView>

class TLineFramer
{
public:
    // A line longer than this is handed over in pieces of this size, without
    // its end, so a peer that never ends its line cannot make us hold it forever.
    static constexpr qsizetype kDefaultMaxLine = 1024 * 1024;

    void setLineEnd(const QByteArray &end) { m_lineEnd = end.isEmpty() ? QByteArray("\r\n") : end; rescan(); }
    const QByteArray &lineEnd() const { return m_lineEnd; }
    void setMaxLine(qsizetype max) { m_maxLine = qMax<qsizetype>(1, max); }
    qsizetype maxLine() const { return m_maxLine; }

    // Room for n more bytes at the end; commit() keeps the first `got` of them.
    char *prepare(qsizetype n);
    void commit(qsizetype got);
    void append(QByteArrayView bytes);

    bool isEmpty() const { return m_pos == m_buf.size(); }
    qsizetype size() const { return m_buf.size() - m_pos; }
    QByteArrayView held() const { return QByteArrayView(m_buf).sliced(m_pos); }
    // Drops bytes from the front (a proxy's reply, which is not data).
    void consume(qsizetype n);
    // Keeps the first n bytes held and drops the rest: bytes just read that a
    // stage takes off the wire before the program sees them.
    void truncate(qsizetype n);

    // Whether next() has something for one event in this mode.
    bool ready(bool lineMode);
    // One event's worth: everything, or the next line (or an over-long partial one).
    QByteArray next(bool lineMode);
    // Everything held, line or not.
    QByteArray takeAll();
    void clear();
    // After a mode or line end change: search for line ends from the start again.
    void rescan() { m_scan = m_pos; m_stop = -1; }

private:
    void compact();

    QByteArray m_buf;
    qsizetype m_pos = 0;      // first byte not yet handed out
    qsizetype m_scan = 0;     // the line end search resumes here
    qsizetype m_stop = -1;    // end of the line ready() found, or -1
    qsizetype m_prepared = 0; // bytes prepare() added and commit() has not settled
    QByteArray m_lineEnd = QByteArray("\r\n");
    qsizetype m_maxLine = kDefaultMaxLine;
};
