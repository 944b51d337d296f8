#pragma once
#include <QAbstractTableModel>
#include <string>
#include <vector>

#include "data/ui/unOkCancel.h"
#include "tracking/ChangeComparison.h"

class QFrame;
class QPushButton;
class QTreeView;

/// The rows of the changed-files list: file name and state text, the row's colour behind both.
/// File names are bytes: valid UTF-8 (as the file system spells them) shows as UTF-8, anything
/// else as Windows-1251.
class ChangedFilesModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;

    void SetRows(std::vector<TChangedFile> rows);
    const std::vector<TChangedFile>& Rows() const { return m_rows; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    QString vstFilesGetText(int row, int column) const;
    static QColor StateColor(TFileState state);  ///< invalid for fsUnchanged
    static QString FileNameText(const std::string& bytes);

private:
    std::vector<TChangedFile> m_rows;
};

/// "Файлы, которые изменились": the files added, changed or deleted since the last marking.
class Tfrm_qd_show_changed : public TfrmOkCancel {
    Q_OBJECT
public:
    explicit Tfrm_qd_show_changed(QWidget* parent = nullptr);
    ~Tfrm_qd_show_changed() override;

    /// Remembers both paths and rebuilds the list; errors of the comparison propagate.
    void CompareHashes(const std::string& folder, const std::string& store);
    /// "Обновить": the comparison again with the remembered paths.
    void Button1Click();

    QFrame* Panel2;
    QTreeView* vstFiles;
    QFrame* Panel3;
    QPushButton* Button1;
    ChangedFilesModel* Model() const { return m_model; }
    const std::string& ComparedFolder() const { return FComparedFolder; }
    const std::string& ComparedStore() const { return FComparedStore; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ChangedFilesModel* m_model;
    std::string FComparedFolder;
    std::string FComparedStore;
    int m_viewportWidth = -1;
};
