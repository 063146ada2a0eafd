// The information panel: what the shown photo's record says, the date text, and
// blanking the panel.
#include "app/mainwindow.h"

#include "app/appdialogs.h"
#include "app/photoinfo.h"
#include "app/previewview.h"
#include "geo/nominatim.h"
#include "metadata/imageio.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

void TForm1::connectPanelEdits() {
    // Typing in the position fields: textEdited comes from the user only.
    connect(plat, &QLineEdit::textEdited, this, [this] { panelEdited(PanelField::Gps); });
    connect(plong, &QLineEdit::textEdited, this, [this] { panelEdited(PanelField::Gps); });
    // The notes and keywords tell no user edit from the window's own filling.
    connect(pnote, &QPlainTextEdit::textChanged, this, [this] {
        if (!fLoadingPanel) panelEdited(PanelField::Notes);
    });
    connect(pkeywords, &QPlainTextEdit::textChanged, this, [this] {
        if (!fLoadingPanel) panelEdited(PanelField::Keywords);
    });
}

void TForm1::panelEdited(PanelField field) {
    ++fEdits;
    switch (field) {
    case PanelField::Gps:
        gpsEdited = true;
        // Until a lookup answers for the new position, the place shown is another's.
        placeForPosition = false;
        break;
    case PanelField::Notes: notesEdited = true; break;
    case PanelField::Keywords: keywordsEdited = true; break;
    }
}

void TForm1::panelLoaded() {
    ++fLoads;
    gpsEdited = false;
    notesEdited = false;
    keywordsEdited = false;
    placeForPosition = false;
}

void TForm1::updateinfo() {
    const photoinfo::TPanelValues v = photoinfo::ReadPanelValues(imagepreviewIO->Params());
    panelLoaded();
    fLoadingPanel = true;
    pnote->setPlainText(v.notes);
    pkeywords->setPlainText(v.keywords);
    fLoadingPanel = false;
    pdate->setText(photoinfo::DateText(photoinfo::TakenOn(imagepreviewIO->Params(), filename), formats));

    // This photo's values from here on, whatever was still on its way for the
    // photo shown before.
    takePanelTurn();
    sayInStatusBar({});
    pplace->clear();
    paddress->clear();
    pcountry->clear();
    if (!v.hasPosition) {
        plat->clear();
        plong->clear();
        nogeo();
        return;
    }
    plat->setText(photoinfo::CoordinateText(v.lat));
    plong->setText(photoinfo::CoordinateText(v.lon));
    const bool xmpPlace = !v.xmpAddress.isEmpty() && !v.xmpCountry.isEmpty();
    if (xmpPlace) {
        pplace->setText(v.xmpPlace);
        paddress->setPlainText(v.xmpAddress);
        pcountry->setText(v.xmpCountry);
    }
    // The map follows the position even when the photo names its place itself.
    showPlaceOf(plat->text(), plong->text(), !xmpPlace);
}

void TForm1::blankPanelFields() {
    takePanelTurn();
    panelLoaded();
    shownPhoto.clear();
    shownIdentity = {};
    fLoadingPanel = true;
    pnote->clear();
    fLoadingPanel = false;
    pdate->clear();
    plat->clear();
    plong->clear();
    pplace->clear();
    paddress->clear();
    pcountry->clear();
    curfilename->clear();
}

void TForm1::clearinfo() {
    // The keywords stay: they are written only when a photo is shown.
    blankPanelFields();
    btnUpdatePhoto->setText(QStringLiteral("Update Photo"));
    imagepreview->Blank();
    nogeo();
    // An update run keeps its progress in the status bar.
    if (!updating()) {
        bstatus->clear();
        bartimer->stop();
        progressbar1->setValue(0);
    }
    docount();
    thelist.clear();
}

void TForm1::pdateClick() {
    QGuiApplication::clipboard()->setText(pdate->text());
    appdialogs::ShowMessage(this, QStringLiteral("The Photo Date has been copied to the Clipboard"));
}

void TForm1::sButton1Click() {
    pnote->clear();
    // Empty notes are what the user asks for, also when the field was empty.
    panelEdited(PanelField::Notes);
}
