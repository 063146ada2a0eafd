#pragma once
// Makes list thumbnails on a pool of worker threads. Jobs wait in a queue on the
// UI thread; the ones the list is about to paint can be moved to its front. The
// workers return QImages; results arrive on the UI thread through thumbnailReady.
#include <QHash>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>
#include <QThreadPool>

#include <list>

class ThumbnailLoader : public QObject {
    Q_OBJECT
public:
    explicit ThumbnailLoader(QObject* parent = nullptr);
    ~ThumbnailLoader() override;

    void enqueue(quint64 id, const QString& path, QSize box);
    // Moves a waiting job to the front of the queue.
    void prioritize(quint64 id);
    // Drops every waiting job; running ones still report.
    void cancelAll();
    bool idle() const { return fPending.empty() && fRunning == 0; }

signals:
    // A null image means the file could not be read as a JPEG photo.
    void thumbnailReady(quint64 id, const QImage& image);
    void idleNow();

private:
    struct Job {
        quint64 id;
        QString path;
        QSize box;
    };
    void startMore();
    void finished(quint64 id, const QImage& image);

    std::list<Job> fPending;
    QHash<quint64, std::list<Job>::iterator> fWaiting;
    int fRunning = 0;
    QThreadPool fPool;
};
