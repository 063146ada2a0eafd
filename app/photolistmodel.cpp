#include "app/photolistmodel.h"

#include <QFileInfo>

#include <algorithm>

namespace {
// Rows on each side of the screen whose thumbnails are made ahead, in screens.
constexpr int kNearScreens = 2;
// After going over the budget, thumbnails are dropped down to this share of it,
// so that the next few do not each start a new search.
constexpr qint64 kEvictToPercent = 75;

// At most, for thumbnails made for a box (RGB32).
qint64 BytesPerRow(QSize box) {
    return std::max<qint64>(1, qint64(box.width()) * box.height() * 4);
}

qint64 BytesOf(const QPixmap& pixmap) {
    return qint64(pixmap.width()) * pixmap.height() * std::max(1, pixmap.depth() / 8);
}
} // namespace

PhotoListModel::PhotoListModel(QObject* parent) : QAbstractListModel(parent) {
    connect(&fLoader, &ThumbnailLoader::checked, this, &PhotoListModel::checked);
    connect(&fLoader, &ThumbnailLoader::thumbnailsMade, this, &PhotoListModel::thumbnailsMade);
    fScheduleTimer.setSingleShot(true);
    fScheduleTimer.setInterval(0);
    connect(&fScheduleTimer, &QTimer::timeout, this, &PhotoListModel::sendJobs);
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
        return item.thumb.isNull() ? QVariant() : QVariant(item.thumb);
    case ThumbnailReadyRole:
        return hasThumbnail(index.row());
    default:
        return {};
    }
}

Qt::ItemFlags PhotoListModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren
                           : Qt::NoItemFlags;
}

void PhotoListModel::setThumbnailBox(QSize box) {
    if (box == fBox) return;
    fBox = box;
    scheduleJobs();
}

quint64 PhotoListModel::appendFiles(const QStringList& paths) {
    const quint64 first = fNextSeq;
    for (const QString& path : paths)
        fPending.push_back(Pending{fNextSeq++, path});
    fLoader.check(first, paths);
    return fNextSeq - 1;
}

bool PhotoListModel::settled(quint64 ticket) const {
    return fPending.empty() || fPending.front().seq > ticket;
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
    fLoader.dropThumbnails();
    beginResetModel();
    fItems.clear();
    fRowOfId.clear();
    fHeldBytes = 0;
    endResetModel();
}

void PhotoListModel::sortByPath(Qt::SortOrder order) {
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList before = persistentIndexList();
    std::vector<quint64> idsBefore;
    idsBefore.reserve(static_cast<size_t>(before.size()));
    for (const QModelIndex& idx : before)
        idsBefore.push_back(fItems[static_cast<size_t>(idx.row())].id);

    std::stable_sort(fItems.begin(), fItems.end(), [order](const Item& a, const Item& b) {
        return order == Qt::AscendingOrder ? a.path < b.path : b.path < a.path;
    });
    reindex();

    QModelIndexList after;
    after.reserve(before.size());
    for (quint64 id : idsBefore)
        after << index(rowOf(id));
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    scheduleJobs();
}

void PhotoListModel::setViewRows(int first, int last, int rowsPerScreen) {
    rowsPerScreen = std::max(1, rowsPerScreen);
    if (first == fViewFirst && last == fViewLast && rowsPerScreen == fRowsPerScreen) return;
    fViewFirst = first;
    fViewLast = last;
    fRowsPerScreen = rowsPerScreen;
    evictFarThumbnails(); // the budget follows the screen
    scheduleJobs();
}

bool PhotoListModel::hasThumbnail(int row) const {
    if (row < 0 || row >= rowCount()) return false;
    const Item& item = fItems[static_cast<size_t>(row)];
    return !item.thumb.isNull() && item.thumbBox == fBox;
}

void PhotoListModel::setThumbnailBudget(qint64 bytes) {
    fBudgetSet = std::max<qint64>(0, bytes);
    evictFarThumbnails();
}

qint64 PhotoListModel::thumbnailBudget() const {
    if (fBudgetSet > 0) return fBudgetSet;
    return std::clamp(kScreensKept * fRowsPerScreen * BytesPerRow(fBox), kMinThumbnailBudget,
                      kMaxThumbnailBudget);
}

bool PhotoListModel::thumbnailsIdle() const {
    if (!fPending.empty() || fScheduleTimer.isActive() || !fLoader.idle()) return false;
    const int last = std::min(fViewLast, rowCount() - 1);
    for (int row = std::max(0, fViewFirst); row <= last; ++row)
        if (!hasThumbnail(row)) return false;
    return true;
}

void PhotoListModel::checked(const std::vector<ThumbnailLoader::Checked>& results) {
    if (fPending.empty()) return;
    for (const ThumbnailLoader::Checked& c : results) {
        const quint64 front = fPending.front().seq;
        if (c.seq < front || c.seq - front >= fPending.size()) continue;
        fPending[static_cast<size_t>(c.seq - front)].state = c.readable ? Pending::Readable : Pending::Unreadable;
    }
    // The photos enter in their order: up to the first one still being checked.
    std::vector<Item> entering;
    while (!fPending.empty() && fPending.front().state != Pending::Waiting) {
        Pending& p = fPending.front();
        if (p.state == Pending::Readable) entering.push_back(Item{p.seq, std::move(p.path), {}, {}});
        fPending.pop_front();
    }
    if (entering.empty()) return;
    const int first = rowCount();
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(entering.size()) - 1);
    fItems.reserve(fItems.size() + entering.size());
    for (Item& item : entering) {
        fRowOfId.insert(item.id, static_cast<int>(fItems.size()));
        fItems.push_back(std::move(item));
    }
    endInsertRows();
    // New rows may be on screen or near it.
    scheduleJobs();
}

void PhotoListModel::thumbnailsMade(std::vector<ThumbnailLoader::Made>& results) {
    int changedFirst = rowCount(), changedLast = -1;
    std::vector<int> unreadable;
    for (ThumbnailLoader::Made& made : results) {
        const int row = rowOf(made.id);
        if (row < 0) continue; // left the list meanwhile
        Item& item = fItems[static_cast<size_t>(row)];
        if (made.image.isNull()) {
            unreadable.push_back(row);
            continue;
        }
        // One made for an earlier size still beats none.
        if (made.box != fBox && hasThumbnail(row)) continue;
        dropThumbnail(item);
        item.thumb = QPixmap::fromImage(std::move(made.image));
        item.thumbBox = made.box;
        fHeldBytes += BytesOf(item.thumb);
        changedFirst = std::min(changedFirst, row);
        changedLast = std::max(changedLast, row);
    }
    if (changedLast >= 0)
        emit dataChanged(index(changedFirst), index(changedLast), {Qt::DecorationRole, ThumbnailReadyRole});

    // A photo whose header read but whose picture cannot be made leaves the list too.
    if (!unreadable.empty()) {
        std::sort(unreadable.begin(), unreadable.end(), std::greater<int>());
        unreadable.erase(std::unique(unreadable.begin(), unreadable.end()), unreadable.end());
        for (int row : unreadable) {
            beginRemoveRows(QModelIndex(), row, row);
            dropThumbnail(fItems[static_cast<size_t>(row)]);
            fItems.erase(fItems.begin() + row);
            endRemoveRows();
        }
        reindex();
    }
    evictFarThumbnails();
    scheduleJobs();
}

int PhotoListModel::rowOf(quint64 id) const {
    return fRowOfId.value(id, -1);
}

void PhotoListModel::reindex() {
    fRowOfId.clear();
    fRowOfId.reserve(static_cast<qsizetype>(fItems.size()));
    for (size_t i = 0; i < fItems.size(); ++i)
        fRowOfId.insert(fItems[i].id, static_cast<int>(i));
}

void PhotoListModel::dropThumbnail(Item& item) {
    if (item.thumb.isNull()) return;
    fHeldBytes -= BytesOf(item.thumb);
    item.thumb = QPixmap();
    item.thumbBox = QSize();
}

std::vector<int> PhotoListModel::wantedRows() const {
    std::vector<int> rows;
    const int count = rowCount();
    const int first = std::max(0, fViewFirst);
    const int last = std::min(fViewLast, count - 1);
    if (first > last) return rows;
    // As many rows ahead as the budget holds, up to a few screens.
    const qint64 room = std::max<qint64>(0, thumbnailBudget() / BytesPerRow(fBox) - fRowsPerScreen);
    const int near = static_cast<int>(std::min<qint64>(qint64(kNearScreens) * fRowsPerScreen, room / 2));
    for (int row = first; row <= last; ++row)
        rows.push_back(row);
    // Below first: lists are mostly read downwards.
    for (int d = 1; d <= near; ++d) {
        if (last + d < count) rows.push_back(last + d);
        if (first - d >= 0) rows.push_back(first - d);
    }
    return rows;
}

void PhotoListModel::evictFarThumbnails() {
    const qint64 budget = thumbnailBudget();
    if (fHeldBytes <= budget) return;
    const std::vector<int> wanted = wantedRows();
    int keepFirst = rowCount(), keepLast = -1;
    for (int row : wanted) {
        keepFirst = std::min(keepFirst, row);
        keepLast = std::max(keepLast, row);
    }
    const int count = rowCount();
    const bool anyKept = keepLast >= 0;
    const int centre = anyKept ? (keepFirst + keepLast) / 2 : 0;
    const qint64 target = budget * kEvictToPercent / 100;
    // From both ends of the list towards the rows in view, the farther end first.
    int lo = 0, hi = count - 1;
    const int loEnd = anyKept ? keepFirst : count; // lo stays below
    const int hiEnd = anyKept ? keepLast : count - 1; // hi stays above
    while (fHeldBytes > target) {
        const bool haveLo = lo < loEnd, haveHi = hi > hiEnd;
        if (!haveLo && !haveHi) break;
        const int row = haveLo && (!haveHi || centre - lo >= hi - centre) ? lo++ : hi--;
        Item& item = fItems[static_cast<size_t>(row)];
        if (item.thumb.isNull()) continue;
        dropThumbnail(item);
        emit dataChanged(index(row), index(row), {Qt::DecorationRole, ThumbnailReadyRole});
    }
}

void PhotoListModel::scheduleJobs() {
    // Once per turn of the event loop, however many scrolls and results came.
    if (!fScheduleTimer.isActive()) fScheduleTimer.start();
}

void PhotoListModel::sendJobs() {
    std::vector<ThumbnailLoader::ThumbnailJob> jobs;
    for (int row : wantedRows())
        if (!hasThumbnail(row)) {
            const Item& item = fItems[static_cast<size_t>(row)];
            jobs.push_back({item.id, item.path, fBox});
        }
    fLoader.setThumbnailJobs(std::move(jobs));
}
