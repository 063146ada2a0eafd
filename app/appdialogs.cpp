#include "app/appdialogs.h"

#include <QApplication>
#include <QDesktopServices>
#include <QUrl>

namespace appdialogs {

namespace {
Hook& CurrentHook() {
    static Hook hook;
    return hook;
}

UrlHook& CurrentUrlHook() {
    static UrlHook hook;
    return hook;
}
} // namespace

void SetHook(Hook hook) {
    CurrentHook() = std::move(hook);
}
void SetUrlHook(UrlHook hook) {
    CurrentUrlHook() = std::move(hook);
}

void OpenUrl(const QUrl& url) {
    if (CurrentUrlHook()) {
        CurrentUrlHook()(url);
        return;
    }
    QDesktopServices::openUrl(url);
}

bool AskYesNo(QWidget* parent, const QString& text) {
    if (CurrentHook()) return CurrentHook()(text, true);
    return QMessageBox::question(parent, QApplication::applicationName(), text,
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

void ShowMessage(QWidget* parent, const QString& text) {
    if (CurrentHook()) {
        CurrentHook()(text, false);
        return;
    }
    QMessageBox::information(parent, QApplication::applicationName(), text);
}

void ShowError(QWidget* parent, const QString& text) {
    if (CurrentHook()) {
        CurrentHook()(text, false);
        return;
    }
    QMessageBox::critical(parent, QApplication::applicationName(), text);
}

void ShowToolError(const QString& text) {
    if (CurrentHook()) {
        CurrentHook()(text, false);
        return;
    }
    QMessageBox::warning(nullptr, QStringLiteral("Error"), text);
}

} // namespace appdialogs
