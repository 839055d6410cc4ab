#include "logscrollbar.h"

#include <QGuiApplication>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionSlider>

TLogScrollBar::TLogScrollBar(Qt::Orientation orientation, QWidget *parent) : QScrollBar(orientation, parent) {}

// Qt's own styles that draw a resting bar the same every time; others may fade
// highlights or whole bars in and out, which a kept picture would freeze.
bool TLogScrollBar::keepsPicture() const
{
    const QByteArray styleClass = style()->metaObject()->className();
    return (styleClass == "QFusionStyle" || styleClass == "QWindowsStyle")
           && !style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, this)
           && QGuiApplication::mouseButtons() == Qt::NoButton && !underMouse() && !isSliderDown();
}

void TLogScrollBar::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::StyleChange)
        m_picture = QPixmap();
    QScrollBar::changeEvent(event);
}

void TLogScrollBar::paintEvent(QPaintEvent *event)
{
    if (!keepsPicture()) {
        m_picture = QPixmap();
        QScrollBar::paintEvent(event);
        return;
    }
    // Away from the mouse no part is highlighted, so this is all the picture depends on.
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    opt.subControls = QStyle::SC_All;
    opt.activeSubControls = QStyle::SC_None;
    Look now;
    now.size = size();
    now.thumb = style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarSlider, this);
    now.state = int(opt.state);
    now.atMinimum = opt.sliderValue == opt.minimum;   // an arrow that cannot move looks disabled
    now.atMaximum = opt.sliderValue == opt.maximum;
    now.direction = opt.direction;
    now.palette = palette().cacheKey();
    now.ratio = devicePixelRatio();
    now.style = style();
    if (m_picture.isNull() || now != m_look) {
        m_picture = QPixmap(size() * now.ratio);
        m_picture.setDevicePixelRatio(now.ratio);
        m_picture.fill(Qt::transparent);
        QPainter p(&m_picture);
        // What a painter on the widget itself would start with.
        p.setPen(palette().color(foregroundRole()));
        p.setBrush(palette().brush(backgroundRole()));
        p.setFont(font());
        style()->drawComplexControl(QStyle::CC_ScrollBar, &opt, &p, this);
        m_look = now;
    }
    QPainter(this).drawPixmap(0, 0, m_picture);
}
