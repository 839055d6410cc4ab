#pragma once
// The colour type as the windows paint it. Kept apart from TColor.h, which
// the widget-free layers include.

#include "TColor.h"

#include <QColor>

inline QColor toQColor(TColor c)
{
    return QColor(colorRed(c), colorGreen(c), colorBlue(c));
}
