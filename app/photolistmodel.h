#pragma once
// The photos of the list: full paths in list order, and thumbnails for the rows
// on and near the screen.
//
// Photos are added in batches. Each photo's header is read on a worker thread
// first; the photos enter the list in the order they were given, a run at a
// time, and one that cannot be read as a JPEG never enters. Thumbnails are made
// for the rows the view shows, then for those near them, and kept at the size
// they are drawn. Beyond a memory budget the thumbnails farthest from view are
// dropped; they are made again when their rows come back into view.
#include "app/thumbnailloader.h"

#include <QAbstractListModel>
#include <QHash>
#include <QPixmap>
#include <QSize>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <vector>

class PhotoListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { FilePathRole = Qt::UserRole + 1, ThumbnailReadyRole };

    // The thumbnails' memory: room for this many screens of rows, within the
    // bounds below.
    static constexpr int kScreensKept = 16;
    static constexpr qint64 kMinThumbnailBudget = 4 * 1024 * 1024;
    static constexpr qint64 kMaxThumbnailBudget = 64 * 1024 * 1024;

    explicit PhotoListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Size of the thumbnails; those of another size are drawn until remade.
    void setThumbnailBox(QSize box);
    QSize thumbnailBox() const { return fBox; }

    // Queues photos to be added at the end of the list, after those queued
    // before; the same file may be listed more than once. Returns the batch's
    // ticket for settled().
    quint64 appendFiles(const QStringList& paths);
    // Every photo of the batch with this ticket (and of those before it) has
    // entered the list or been left out.
    bool settled(quint64 ticket) const;

    // Full path of a row; empty outside the list.
    QString fileName(int row) const;
    QStringList fileNames() const;
    // Empties the list; photos still being checked enter it afterwards.
    void clear();
    // By full path, case-sensitive; selections follow their photos.
    void sortByPath(Qt::SortOrder order);

    // The rows the view shows (none when last < first), and the most rows its
    // screen can show: the thumbnail memory and the rows made ahead follow it.
    void setViewRows(int first, int last, int rowsPerScreen);
    // Whether a row's thumbnail is held at the current size.
    bool hasThumbnail(int row) const;
    // Memory for thumbnails, in bytes, in place of the one that follows the
    // view (0: follow the view again). The rows on and near the screen keep
    // theirs even beyond it.
    void setThumbnailBudget(qint64 bytes);
    qint64 thumbnailBudget() const;
    qint64 thumbnailBytes() const { return fHeldBytes; }
    // Nothing waits to be added or made, and the rows on screen have their thumbnails.
    bool thumbnailsIdle() const;

private:
    struct Item {
        quint64 id;
        QString path;
        QPixmap thumb;
        QSize thumbBox; // the box it was made for
    };
    struct Pending {
        quint64 seq;
        QString path;
        enum { Waiting, Readable, Unreadable } state = Waiting;
    };
    void checked(const std::vector<ThumbnailLoader::Checked>& results);
    void thumbnailsMade(std::vector<ThumbnailLoader::Made>& results);
    int rowOf(quint64 id) const;
    void reindex();
    void dropThumbnail(Item& item);
    // The rows whose thumbnails are wanted: those shown, then those near them.
    std::vector<int> wantedRows() const;
    void evictFarThumbnails();
    void scheduleJobs();
    void sendJobs();

    std::vector<Item> fItems;
    QHash<quint64, int> fRowOfId;
    std::deque<Pending> fPending;
    quint64 fNextSeq = 1;
    QSize fBox{145, 165};
    int fViewFirst = 0;
    int fViewLast = -1;
    int fRowsPerScreen = 1;
    qint64 fBudgetSet = 0; // 0: follows the view
    qint64 fHeldBytes = 0;
    QTimer fScheduleTimer;
    ThumbnailLoader fLoader;
};
