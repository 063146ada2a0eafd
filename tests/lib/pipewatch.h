#pragma once
#ifndef _WIN32
// A named pipe with a photo's name, and a watch on it while code that must refuse
// it runs. A reader that opens the pipe without care waits for ever for a writer;
// the watch plays that writer: a thread keeps trying to open the pipe's writing
// end without blocking, which succeeds only while someone holds it open for
// reading. It then notes that the pipe was opened and closes again, so a reader
// that blocked is let go (it reads an empty file) and the test ends instead of
// hanging.
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace testutil {

class PipeWatch {
public:
    // Makes the pipe at path and starts watching it.
    explicit PipeWatch(const std::filesystem::path& path) : fPath(path) {
        fMade = ::mkfifo(path.c_str(), 0644) == 0;
        fThread = std::thread([this] { Watch(); });
    }
    ~PipeWatch() {
        fStop = true;
        fThread.join();
    }
    PipeWatch(const PipeWatch&) = delete;
    PipeWatch& operator=(const PipeWatch&) = delete;

    bool Made() const { return fMade; }
    // Whether anyone opened the pipe for reading while it was watched.
    bool Opened() const { return fOpened; }

private:
    void Watch() {
        while (!fStop) {
            const int fd = ::open(fPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                fOpened = true;
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::filesystem::path fPath;
    bool fMade = false;
    std::atomic<bool> fStop{false};
    std::atomic<bool> fOpened{false};
    std::thread fThread;
};

} // namespace testutil

#endif
