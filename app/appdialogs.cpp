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

bool OpenUrl(const QUrl& url) {
    if (CurrentUrlHook()) return CurrentUrlHook()(url);
    return QDesktopServices::openUrl(url);
}

QMessageBox::StandardButton PlainMessageBox(QMessageBox::Icon icon, QWidget* parent, const QString& title,
                                            const QString& text, QMessageBox::StandardButtons buttons,
                                            QMessageBox::StandardButton defaultButton) {
    QMessageBox box(icon, title, text, buttons, parent);
    // Texts come from photos, file names and servers: a tag in them is text.
    box.setTextFormat(Qt::PlainText);
    if (defaultButton != QMessageBox::NoButton) box.setDefaultButton(defaultButton);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

bool AskYesNo(QWidget* parent, const QString& text) {
    if (CurrentHook()) return CurrentHook()(text, true);
    return PlainMessageBox(QMessageBox::Question, parent, QApplication::applicationName(), text,
                           QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

void ShowMessage(QWidget* parent, const QString& text) {
    if (CurrentHook()) {
        CurrentHook()(text, false);
        return;
    }
    PlainMessageBox(QMessageBox::Information, parent, QApplication::applicationName(), text);
}

void ShowError(QWidget* parent, const QString& text) {
    if (CurrentHook()) {
        CurrentHook()(text, false);
        return;
    }
    PlainMessageBox(QMessageBox::Critical, parent, QApplication::applicationName(), text);
}

void ShowToolError(const QString& text) {
    if (CurrentHook()) {
        CurrentHook()(text, false);
        return;
    }
    PlainMessageBox(QMessageBox::Warning, nullptr, QStringLiteral("Error"), text);
}

} // namespace appdialogs
