#include "app/thumbnailloader.h"

#include "app/photodecode.h"

#include <QThread>

#include <algorithm>

ThumbnailLoader::ThumbnailLoader(QObject* parent) : QObject(parent) {
    // Leave one core to the window.
    fPool.setMaxThreadCount(std::max(1, QThread::idealThreadCount() - 1));
}

ThumbnailLoader::~ThumbnailLoader() {
    cancelAll();
    fPool.waitForDone();
}

void ThumbnailLoader::enqueue(quint64 id, const QString& path, QSize box) {
    fPending.push_back(Job{id, path, box});
    fWaiting.insert(id, std::prev(fPending.end()));
    startMore();
}

void ThumbnailLoader::prioritize(quint64 id) {
    auto it = fWaiting.find(id);
    if (it == fWaiting.end() || it.value() == fPending.begin()) return;
    fPending.splice(fPending.begin(), fPending, it.value());
}

void ThumbnailLoader::cancelAll() {
    fPending.clear();
    fWaiting.clear();
}

void ThumbnailLoader::startMore() {
    while (fRunning < fPool.maxThreadCount() && !fPending.empty()) {
        Job job = std::move(fPending.front());
        fWaiting.remove(job.id);
        fPending.pop_front();
        ++fRunning;
        fPool.start([this, job] {
            QImage image;
            try {
                image = photodecode::MakeThumbnail(job.path, job.box);
            } catch (...) {
                // A file the reader gives up on is a file the list cannot show.
            }
            // The destructor waits for the pool, so this object outlives the job;
            // a queued call to a deleted object is dropped.
            QMetaObject::invokeMethod(
                this, [this, id = job.id, image = std::move(image)] { finished(id, image); },
                Qt::QueuedConnection);
        });
    }
}

void ThumbnailLoader::finished(quint64 id, const QImage& image) {
    --fRunning;
    emit thumbnailReady(id, image);
    startMore();
    if (idle()) emit idleNow();
}
