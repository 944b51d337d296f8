/*
 * Presents one dictionary dataset as a flat Qt list, turning the link's reset, insert and remove
 * signals into the begin and end calls Qt requires of a model. Captions and keys are read from the
 * dataset on demand, so the row count is all that is cached. RowOfKey goes the other way, from a
 * key to the row a drop-down should select.
 */
#include "app/ui/LookupListModel.h"

#include <algorithm>

#include "app/ui/DatasetLink.h"
#include "data/Columns.h"
#include "data/ui/Display.h"
#include "data/ui/ErrorReport.h"

LookupListModel::LookupListModel(DatasetLink& dictionary, std::string keyField, QObject* parent)
    : QAbstractListModel(parent), m_dictionary(dictionary), m_keyField(std::move(keyField))
{
    // Rows arrive and leave one at a time; a reset re-reads all.
    connect(&dictionary, &DatasetLink::reset, this, [this] {
        beginResetModel();
        m_count = m_dictionary.Readable() ? m_dictionary.Dataset().RecordCount() : 0;
        endResetModel();
    });
    connect(&dictionary, &DatasetLink::rowInserted, this, [this](int row) {
        beginInsertRows(QModelIndex(), row, row);
        // The count moves between the begin and end calls, so views see the old number before and
        // the new one after.
        ++m_count;
        endInsertRows();
    });
    connect(&dictionary, &DatasetLink::rowRemoved, this, [this](int row) {
        beginRemoveRows(QModelIndex(), row, row);
        --m_count;
        endRemoveRows();
    });
    m_count = dictionary.Readable() ? dictionary.Dataset().RecordCount() : 0;
    connect(&dictionary, &DatasetLink::rowChanged, this, [this](int row) {
        if (row >= 0 && row < rowCount()) emit dataChanged(index(row), index(row));
    });
}

int LookupListModel::KeyField() const
{
    TField* field = m_dictionary.Dataset().FindField(m_keyField);
    return field ? field->Index() : -1;
}

int LookupListModel::CaptionField() const
{
    TField* field = m_dictionary.Dataset().FindField(kCaptionColumn);
    return field ? field->Index() : -1;
}

int LookupListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : m_count; }

QVariant LookupListModel::data(const QModelIndex& index, int role) const
{
    // The row is checked against the dataset itself, which may already be shorter than the
    // announced count.
    if (!index.isValid() || !m_dictionary.Readable() || index.row() >= m_dictionary.Dataset().RecordCount()) return {};
    return ValueReportingErrors(nullptr, QVariant(), [&]() -> QVariant {
        TDataset& dataset = m_dictionary.Dataset();
        if (role == Qt::DisplayRole || role == Qt::EditRole) {
            const int caption = CaptionField();
            return caption < 0 ? QVariant() : QVariant(ToDisplay(dataset.Fields(caption).AsStringAt(index.row())));
        }
        if (role == kKeyRole) {
            const int key = KeyField();
            // A null key gives an invalid QVariant, which a caller can tell apart from key 0.
            if (key < 0 || dataset.Fields(key).IsNullAt(index.row())) return {};
            return dataset.Fields(key).AsIntegerAt(index.row());
        }
        return {};
    });
}

int LookupListModel::RowOfKey(int key) const
{
    const int field = KeyField();
    if (field < 0) return -1;
    if (!m_dictionary.Readable()) return -1;
    TField& keys = m_dictionary.Dataset().Fields(field);
    // With 5 rows announced and 4 left in the dataset, only rows 0 to 3 are searched; reading row
    // 4 would run past the end.
    const int count = std::min(m_count, m_dictionary.Dataset().RecordCount());
    for (int row = 0; row < count; ++row)
        if (!keys.IsNullAt(row) && keys.AsIntegerAt(row) == key) return row;
    return -1;
}
