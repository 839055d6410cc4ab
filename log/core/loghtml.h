#pragma once
// The log text as HTML, for a copy that keeps the entries' colours: each
// entry's part in a span of its colour. No widgets, no clipboard.

#include "logstore.h"

#include <QString>
#include <QStringView>

namespace loghtml {

// Around the spans: the log's font, and its lines as they are. A line break
// right after <pre> is dropped by HTML, so one is given that can go.
inline constexpr QStringView kDocumentBegin = u"<html><head><meta charset=\"utf-8\"></head><body>"
                                              u"<pre style=\"font-family:'Courier New',monospace\">\n";
inline constexpr QStringView kDocumentEnd = u"</pre></body></html>";

} // namespace loghtml

// Characters [from, to) of the store's text as HTML text to go inside a <pre>
// element, between kDocumentBegin and kDocumentEnd: each entry's part in a span
// of its colour, black included; markup characters and controls (except CR,
// LF and tab) as references.
QString LogHtml(const TLogStore &store, qint64 from, qint64 to);
