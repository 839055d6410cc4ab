#include "memoryguard.h"

#include <QFile>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kMinFloor = 512 * kMiB;
constexpr qint64 kFloorShare = 20;   // 5%
// Longer than any /proc/meminfo a kernel writes; the two figures come first anyway.
constexpr qint64 kMaxMemInfoSize = 64 * 1024;

// The value of one "Name:   1234 kB" line, in bytes.
std::optional<qint64> fieldValue(QByteArrayView line)
{
    QByteArrayView rest = line.trimmed();
    qsizetype digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
        ++digits;
    // Fifteen digits of KiB stay far inside 64 bits of bytes.
    if (digits == 0 || digits > 15)
        return std::nullopt;
    bool ok = false;
    const qint64 value = rest.first(digits).toLongLong(&ok);
    const QByteArrayView unit = rest.sliced(digits).trimmed();
    if (!ok)
        return std::nullopt;
    if (unit.isEmpty())
        return value;
    if (unit == "kB")
        return value * 1024;
    return std::nullopt;
}

QString counted(qint64 n, QStringView one, QStringView many)
{
    return u"%1 %2"_s.arg(n).arg(n == 1 ? one : many);
}

} // namespace

std::optional<TMemInfo> ParseMemInfo(QByteArrayView text)
{
    std::optional<qint64> available, total;
    while (!text.isEmpty() && !(available && total)) {
        const qsizetype end = text.indexOf('\n');
        const QByteArrayView line = end < 0 ? text : text.first(end);
        text = end < 0 ? QByteArrayView() : text.sliced(end + 1);
        const qsizetype colon = line.indexOf(':');
        if (colon < 0)
            continue;
        const QByteArrayView name = line.first(colon);
        if (name == "MemAvailable")
            available = fieldValue(line.sliced(colon + 1));
        else if (name == "MemTotal")
            total = fieldValue(line.sliced(colon + 1));
    }
    if (!available || !total)
        return std::nullopt;
    return TMemInfo{*available, *total};
}

std::optional<TMemInfo> ReadMemInfo(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return std::nullopt;
    // A file of /proc has no size; it is read until its end.
    return ParseMemInfo(file.read(kMaxMemInfoSize));
}

QString LogPausedCaption()
{
    return u"Log paused: memory low, relaying continues"_s;
}

QString LogResumedCaption(const TNotLogged &notLogged)
{
    QString text = u"Log resumed: "_s + counted(notLogged.chunks, u"chunk", u"chunks") + u", "_s
                   + counted(notLogged.bytes, u"byte", u"bytes");
    if (notLogged.others > 0)
        text += u", "_s + counted(notLogged.others, u"other entry", u"other entries");
    return text + u" not logged"_s;
}

qint64 TMemoryGuard::Floor(qint64 total)
{
    return std::max(kMinFloor, total / kFloorShare);
}

qint64 TMemoryGuard::ResumeLevel(qint64 total)
{
    const qint64 floor = Floor(total);
    return floor + floor / 2;
}

TMemoryGuard::Change TMemoryGuard::check()
{
    const std::optional<TMemInfo> info = m_reader ? m_reader() : std::nullopt;
    if (!info)
        return Change::None;
    if (!m_paused && info->available < Floor(info->total)) {
        m_paused = true;
        m_notLogged = {};
        return Change::Paused;
    }
    if (m_paused && info->available >= ResumeLevel(info->total))
        return resume();
    return Change::None;
}

TMemoryGuard::Change TMemoryGuard::resume()
{
    if (!m_paused)
        return Change::None;
    m_paused = false;
    return Change::Resumed;
}

void TMemoryGuard::skip(qsizetype bytes)
{
    if (bytes > 0) {
        ++m_notLogged.chunks;
        m_notLogged.bytes += bytes;
    } else {
        ++m_notLogged.others;
    }
}
