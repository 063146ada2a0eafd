#pragma once
// The progress record passed along by the metadata readers and writers: an
// optional progress event, the scale that turns a position into a percentage, and
// the abort flag that a failed step or a short write sets.
#include <functional>

struct TProgressRec {
    std::function<void(void* sender, int percentage)> fOnProgress;
    void* Sender = nullptr;
    double per = 0;
    bool* Aborting = nullptr;
};
