#pragma once
#include <QStyledItemDelegate>
#include <QTreeView>
#include <vector>

class ProfileTableModel;

/// The table view of the profile grid: rows of one text line (taller for multi-line text),
/// detail rows under expanded profiles, columns stretched in proportion to their widths.
class ProfileTreeView : public QTreeView {
    Q_OBJECT
public:
    explicit ProfileTreeView(QWidget* parent = nullptr);
    /// Relative widths of the seven columns.
    static const std::vector<int>& ColumnWeights();
    void StretchColumns();

signals:
    void escapePressed();
    /// Insert, or Enter or F2 on the new-item row: the user asks for a new profile.
    void newItemRequested();

protected:
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    /// The next (or previous) editable cell of the same row, going round; the cell itself when
    /// it is the only one.
    QModelIndex NextEditableInRow(const QModelIndex& current, bool forward) const;
};

/// Row heights and cell editors of the profile table. A typed value that its field refuses
/// keeps the editor open (refused is sent for the error box).
class ProfileDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    ProfileDelegate(ProfileTreeView* view, ProfileTableModel* model);

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    /// Lets the tree lay out a detail row again.
    void DetailResized(const QModelIndex& index) { emit sizeHintChanged(index); }

signals:
    void refused(const QString& message);

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    bool Acceptable(QWidget* editor);

    ProfileTreeView* m_view;
    ProfileTableModel* m_model;
    mutable int m_lineHeight = 0;
    bool m_reporting = false;
};
