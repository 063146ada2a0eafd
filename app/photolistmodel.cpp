#include "app/photolistmodel.h"

#include <QFileInfo>

#include <algorithm>

PhotoListModel::PhotoListModel(QObject* parent) : QAbstractListModel(parent) {
    connect(&fLoader, &ThumbnailLoader::thumbnailReady, this, &PhotoListModel::thumbnailReady);
    connect(&fLoader, &ThumbnailLoader::idleNow, this, &PhotoListModel::allThumbnailsLoaded);
}

int PhotoListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(fItems.size());
}

QVariant PhotoListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const Item& item = fItems[static_cast<size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return QFileInfo(item.path).fileName();
    case Qt::ToolTipRole:
    case FilePathRole:
        return item.path;
    case Qt::DecorationRole:
        return item.ready ? QVariant(item.thumb) : QVariant();
    case ThumbnailReadyRole:
        return item.ready;
    default:
        return {};
    }
}

Qt::ItemFlags PhotoListModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren
                           : Qt::NoItemFlags;
}

void PhotoListModel::append(const QString& path) {
    const int row = rowCount();
    beginInsertRows(QModelIndex(), row, row);
    fItems.push_back(Item{fNextId++, path, QPixmap(), false});
    endInsertRows();
    fLoader.enqueue(fItems.back().id, path, fBox);
}

QString PhotoListModel::fileName(int row) const {
    if (row < 0 || row >= rowCount()) return {};
    return fItems[static_cast<size_t>(row)].path;
}

QStringList PhotoListModel::fileNames() const {
    QStringList names;
    names.reserve(rowCount());
    for (const Item& item : fItems)
        names << item.path;
    return names;
}

void PhotoListModel::clear() {
    fLoader.cancelAll();
    beginResetModel();
    fItems.clear();
    endResetModel();
}

void PhotoListModel::sortByPath(Qt::SortOrder order) {
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList before = persistentIndexList();
    std::vector<quint64> idsBefore;
    for (const QModelIndex& idx : before)
        idsBefore.push_back(fItems[static_cast<size_t>(idx.row())].id);

    std::stable_sort(fItems.begin(), fItems.end(), [order](const Item& a, const Item& b) {
        return order == Qt::AscendingOrder ? a.path < b.path : b.path < a.path;
    });

    QModelIndexList after;
    for (quint64 id : idsBefore)
        after << index(rowOf(id));
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void PhotoListModel::prioritize(int row) {
    if (row < 0 || row >= rowCount()) return;
    const Item& item = fItems[static_cast<size_t>(row)];
    if (!item.ready) fLoader.prioritize(item.id);
}

int PhotoListModel::rowOf(quint64 id) const {
    // Results come back roughly in list order; look from the front.
    for (size_t i = 0; i < fItems.size(); ++i)
        if (fItems[i].id == id) return static_cast<int>(i);
    return -1;
}

void PhotoListModel::thumbnailReady(quint64 id, const QImage& image) {
    const int row = rowOf(id);
    if (row < 0) return; // the list was cleared meanwhile
    if (image.isNull()) {
        beginRemoveRows(QModelIndex(), row, row);
        fItems.erase(fItems.begin() + row);
        endRemoveRows();
        return;
    }
    Item& item = fItems[static_cast<size_t>(row)];
    item.thumb = QPixmap::fromImage(image);
    item.ready = true;
    const QModelIndex idx = index(row);
    emit dataChanged(idx, idx, {Qt::DecorationRole, ThumbnailReadyRole});
}
