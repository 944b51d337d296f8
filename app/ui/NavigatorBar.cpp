/*
 * Builds a fixed toolbar of icon buttons from a list of button and hint pairs. For each pair the
 * constructor draws an icon, adds an action, names it and files it in a map, through which Action
 * later hands it to the owner. Nothing here reacts to a click: the bar only supplies the actions.
 */
#include "app/ui/NavigatorBar.h"

#include <QAction>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

const char* ButtonName(NavButton button)
{
    switch (button) {
        case NavButton::Prior:
            return "navPrior";
        case NavButton::Next:
            return "navNext";
        case NavButton::Insert:
            return "navInsert";
        case NavButton::Delete:
            return "navDelete";
        case NavButton::Edit:
            return "navEdit";
        case NavButton::Post:
            return "navPost";
        case NavButton::Cancel:
            return "navCancel";
        case NavButton::Refresh:
            return "navRefresh";
    }
    // Reached only by a value outside the enum, since the switch covers all eight buttons.
    return "nav";
}

// The glyphs are drawn rather than taken from a theme, so that they look the same everywhere.
QIcon ButtonIcon(NavButton button)
{
    // All coordinates below lie on this 32 by 32 canvas; the bar shows the icon at 16 by 16, so
    // strokes are drawn thick enough to survive halving.
    constexpr int kSize = 32;
    QPixmap pixmap(kSize, kSize);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor blue(0x1f, 0x4e, 0x9c);
    const QColor green(0x2e, 0x8b, 0x2e);
    const QColor red(0xc0, 0x30, 0x30);
    switch (button) {
        case NavButton::Prior:
        // Both arrows share one case: the triangle's tip is at x = 8 for Prior and at x = 24 for
        // Next.
        case NavButton::Next: {
            QPainterPath path;
            if (button == NavButton::Prior) {
                path.moveTo(22, 6);
                path.lineTo(8, 16);
                path.lineTo(22, 26);
            }
            else {
                path.moveTo(10, 6);
                path.lineTo(24, 16);
                path.lineTo(10, 26);
            }
            path.closeSubpath();
            p.fillPath(path, blue);
            break;
        }
        case NavButton::Insert:
            p.fillRect(QRectF(13, 5, 6, 22), green);
            p.fillRect(QRectF(5, 13, 22, 6), green);
            break;
        case NavButton::Delete:
            p.fillRect(QRectF(5, 13, 22, 6), red);
            break;
        case NavButton::Edit: {
            QPainterPath path;
            path.moveTo(6, 22);
            path.lineTo(16, 8);
            path.lineTo(26, 22);
            path.closeSubpath();
            p.fillPath(path, blue);
            break;
        }
        case NavButton::Post:
            p.setPen(QPen(green, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.drawPolyline(QPolygonF({QPointF(6, 17), QPointF(13, 24), QPointF(26, 8)}));
            break;
        case NavButton::Cancel:
            p.setPen(QPen(red, 5, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(8, 8), QPointF(24, 24));
            p.drawLine(QPointF(24, 8), QPointF(8, 24));
            break;
        case NavButton::Refresh: {
            p.setPen(QPen(blue, 4, Qt::SolidLine, Qt::FlatCap));
            // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three
            // o'clock. The arc starts at 60 degrees and spans 290, ending at 350, which leaves a
            // gap of 70 degrees at the upper right, where the arrow head sits.
            p.drawArc(QRectF(7, 7, 18, 18), 60 * 16, 290 * 16);
            QPainterPath head;
            head.moveTo(18, 2);
            head.lineTo(27, 8);
            head.lineTo(18, 13);
            head.closeSubpath();
            p.fillPath(head, blue);
            break;
        }
    }
    return QIcon(pixmap);
}

}  // namespace

NavigatorBar::NavigatorBar(const std::vector<std::pair<NavButton, QString>>& buttons, QWidget* parent)
    : QToolBar(parent)
{
    setObjectName(QStringLiteral("navigatorBar"));
    setIconSize(QSize(16, 16));
    setMovable(false);
    setFloatable(false);
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    for (const auto& [button, hint] : buttons) {
        auto* action = addAction(ButtonIcon(button), hint);
        action->setObjectName(QString::fromLatin1(ButtonName(button)));
        action->setToolTip(hint);
        action->setStatusTip(QString());
        // Should a button be listed twice, both actions stay on the bar but the map keeps the
        // later one.
        m_actions[button] = action;
        // The tool button gets a name of its own, such as "navInsertButton", so a search by object
        // name can tell it from its action "navInsert".
        if (QWidget* w = widgetForAction(action)) w->setObjectName(QString::fromLatin1(ButtonName(button)) + "Button");
    }
}

QAction* NavigatorBar::Action(NavButton button) const
{
    const auto it = m_actions.find(button);
    return it == m_actions.end() ? nullptr : it->second;
}
