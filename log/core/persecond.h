#pragma once
// What the headers of one second have in common: entries written within one
// second share their header's date and time, and their whole header when they
// share the caption too, so what is worked out from either is worked out once
// a second rather than once per entry.

#include <QHash>

#include <limits>
#include <utility>

// A value kept for the latest second asked for; entries mostly come in time
// order, so one second is all it keeps.
template <typename T>
class TPerSecond
{
public:
    // The value for second: a new T, to be filled in, when the second is not the one kept.
    T &at(qint64 second)
    {
        if (second != m_second) {
            m_second = second;
            m_value = T();
        }
        return m_value;
    }

private:
    qint64 m_second = std::numeric_limits<qint64>::min();
    T m_value{};
};

// A value worked out from an entry's header: kept by caption, for the headers
// of one second at a time.
template <typename T>
class THeaderCache
{
public:
    // The value for the header of second and caption; make() gives it the first time.
    template <typename Make>
    const T &get(qint64 second, quint32 caption, Make &&make)
    {
        QHash<quint32, T> &byCaption = m_bySecond.at(second);
        auto it = byCaption.constFind(caption);
        if (it == byCaption.cend())
            it = byCaption.insert(caption, std::forward<Make>(make)());
        return *it;
    }

private:
    TPerSecond<QHash<quint32, T>> m_bySecond;
};
