#pragma once
// A Nominatim stand-in on 127.0.0.1 for the window tests: it answers reverse
// geocoding and search with replies the test chooses and records each request.
#include "geo/nominatim.h"

#include <httplib.h>

#include <QByteArray>
#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class NominatimStandIn {
public:
    struct Request {
        std::string path;
        std::string lat, lon, q;
    };

    NominatimStandIn() {
        fServer.Get("/reverse", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            std::unique_lock lock(fMutex);
            // Cut short when the stand-in goes, so a test never waits out a delay.
            fStopping.wait_for(lock, std::chrono::milliseconds(fReverseDelayMs.load()), [this] { return fStopped; });
            res.status = fReverseStatus;
            res.set_content(Fill(fReverseReply, req), "application/json; charset=utf-8");
        });
        fServer.Get("/search", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            std::lock_guard lock(fMutex);
            res.set_content(fSearchReply, "application/json; charset=utf-8");
        });
        fPort = fServer.bind_to_any_port("127.0.0.1");
        fThread = std::thread([this] { fServer.listen_after_bind(); });
        while (!fServer.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        qputenv("VELLIMAP_NOMINATIM_URL", QByteArray("http://127.0.0.1:") + QByteArray::number(fPort));
    }

    ~NominatimStandIn() {
        {
            std::lock_guard lock(fMutex);
            fStopped = true;
        }
        fStopping.notify_all();
        fServer.stop();
        fThread.join();
        qputenv("VELLIMAP_NOMINATIM_URL", "http://127.0.0.1:9");
    }

    // "{lat}" and "{lon}" in a reverse reply stand for the position asked.
    void setReverseReply(std::string body) {
        std::lock_guard lock(fMutex);
        fReverseReply = std::move(body);
    }
    void setSearchReply(std::string body) {
        std::lock_guard lock(fMutex);
        fSearchReply = std::move(body);
    }
    // How long the reverse geocoding replies take.
    void setReverseDelay(int ms) { fReverseDelayMs = ms; }
    // The status of the reverse geocoding replies (200 unless set).
    void setReverseStatus(int status) {
        std::lock_guard lock(fMutex);
        fReverseStatus = status;
    }
    std::vector<Request> requests() {
        std::lock_guard lock(fMutex);
        return fRequests;
    }

private:
    static std::string Fill(std::string body, const httplib::Request& req) {
        for (const char* key : {"lat", "lon"}) {
            const std::string mark = std::string("{") + key + "}";
            const std::string value = req.get_param_value(key);
            for (size_t at = body.find(mark); at != std::string::npos; at = body.find(mark, at + value.size()))
                body.replace(at, mark.size(), value);
        }
        return body;
    }

    void record(const httplib::Request& req) {
        std::lock_guard lock(fMutex);
        fRequests.push_back(Request{req.path, req.get_param_value("lat"), req.get_param_value("lon"),
                                    req.get_param_value("q")});
    }

    httplib::Server fServer;
    int fPort = 0;
    std::thread fThread;
    std::mutex fMutex;
    std::string fReverseReply = R"({"error":"Unable to geocode"})";
    std::string fSearchReply = "[]";
    std::vector<Request> fRequests;
    std::atomic<int> fReverseDelayMs{0};
    int fReverseStatus = 200;
    std::condition_variable fStopping;
    bool fStopped = false;
};
