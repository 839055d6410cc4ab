#pragma once
// Copy: the log's text on the clipboard, as plain text and as HTML in the
// entries' colours, rendered on demand.

#include "logstore.h"

#include <QString>

#include <memory>

class QProgressDialog;
class QWidget;

// A large Copy on its way to the clipboard, rendered a slice at a time. The
// store only grows, so its range stays valid while entries arrive, and it stays
// alive through a Clear.
class TLogCopy
{
public:
    // A Copy up to this size is rendered at once; a larger one goes slice by
    // slice, each about a few milliseconds, so the windows and the relay go on.
    static constexpr qint64 kSliceChars = qint64(2) << 20;

    // Puts characters [from, to) of store on the clipboard now.
    static void copyNow(const TLogStore &store, qint64 from, qint64 to);

    // A progress dialog over dialogParent shows once it takes a while.
    TLogCopy(std::shared_ptr<const TLogStore> store, qint64 from, qint64 to, QWidget *dialogParent);
    ~TLogCopy();

    // Renders the next slice: true once all of it is rendered, for offer().
    bool step();
    // Closes the dialog and puts what was rendered on the clipboard.
    void offer();

private:
    std::shared_ptr<const TLogStore> m_store;
    qint64 m_from;
    qint64 m_at;        // rendered up to here
    qint64 m_to;
    QString m_text;
    QString m_html;
    std::unique_ptr<QProgressDialog> m_progress;
};
