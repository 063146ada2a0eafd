#pragma once
// One "Update Photo" run of the main window: the request taken at the click, the
// updater that works through it on a thread of its own, and what came of it.
// The window owns the run until the thread has ended.
#include "app/mainwindow.h"
#include "app/photoupdater.h"

#include <QThread>

#include <atomic>
#include <chrono>

struct TForm1::UpdateRun {
    TUpdateRequest request;
    TPhotoUpdater updater;
    std::atomic<bool> cancel{false};
    TUpdateReport report; // written by the thread, read once it has ended
    QThread* thread = nullptr;
    quint64 editsAtClick = 0; // the window's edit count when the run began
    bool toolPresent = false; // exiftool lay beside the program when the run began
    // The status text of the photo in hand, and when it was taken in hand (Now()).
    QString inHand;
    qint64 inHandSince = 0;
    // After this long on one photo, the status bar says how long it has been.
    static constexpr qint64 kLongWaitSeconds = 10;
    // A monotonic clock in milliseconds, readable from any thread.
    static qint64 Now() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    ~UpdateRun() {
        // The thread works on this object: it ends, after the photo in hand,
        // before the object goes.
        if (!thread) return;
        cancel = true;
        thread->wait();
        delete thread;
    }
};

struct TForm1::PlaceWait {
    TUpdateRequest request; // taken at the click; its place comes with the answer
    quint64 turn = 0;       // the panel's turn whose lookup is waited for
};
