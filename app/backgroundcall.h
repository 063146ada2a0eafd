#pragma once
// Runs a blocking call (a web request) on a worker thread while the window keeps
// painting. The user's input waits until the call is done, so the window acts
// as if the call were made in place, but it never stops drawing itself.
#include <QEventLoop>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

#include <utility>

template <class Call>
auto CallWithoutFreezing(Call call) -> decltype(call())
{
    using Result = decltype(call());
    QFutureWatcher<Result> watcher;
    QEventLoop loop;
    QObject::connect(&watcher, &QFutureWatcher<Result>::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(QtConcurrent::run(std::move(call)));
    if (!watcher.isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
    return watcher.result();
}
