#pragma once
// One "Update Photo" run of the main window: the request taken at the click, the
// updater that works through it on a thread of its own, and what came of it.
// The window owns the run until the thread has ended.
#include "app/mainwindow.h"
#include "app/photoupdater.h"

#include <QThread>

#include <atomic>

struct TForm1::UpdateRun {
    TUpdateRequest request;
    TPhotoUpdater updater;
    std::atomic<bool> cancel{false};
    TUpdateReport report; // written by the thread, read once it has ended
    QThread* thread = nullptr;
    quint64 editsAtClick = 0; // the window's edit count when the run began
    quint64 loadsAtClick = 0; // the panel's loadings when the run began

    ~UpdateRun() {
        // The thread works on this object: it ends, after the photo in hand,
        // before the object goes.
        if (!thread) return;
        cancel = true;
        thread->wait();
        delete thread;
    }
};
