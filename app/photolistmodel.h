#pragma once
// The photos of the list: full paths in list order with their thumbnails. Each
// photo added is queued for a thumbnail; a photo whose file cannot be read as a
// JPEG is taken out of the list when its thumbnail fails.
#include "app/thumbnailloader.h"

#include <QAbstractListModel>
#include <QPixmap>
#include <QSize>
#include <QStringList>

#include <vector>

class PhotoListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { FilePathRole = Qt::UserRole + 1, ThumbnailReadyRole };

    explicit PhotoListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Size of the thumbnails made from now on.
    void setThumbnailBox(QSize box) { fBox = box; }
    QSize thumbnailBox() const { return fBox; }

    // Adds a photo at the end; the same file may be listed more than once.
    void append(const QString& path);
    // Full path of a row; empty outside the list.
    QString fileName(int row) const;
    QStringList fileNames() const;
    void clear();
    // By full path, case-sensitive; selections follow their photos.
    void sortByPath(Qt::SortOrder order);
    // Asks for the thumbnail of a row before the others (it is about to be painted).
    void prioritize(int row);
    bool thumbnailsIdle() const { return fLoader.idle(); }

signals:
    // Every queued thumbnail is made (or its photo removed).
    void allThumbnailsLoaded();

private:
    struct Item {
        quint64 id;
        QString path;
        QPixmap thumb;
        bool ready = false;
    };
    int rowOf(quint64 id) const;
    void thumbnailReady(quint64 id, const QImage& image);

    std::vector<Item> fItems;
    quint64 fNextId = 1;
    QSize fBox{145, 165};
    ThumbnailLoader fLoader;
};
