#pragma once
// A log entry as a test or fuzz target appends it, so what the store gives
// back can be held against what went in.

#include "logstore.h"

#include <QByteArray>
#include <QString>

struct Appended {
    TColor color;
    QString caption;
    qint64 usecs;
    TLogStore::Render render;
    QByteArray data;
    TLogPair pair;
    TLogEvent event;
};

inline void appendTo(TLogStore &store, const Appended &a)
{
    store.append(a.color, a.caption, a.usecs, a.render, a.data, a.pair, a.event);
}

// True when a record read back is the entry as appended.
inline bool sameAsAppended(const TLogStore::Record &r, const Appended &a)
{
    return r.color == a.color && r.caption == a.caption && r.usecs == a.usecs && r.render == a.render
           && r.data == a.data && r.pair == a.pair.number && r.event == a.event;
}
