#pragma once

#include <QPixmap>
#include <QScrollBar>

// A scroll bar that keeps its last picture. A flood of entries changes the
// vertical bar's range at every frame while its thumb, pinned at the end,
// mostly stays where it was; the style's gradients cost far more than a copy.
// Under the mouse, while a button is down, or in a style that may animate its
// bars, it paints as usual.
class TLogScrollBar : public QScrollBar
{
public:
    explicit TLogScrollBar(Qt::Orientation orientation, QWidget *parent = nullptr);

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    struct Look {
        QSize size;
        QRect thumb;
        int state = 0;
        bool atMinimum = false;
        bool atMaximum = false;
        Qt::LayoutDirection direction = Qt::LeftToRight;
        qint64 palette = 0;
        qreal ratio = 1;
        const QStyle *style = nullptr;
        bool operator==(const Look &) const = default;
    };
    bool keepsPicture() const;

    QPixmap m_picture;
    Look m_look;
};
