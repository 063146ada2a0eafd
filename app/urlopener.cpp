#include "app/urlopener.h"

#include <QDesktopServices>

namespace urlopener {
namespace {

Hook& CurrentHook()
{
    static Hook hook;
    return hook;
}

} // namespace

void SetHook(Hook hook) { CurrentHook() = std::move(hook); }

void OpenUrl(const QUrl& url)
{
    if (CurrentHook()) {
        CurrentHook()(url);
        return;
    }
    // Nothing is reported when no browser takes the address.
    QDesktopServices::openUrl(url);
}

} // namespace urlopener
