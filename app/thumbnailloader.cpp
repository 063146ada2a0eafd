#include "app/thumbnailloader.h"

#include "app/photodecode.h"
#include "metadata/imageio.h"

#include <QThread>

#include <algorithm>

namespace {
// Checks taken in one go: a run costs about a millisecond, short enough that a
// thumbnail asked for meanwhile waits no longer than that for a free worker.
constexpr size_t kCheckRun = 32;
} // namespace

ThumbnailLoader::ThumbnailLoader(QObject* parent) : QObject(parent) {
    // Leave one core to the window, and let the window go first where the
    // system knows thread priorities (not Linux's normal scheduling).
    fPool.setMaxThreadCount(std::max(1, QThread::idealThreadCount() - 1));
    fPool.setThreadPriority(QThread::LowPriority);
    fDeliverTimer.setSingleShot(true);
    connect(&fDeliverTimer, &QTimer::timeout, this, &ThumbnailLoader::deliver);
}

ThumbnailLoader::~ThumbnailLoader() {
    {
        QMutexLocker lock(&fMutex);
        fStopping = true;
        fThumbnailJobs.clear();
        fCheckJobs.clear();
    }
    // Workers finish the job in hand; their wake-up call to this object is
    // dropped with it.
    fPool.waitForDone();
}

void ThumbnailLoader::check(quint64 firstSeq, const QStringList& paths) {
    QMutexLocker lock(&fMutex);
    quint64 seq = firstSeq;
    for (const QString& path : paths)
        fCheckJobs.push_back(CheckJob{seq++, path});
    startWorkers();
}

void ThumbnailLoader::setThumbnailJobs(std::vector<ThumbnailJob> jobs) {
    QMutexLocker lock(&fMutex);
    fThumbnailJobs.clear();
    for (ThumbnailJob& job : jobs) {
        const auto running = std::find(fRunningThumbnails.begin(), fRunningThumbnails.end(),
                                       std::make_pair(job.id, job.box));
        if (running == fRunningThumbnails.end()) fThumbnailJobs.push_back(std::move(job));
    }
    fThumbnailsWaiting = !fThumbnailJobs.empty();
    startWorkers();
}

void ThumbnailLoader::dropThumbnails() {
    QMutexLocker lock(&fMutex);
    fThumbnailJobs.clear();
    fThumbnailsWaiting = false;
    fRunningThumbnails.clear();
    fMadeOut.clear();
    ++fThumbnailEpoch;
}

bool ThumbnailLoader::idle() const {
    QMutexLocker lock(&fMutex);
    return fThumbnailJobs.empty() && fCheckJobs.empty() && fBusy == 0 && fCheckedOut.empty() &&
           fMadeOut.empty();
}

void ThumbnailLoader::startWorkers() {
    const size_t waiting = fThumbnailJobs.size() + (fCheckJobs.size() + kCheckRun - 1) / kCheckRun;
    while (fWorkers < fPool.maxThreadCount() && static_cast<size_t>(fWorkers) < waiting) {
        ++fWorkers;
        fPool.start([this] { work(); });
    }
}

void ThumbnailLoader::work() {
    TImageIO io; // scratch record, kept across this worker's jobs
    std::vector<CheckJob> run;
    std::vector<Checked> checked;
    for (;;) {
        ThumbnailJob thumbnail{0, {}, {}};
        bool isThumbnail = false;
        quint64 epoch = 0;
        run.clear();
        {
            QMutexLocker lock(&fMutex);
            if (fStopping) {
                --fWorkers;
                return;
            }
            if (!fThumbnailJobs.empty()) {
                thumbnail = std::move(fThumbnailJobs.front());
                fThumbnailJobs.pop_front();
                fThumbnailsWaiting = !fThumbnailJobs.empty();
                fRunningThumbnails.emplace_back(thumbnail.id, thumbnail.box);
                epoch = fThumbnailEpoch;
                isThumbnail = true;
            } else if (!fCheckJobs.empty()) {
                const size_t n = std::min(kCheckRun, fCheckJobs.size());
                for (size_t i = 0; i < n; ++i) {
                    run.push_back(std::move(fCheckJobs.front()));
                    fCheckJobs.pop_front();
                }
            } else {
                --fWorkers;
                return;
            }
            ++fBusy;
        }

        if (isThumbnail) {
            QImage image = photodecode::MakeThumbnail(io, thumbnail.path, thumbnail.box);
            QMutexLocker lock(&fMutex);
            --fBusy;
            if (epoch != fThumbnailEpoch) continue; // dropped meanwhile
            const auto it = std::find(fRunningThumbnails.begin(), fRunningThumbnails.end(),
                                      std::make_pair(thumbnail.id, thumbnail.box));
            if (it != fRunningThumbnails.end()) fRunningThumbnails.erase(it);
            fMadeOut.push_back(Made{thumbnail.id, thumbnail.box, std::move(image)});
            postWake();
        } else {
            checked.clear();
            // A thumbnail asked for meanwhile goes first (a slow disk makes a run long).
            size_t done = 0;
            while (done < run.size() &&
                   (done == 0 || !(fThumbnailsWaiting.load(std::memory_order_relaxed) || fStopping.load()))) {
                checked.push_back(Checked{run[done].seq, photodecode::ReadPhotoHeader(io, run[done].path)});
                ++done;
            }
            QMutexLocker lock(&fMutex);
            --fBusy;
            // The rest of the run goes back to the front of the queue, in its order.
            for (size_t i = run.size(); i-- > done;)
                fCheckJobs.push_front(std::move(run[i]));
            fCheckedOut.insert(fCheckedOut.end(), checked.begin(), checked.end());
            postWake();
        }
    }
}

void ThumbnailLoader::postWake() {
    if (fWakePosted) return;
    fWakePosted = true;
    // A call queued to a deleted object is dropped.
    QMetaObject::invokeMethod(this, &ThumbnailLoader::wake, Qt::QueuedConnection);
}

void ThumbnailLoader::wake() {
    // At most one delivery per frame: the window repaints once for all results
    // of a frame. The wake-up stays posted meanwhile, so workers post no more.
    const qint64 since = fSinceDelivery.isValid() ? fSinceDelivery.elapsed() : kFrameMs;
    if (since < kFrameMs) {
        if (!fDeliverTimer.isActive()) fDeliverTimer.start(static_cast<int>(kFrameMs - since));
        return;
    }
    deliver();
}

void ThumbnailLoader::deliver() {
    std::vector<Checked> checkedNow;
    std::vector<Made> madeNow;
    {
        QMutexLocker lock(&fMutex);
        checkedNow.swap(fCheckedOut);
        madeNow.swap(fMadeOut);
        fWakePosted = false;
    }
    fSinceDelivery.start();
    if (!checkedNow.empty()) emit checked(checkedNow);
    if (!madeNow.empty()) emit thumbnailsMade(madeNow);
}
