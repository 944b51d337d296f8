#pragma once
#include <QAbstractListModel>
#include <string>

class DatasetLink;

/// The captions of a dictionary dataset, in the dataset's order, for a drop-down list; each
/// row also gives its key (kKeyRole). Rows follow the dataset as it changes.
class LookupListModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int kKeyRole = Qt::UserRole + 1;

    LookupListModel(DatasetLink& dictionary, std::string keyField, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    int RowOfKey(int key) const;  ///< -1 when no row has it

private:
    int KeyField() const;
    int CaptionField() const;

    DatasetLink& m_dictionary;
    std::string m_keyField;
    int m_count = 0;  ///< rows as announced: the dataset changes before it tells
};
