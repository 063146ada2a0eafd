#pragma once
// Checks the photos being added to the list and makes their thumbnails on a pool
// of worker threads.
//
// Work waits in two queues under one lock: thumbnails (rows the list shows or
// will soon, most wanted first) and checks (header reads of the photos being
// added, in list order). A worker takes a thumbnail when one waits, otherwise a
// run of checks (cut short when a thumbnail is asked for), and keeps going until
// both queues are empty: the pool is woken per busy spell, not per photo. Results gather in one outbox; the UI thread is
// woken once for a whole outbox and takes it at most once per display frame.
// Workers make QImages only.
#include <QElapsedTimer>
#include <QImage>
#include <QMutex>
#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <deque>
#include <vector>

class ThumbnailLoader : public QObject {
    Q_OBJECT
public:
    struct ThumbnailJob {
        quint64 id;
        QString path;
        QSize box;
    };
    struct Checked {
        quint64 seq;
        bool readable;
    };
    struct Made {
        quint64 id;
        QSize box;
        QImage image; // null: the file could not be read or decoded
    };

    explicit ThumbnailLoader(QObject* parent = nullptr);
    ~ThumbnailLoader() override;

    // Queues the header checks of photos numbered firstSeq, firstSeq + 1, ...
    void check(quint64 firstSeq, const QStringList& paths);
    // Replaces the waiting thumbnail jobs by these, most wanted first. A job
    // that is already being made for the same photo and size is left out.
    void setThumbnailJobs(std::vector<ThumbnailJob> jobs);
    // Drops the waiting thumbnail jobs and the thumbnails being made.
    void dropThumbnails();
    // Nothing waits, runs, or sits in the outbox.
    bool idle() const;

    // Waiting time between two deliveries of results.
    static constexpr int kFrameMs = 16;

signals:
    // Results in the order they were made. A receiver may take (move) them.
    void checked(const std::vector<ThumbnailLoader::Checked>& results);
    void thumbnailsMade(std::vector<ThumbnailLoader::Made>& results);

private:
    struct CheckJob {
        quint64 seq;
        QString path;
    };
    void startWorkers(); // with fMutex held
    void work();         // runs on a pool thread until both queues are empty
    void postWake();     // with fMutex held
    void wake();
    void deliver();

    mutable QMutex fMutex;
    std::deque<ThumbnailJob> fThumbnailJobs;
    std::atomic<bool> fThumbnailsWaiting{false}; // !fThumbnailJobs.empty(), read without the lock
    std::deque<CheckJob> fCheckJobs;
    std::vector<std::pair<quint64, QSize>> fRunningThumbnails; // photo and size of those being made
    std::vector<Checked> fCheckedOut;
    std::vector<Made> fMadeOut;
    int fWorkers = 0;
    int fBusy = 0;                // jobs taken and not yet in the outbox
    quint64 fThumbnailEpoch = 0;  // moves on when the thumbnails being made are dropped
    bool fWakePosted = false;
    std::atomic<bool> fStopping{false}; // the loader is going: workers leave after the job in hand

    // UI thread only.
    QTimer fDeliverTimer;
    QElapsedTimer fSinceDelivery;
    QThreadPool fPool;
};
