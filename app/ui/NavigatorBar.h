#pragma once
#include <QToolBar>
#include <map>
#include <utility>
#include <vector>

class QAction;

/// The buttons a navigator bar can show.
enum class NavButton { Prior, Next, Insert, Delete, Edit, Post, Cancel, Refresh };

/// A navigator bar: the chosen buttons, in the order given, each with its hint. Actions are
/// named "nav" plus the button ("navInsert"); the owner connects them and keeps them enabled.
class NavigatorBar : public QToolBar {
    Q_OBJECT
public:
    NavigatorBar(const std::vector<std::pair<NavButton, QString>>& buttons, QWidget* parent = nullptr);

    QAction* Action(NavButton button) const;  ///< null when the bar does not show it

private:
    std::map<NavButton, QAction*> m_actions;
};
