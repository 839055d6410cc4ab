#include "logcopy.h"

#include "loghtml.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QProgressDialog>

using namespace Qt::StringLiterals;

namespace {

constexpr int kProgressSteps = 1000;
constexpr int kProgressDelayMs = 300;   // a copy done sooner shows no dialog

// html: the whole document.
void offerToClipboard(const QString &text, const QString &html)
{
    auto *data = new QMimeData;
    data->setText(text);
    data->setHtml(html);
    QGuiApplication::clipboard()->setMimeData(data);
}

} // namespace

void TLogCopy::copyNow(const TLogStore &store, qint64 from, qint64 to)
{
    QString html = loghtml::kDocumentBegin.toString();
    html += LogHtml(store, from, to);
    html += loghtml::kDocumentEnd;
    offerToClipboard(store.text(from, to), html);
}

TLogCopy::TLogCopy(std::shared_ptr<const TLogStore> store, qint64 from, qint64 to, QWidget *dialogParent)
    : m_store(std::move(store)), m_from(from), m_at(from), m_to(to)
{
    m_text.reserve(to - from);
    m_html.reserve(to - from + (to - from) / 8);
    m_html += loghtml::kDocumentBegin;   // into the room just reserved
    m_progress = std::make_unique<QProgressDialog>(u"Copying the log\u2026"_s, QString(), 0, kProgressSteps,
                                                   dialogParent);
    m_progress->setMinimumDuration(kProgressDelayMs);
}

TLogCopy::~TLogCopy() = default;

bool TLogCopy::step()
{
    const qint64 end = std::min(m_at + kSliceChars, m_to);
    m_text += m_store->text(m_at, end);
    m_html += LogHtml(*m_store, m_at, end);
    m_at = end;
    if (m_at >= m_to)
        return true;
    // Not modal, so this only moves the bar; it runs no events.
    m_progress->setValue(int((m_at - m_from) * kProgressSteps / (m_to - m_from)));
    return false;
}

void TLogCopy::offer()
{
    m_progress.reset();
    const QString text = std::move(m_text);
    QString html = std::move(m_html);
    html += loghtml::kDocumentEnd;
    offerToClipboard(text, html);
}
