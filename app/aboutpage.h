#pragma once
// The About box: the program's picture, its version, the attribution of the map
// data and the geocoding service, a notice line, the program's web site, and
// "Check for Updates". It lives for the whole run; "About" only shows it.
#include <QDialog>

#include <functional>

class QLabel;
class QPushButton;

class Taboutpage : public QDialog {
    Q_OBJECT
public:
    explicit Taboutpage(QWidget* parent = nullptr);

    static QString OpenStreetMapCopyrightUrl();
    static QString SiteUrl();

    // Sets the version text and shows the box, or brings it forward when it is open.
    void showAbout(const QString& versionText);

    // Runs the update check of the main window.
    std::function<void()> checkforupdates;
    // While the check waits for the maker's site, its button says so and
    // cannot start a second one.
    void showChecking(bool checking);

    QLabel* Image1 = nullptr;
    QLabel* version = nullptr;
    QLabel* NxHtmlLabel1 = nullptr;
    QLabel* sLabel2 = nullptr;
    QLabel* sLabel3 = nullptr;
    QPushButton* sButton1 = nullptr;

public slots:
    void NxHtmlLabel1Click();
    void sLabel3Click();
    void sButton1Click();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
