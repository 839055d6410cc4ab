#pragma once
// How often the windows repaint while their contents change faster than any
// display shows: at most once per frame of the screen they are on.

#include <QScreen>
#include <QWidget>

#include <algorithm>

// One frame of the widget's screen in milliseconds; 60 Hz where the screen
// does not say.
inline int FramePeriodMs(const QWidget *widget)
{
    const QScreen *screen = widget ? widget->screen() : nullptr;
    const qreal hz = screen && screen->refreshRate() > 0 ? screen->refreshRate() : 60;
    return int(std::clamp<qint64>(qRound64(1000 / hz), 1, 100));
}
