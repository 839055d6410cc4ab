#pragma once

#include <QtGlobal>

// a / b rounded towards minus infinity, for b > 0: a time stamp before 1970
// belongs to the second it lies in, and a point above a widget to a row above it.
constexpr qint64 floorDiv(qint64 a, qint64 b)
{
    return a / b - (a % b < 0 ? 1 : 0);
}
