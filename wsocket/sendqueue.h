#pragma once
// Bytes waiting for a non-blocking descriptor, in order and without limit, and
// the one loop that hands them to the system. No notifiers: the owner watches
// for writability while something is left.

#include <QByteArray>

#include <deque>

class TSendQueue
{
public:
    void push(QByteArray bytes);
    // Writes as much as the system takes now. 0 when everything went or the
    // system is full for the moment; else the errno of the failed write, after
    // which the queue holds nothing.
    int writeTo(int fd);
    bool isEmpty() const { return m_queue.empty(); }
    // Bytes not yet handed to the system.
    qsizetype size() const { return m_bytes; }
    void clear();

private:
    std::deque<QByteArray> m_queue;
    qsizetype m_offset = 0;   // bytes of the front already written
    qsizetype m_bytes = 0;
};
