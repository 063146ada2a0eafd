#pragma once
// Message boxes of the main window. Every question and plain message goes
// through here so that the window tests can answer them without a modal loop.
// Every box shows its text as plain text: what a photo, a file name, a server or
// the metadata tool says may hold tags, and they are shown as they stand.
#include <QMessageBox>
#include <QString>

#include <functional>

class QUrl;
class QWidget;

namespace appdialogs {

// A modal message box whose text is plain text; the button pressed.
QMessageBox::StandardButton PlainMessageBox(QMessageBox::Icon icon, QWidget* parent, const QString& title,
                                            const QString& text,
                                            QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                            QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

// Asks a Yes/No question with the question icon; True for Yes.
bool AskYesNo(QWidget* parent, const QString& text);
// A plain message box with an OK button.
void ShowMessage(QWidget* parent, const QString& text);
// An error box like the one the framework shows for an unhandled error.
void ShowError(QWidget* parent, const QString& text);
// A box titled "Error" with an exclamation icon and no owner window: a failure
// of the external metadata tool.
void ShowToolError(const QString& text);

// Tests install a hook that answers instead of the user: it gets the text and
// whether the box is a question, and returns True for Yes.
using Hook = std::function<bool(const QString& text, bool question)>;
void SetHook(Hook hook);

// Opens a web address or a file with the system's handler for it; false when
// no handler took it.
bool OpenUrl(const QUrl& url);
// Tests catch the addresses instead of starting a browser, and say whether a
// handler took them.
using UrlHook = std::function<bool(const QUrl& url)>;
void SetUrlHook(UrlHook hook);

} // namespace appdialogs
