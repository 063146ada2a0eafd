#pragma once
// Requests to the outside world (the geocoding service, the maker's site) run
// on a worker thread, and the window takes input all the while. Each call gets
// a cancel flag to hand to its request: a raised flag ends the request within
// about a second, so a superseded request or one still out when the program
// quits holds nothing up.
#include "geo/httpclient.h"

#include <QEventLoop>
#include <QFutureWatcher>
#include <QObject>
#include <QtConcurrent/QtConcurrentRun>

#include <optional>
#include <type_traits>
#include <utility>

// Runs call(cancel) on a worker thread and, once it has returned, done(result)
// on the receiver's thread, also when cancel was raised meanwhile (done can
// tell by the flag). done is not called once the receiver is gone.
template <class Call, class Done>
void RunInBackground(QObject* receiver, const geo::CancelFlag& cancel, Call call, Done done)
{
    using Result = std::invoke_result_t<Call, const geo::CancelFlag&>;
    auto* watcher = new QFutureWatcher<Result>(receiver);
    QObject::connect(watcher, &QFutureWatcherBase::finished, receiver,
                     [watcher, done = std::move(done)]() mutable {
                         watcher->deleteLater();
                         done(watcher->result());
                     });
    watcher->setFuture(QtConcurrent::run([call = std::move(call), cancel]() mutable { return call(cancel); }));
}

// Runs call(cancel) on a worker thread and waits for its result while the
// event loop runs, input included: the caller must expect the user to act
// meanwhile. Nothing when the wait ended first (the program is quitting); the
// call is then cancelled.
template <class Call>
auto WaitInBackground(Call call) -> std::optional<std::invoke_result_t<Call, const geo::CancelFlag&>>
{
    using Result = std::invoke_result_t<Call, const geo::CancelFlag&>;
    const geo::CancelFlag cancel = geo::NewCancelFlag();
    QFutureWatcher<Result> watcher;
    QEventLoop loop;
    QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(QtConcurrent::run([call = std::move(call), cancel]() mutable { return call(cancel); }));
    if (!watcher.isFinished()) loop.exec();
    if (!watcher.isFinished()) {
        cancel->store(true);
        return std::nullopt;
    }
    return watcher.result();
}
