#pragma once
// The update dialog: says that a newer version exists and offers its two
// installers for download in the system's browser. It lives for the whole run and
// is shown by the update check when the maker's site names a newer version.
#include <QDialog>
#include <QString>

#include <functional>

class QLabel;
class QPushButton;

class Tupdatemodule : public QDialog {
    Q_OBJECT
public:
    explicit Tupdatemodule(QWidget* parent = nullptr);

    // "v" and the latest version number, from the last check that got an answer.
    QString vernum;
    QString exelink;
    QString msilink;

    QLabel* verinfo = nullptr;
    QPushButton* updateexe = nullptr;
    QPushButton* updatemsi = nullptr;

public slots:
    // Links and button captions from vernum; runs each time the dialog is shown.
    void FormShow();
    void updateexeClick();
    void updatemsiClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    bool fPlaced = false;
};

// The main window's update check: asks the maker's site for the latest version and
// shows the update dialog, "You are Up To Date", the message that the version could
// not be determined, or the error of a failed request. The windows take input
// while the request runs; showChecking(true) is told when it goes out and
// showChecking(false) when the answer is in, before anything is shown of it.
void checkforupdates(QWidget* parent, Tupdatemodule* updatemodule,
                     const std::function<void(bool checking)>& showChecking = {});
