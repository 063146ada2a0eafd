#pragma once
// Opens a web address in the system's browser. Tests install a hook that records
// the address instead.
#include <QUrl>

#include <functional>

namespace urlopener {

void OpenUrl(const QUrl& url);

using Hook = std::function<void(const QUrl&)>;
void SetHook(Hook hook);

} // namespace urlopener
