#include "app/updatemodule.h"

#include "app/appdialogs.h"
#include "app/backgroundcall.h"
#include "update/updatecheck.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include <optional>

Tupdatemodule::Tupdatemodule(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("updatemodule"));
    setWindowTitle(QStringLiteral("Update Info"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(483, 176);

    verinfo = new QLabel(QStringLiteral("There is a new version"), this);
    verinfo->setTextFormat(Qt::PlainText); // the version text comes from the server
    verinfo->setAlignment(Qt::AlignCenter);
    verinfo->setWordWrap(true);
    QFont bold = verinfo->font();
    bold.setBold(true);
    verinfo->setFont(bold);

    updateexe = new QPushButton(QStringLiteral("Download Update"), this);
    updatemsi = new QPushButton(QStringLiteral("Download Update"), this);
    connect(updateexe, &QPushButton::clicked, this, &Tupdatemodule::updateexeClick);
    connect(updatemsi, &QPushButton::clicked, this, &Tupdatemodule::updatemsiClick);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(updateexe);
    buttons->addWidget(updatemsi);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(verinfo, 1);
    layout->addLayout(buttons);
}

void Tupdatemodule::showEvent(QShowEvent* event)
{
    FormShow();
    QDialog::showEvent(event);
    // The first showing opens in the middle of the screen; later ones where the
    // user left it.
    if (!fPlaced && screen()) {
        move(screen()->availableGeometry().center() - rect().center());
        fPlaced = true;
    }
}

void Tupdatemodule::FormShow()
{
    msilink = QString::fromStdString(update::MsiInstallerUrl());
    exelink = QString::fromStdString(update::ExeInstallerUrl());
    updatemsi->setText(QString::fromStdString(update::MsiCaption(vernum.toStdString())));
    updateexe->setText(QString::fromStdString(update::ExeCaption(vernum.toStdString())));
}

void Tupdatemodule::updateexeClick() { appdialogs::OpenUrl(QUrl(exelink)); }

void Tupdatemodule::updatemsiClick() { appdialogs::OpenUrl(QUrl(msilink)); }

void checkforupdates(QWidget* parent, Tupdatemodule* updatemodule, const std::function<void(bool)>& showChecking)
{
    // The request runs on a worker thread while the windows take input; a second
    // click meanwhile starts no second check.
    static bool busy = false;
    if (busy) return;
    busy = true;
    // The maker's site may take its time: the user sees that it is asked.
    if (showChecking) showChecking(true);
    const std::optional<update::UpdateCheckResult> answer = WaitInBackground([](const geo::CancelFlag& cancel) {
        geo::HttpOptions options = geo::DefaultHttpOptions();
        options.cancel = cancel;
        return update::CheckForUpdates(options);
    });
    busy = false;
    if (showChecking) showChecking(false);
    if (!answer) return; // the program is quitting
    const update::UpdateCheckResult& result = *answer;

    const QString text = QString::fromStdString(update::OutcomeMessage(result));
    if (result.outcome == update::UpdateOutcome::Failed) {
        appdialogs::ShowError(parent, text);
        return;
    }
    updatemodule->vernum = QString::fromStdString(result.vernum);
    if (result.outcome == update::UpdateOutcome::NewerVersion) {
        updatemodule->verinfo->setText(text);
        // Shown again when already open, so the captions follow the new answer.
        if (updatemodule->isVisible()) updatemodule->FormShow();
        updatemodule->show();
        updatemodule->raise();
        updatemodule->activateWindow();
    } else {
        appdialogs::ShowMessage(parent, text);
    }
}
