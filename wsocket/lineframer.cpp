#include "lineframer.h"

namespace {
// Handed-out bytes are dropped from the front once this many have piled up.
constexpr qsizetype kCompactAt = 64 * 1024;
}

char *TLineFramer::prepare(qsizetype n)
{
    const qsizetype old = m_buf.size();
    m_buf.resize(old + n);
    m_prepared = n;
    return m_buf.data() + old;
}

void TLineFramer::commit(qsizetype got)
{
    m_buf.resize(m_buf.size() - m_prepared + qBound<qsizetype>(0, got, m_prepared));
    m_prepared = 0;
    if (isEmpty())
        clear();   // nothing held: give the read buffer back
}

void TLineFramer::append(QByteArrayView bytes)
{
    m_buf.append(bytes.data(), bytes.size());
}

void TLineFramer::consume(qsizetype n)
{
    m_pos += qMin(n, size());
    rescan();
    compact();
}

void TLineFramer::truncate(qsizetype n)
{
    if (n >= size())
        return;
    m_buf.resize(m_pos + qMax<qsizetype>(0, n));
    // A line end found among the bytes kept still stands; the search resumes
    // where one could start across the new end.
    if (m_stop > m_buf.size())
        m_stop = -1;
    m_scan = qMin(m_scan, qMax(m_pos, m_buf.size() - m_lineEnd.size() + 1));
    if (isEmpty())
        clear();
}

bool TLineFramer::ready(bool lineMode)
{
    if (isEmpty())
        return false;
    if (!lineMode)
        return true;
    if (m_stop >= 0)
        return true;
    const qsizetype end = m_buf.indexOf(m_lineEnd, qMax(m_scan, m_pos));
    if (end >= 0) {
        // No line end starts before this one: the pieces of an over-long line
        // that come before it find it again here without searching the rest.
        m_scan = end;
        m_stop = qMin(end + m_lineEnd.size(), m_pos + m_maxLine);
        return true;
    }
    // Resume where a line end could still start.
    m_scan = qMax(m_pos, m_buf.size() - m_lineEnd.size() + 1);
    if (size() >= m_maxLine) {
        m_stop = m_pos + m_maxLine;
        return true;
    }
    return false;
}

QByteArray TLineFramer::next(bool lineMode)
{
    if (!ready(lineMode))
        return {};
    if (!lineMode)
        return takeAll();
    QByteArray line = m_buf.mid(m_pos, m_stop - m_pos);
    // A piece cut from an over-long line leaves the search where it was, so the
    // bytes already searched are not searched again.
    m_pos = m_stop;
    m_scan = qMax(m_scan, m_stop);
    m_stop = -1;
    compact();
    return line;
}

QByteArray TLineFramer::takeAll()
{
    QByteArray out;
    if (m_pos == 0)
        out.swap(m_buf);
    else
        out = m_buf.mid(m_pos);
    clear();
    return out;
}

void TLineFramer::clear()
{
    m_buf = QByteArray();
    m_pos = m_scan = 0;
    m_stop = -1;
}

void TLineFramer::compact()
{
    if (m_pos == m_buf.size()) {
        clear();
    } else if (m_pos >= kCompactAt) {
        m_buf.remove(0, m_pos);
        m_scan -= m_pos;
        if (m_stop >= 0)
            m_stop -= m_pos;
        m_pos = 0;
    }
}
