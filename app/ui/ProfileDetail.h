#pragma once
#include <QTabWidget>

#include "app/ui/PersonalCardView.h"

class DatasetLink;
class PhotoCardView;
class QTimer;

/// The detail area under an expanded profile: the tabs "Фото" and "Персональная информация".
/// Its height follows the tab shown.
class ProfileDetail : public QTabWidget {
    Q_OBJECT
public:
    ProfileDetail(DatasetLink& girls, DatasetLink& photos, int girlId, const LookupLists& lists,
                  QWidget* parent = nullptr);

    int GirlId() const { return m_girlId; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    /// Keys that the detail's fields leave unused (a read-only field takes no typing) stay here:
    /// passed on, they would reach the grid around it and start editing its current cell.
    void keyPressEvent(QKeyEvent* event) override;
    /// Likewise clicks: the grid would move its cursor and hand the focus around.
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

signals:
    /// The height the detail wants changed.
    void heightChanged();
    void failed(const QString& message);

private:
    void CheckHeight();

    int m_girlId;
    PhotoCardView* m_photos;
    PersonalCardView* m_personal;
    QTimer* m_heightCheck;
    int m_lastHeight = -1;
};
