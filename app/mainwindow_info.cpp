// The information panel: what the shown photo's record says, the date text, and
// blanking the panel.
#include "app/mainwindow.h"

#include "app/appdialogs.h"
#include "app/photoinfo.h"
#include "app/photoupdater.h"
#include "app/previewview.h"
#include "geo/nominatim.h"
#include "metadata/imageio.h"

#include <QClipboard>
#include <QDockWidget>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTimer>

#include <utility>

void TForm1::connectPanelEdits() {
    // Typing in the position fields: textEdited comes from the user only.
    fTypedPosition = new QTimer(this);
    fTypedPosition->setSingleShot(true);
    fTypedPosition->setInterval(kTypingPauseMs);
    connect(fTypedPosition, &QTimer::timeout, this, [this] {
        double lat = 0, lon = 0;
        if (panelPositionInRange(lat, lon)) showPlaceOf(plat->text(), plong->text());
    });
    for (QLineEdit* field : {plat, plong})
        connect(field, &QLineEdit::textEdited, this, [this] {
            panelEdited(PanelField::Gps);
            positionTyped();
        });
    connect(pplace, &QLineEdit::textEdited, this, [this] { panelEdited(PanelField::Place); });
    connect(pcountry, &QLineEdit::textEdited, this, [this] { panelEdited(PanelField::Country); });
    // The memos tell no user edit from the window's own filling.
    connect(paddress, &QPlainTextEdit::textChanged, this, [this] {
        if (!fLoadingPanel) panelEdited(PanelField::Address);
    });
    connect(pnote, &QPlainTextEdit::textChanged, this, [this] {
        if (!fLoadingPanel) panelEdited(PanelField::Notes);
    });
    connect(pkeywords, &QPlainTextEdit::textChanged, this, [this] {
        if (!fLoadingPanel) panelEdited(PanelField::Keywords);
    });
}

void TForm1::panelEdited(PanelField field) {
    editedAt(field) = ++fEdits;
    switch (field) {
    case PanelField::Gps:
        // Until a lookup answers for the new position, the place shown is another's.
        placeForPosition = false;
        break;
    case PanelField::Keywords:
        // Read once per change, not at every showing of what a click would write.
        fKeywordEdits = photoinfo::KeywordEdits(fLoaded.keywords, pkeywords->toPlainText());
        break;
    default:
        break;
    }
    recountEdits();
}

void TForm1::panelLoaded(const PanelLoaded& loaded) {
    fLoaded = loaded;
    fEditedAt.fill(0);
    fKeywordEdits = photoinfo::KeywordEdits(fLoaded.keywords, pkeywords->toPlainText());
    recountEdits();
}

void TForm1::recountEdits() {
    gpsEdited = editedAt(PanelField::Gps) != 0;
    notesEdited = editedAt(PanelField::Notes) != 0;
    placeEdited = editedAt(PanelField::Place) != 0;
    addressEdited = editedAt(PanelField::Address) != 0;
    countryEdited = editedAt(PanelField::Country) != 0;
    // A list typed back as it was adds and takes out nothing.
    keywordsEdited = !fKeywordEdits.isEmpty();
    showEdits();
}

void TForm1::showEdits() {
    // An edited field's caption is bold, with a dot before it; what the window
    // shows and what a click writes come from the same flags.
    auto mark = [](QLabel* caption, const QString& text, bool edited) {
        const QString shown = edited ? QStringLiteral("\u2022 ") + text : text;
        if (caption->text() == shown) return;
        caption->setText(shown);
        QFont font = caption->font();
        font.setBold(edited);
        caption->setFont(font);
        caption->setToolTip(edited ? QStringLiteral("Edited: \"Update Photo\" writes it into every selected photo")
                                   : QString());
    };
    // The notes and keywords have their panel's title, bold already.
    auto markPanel = [](QDockWidget* panel, const QString& title, bool edited) {
        const QString shown = edited ? QStringLiteral("\u2022 ") + title + QStringLiteral(" (edited)") : title;
        if (panel->windowTitle() != shown) panel->setWindowTitle(shown);
    };
    mark(fMarks.latitude, QStringLiteral("Latitude"), gpsEdited);
    mark(fMarks.longitude, QStringLiteral("Longitude"), gpsEdited);
    // A place typed in goes as typed; the others go with the position they
    // were looked up for.
    const bool placeWithPosition = gpsEdited && placeForPosition;
    mark(fMarks.place, QStringLiteral("Place"), placeEdited || placeWithPosition);
    mark(fMarks.address, QStringLiteral("Address"), addressEdited || placeWithPosition);
    mark(fMarks.country, QStringLiteral("Country"), countryEdited || placeWithPosition);
    markPanel(LMDDockPanel3, QStringLiteral("Photo's Notes"), notesEdited);
    markPanel(LMDDockPanel1, QStringLiteral("Photo's Keywords"), keywordsEdited);
    markWrongCoordinates();
    willWrite->setText(updateRequest().WillWriteText());
}

void TForm1::markWrongCoordinates() {
    for (const auto& [field, axis] :
         {std::pair{plat, photoinfo::Axis::Latitude}, std::pair{plong, photoinfo::Axis::Longitude}}) {
        const QString problem = photoinfo::CoordinateProblem(field->text(), axis);
        if (field->property("wrong").toBool() == !problem.isEmpty() && field->toolTip() == problem) continue;
        field->setProperty("wrong", !problem.isEmpty());
        field->setToolTip(problem);
        // The look follows the property only when the style looks again.
        field->style()->unpolish(field);
        field->style()->polish(field);
    }
}

void TForm1::positionTyped() {
    // The place shown is the old position's: it goes at once, and the typed
    // position's is looked up, and its map drawn, once the typing pauses (a
    // page per keystroke would reload the map under the user's fingers). A
    // position that cannot be written is not looked up either.
    takePanelTurn();
    showPlace({});
    double lat = 0, lon = 0;
    if (panelPositionInRange(lat, lon)) {
        showLookingUp(true);
        fTypedPosition->start();
    }
    showEdits();
}

void TForm1::updateinfo() {
    loadPanel(false);
}

void TForm1::loadPanel(bool keepEdits) {
    const photoinfo::TPanelValues v = photoinfo::ReadPanelValues(imagepreviewIO->Params());
    // Another photo: nothing of the last one's edits stands, from the start,
    // so that its fields are filled over what was typed for the last one.
    if (!keepEdits) {
        fEditedAt.fill(0);
        recountEdits();
    }
    // A search still out is a position edit on its way.
    const bool keepGps = keepEdits && (gpsEdited || fSearch);
    fLoadingPanel = true;
    if (!(keepEdits && notesEdited)) pnote->setPlainText(v.notes);
    if (!(keepEdits && keywordsEdited)) pkeywords->setPlainText(v.keywords);
    fLoadingPanel = false;
    pdate->setText(photoinfo::DateText(photoinfo::TakenOn(imagepreviewIO->Params(), filename), formats));

    PanelLoaded loaded;
    loaded.keywords = v.keywordList;
    if (keepEdits) {
        // The edits stand against the photo as it is now.
        fLoaded = loaded;
        fKeywordEdits = photoinfo::KeywordEdits(fLoaded.keywords, pkeywords->toPlainText());
        recountEdits();
        if (keepGps) return;
    }

    // This photo's values from here on, whatever was still on its way for the
    // photo shown before.
    takePanelTurn();
    sayInStatusBar({});
    fillPlaceFields({});
    if (!v.hasPosition) {
        plat->clear();
        plong->clear();
    } else {
        plat->setText(photoinfo::CoordinateText(v.lat));
        plong->setText(photoinfo::CoordinateText(v.lon));
    }
    if (keepEdits)
        recountEdits();
    else
        panelLoaded(loaded);
    if (!v.hasPosition) {
        nogeo();
        return;
    }
    const bool xmpPlace = !v.xmpAddress.isEmpty() && !v.xmpCountry.isEmpty();
    if (xmpPlace)
        fillPlaceFields({v.xmpPlace.toStdString(), v.xmpAddress.toStdString(), v.xmpCountry.toStdString()});
    // The map follows the position even when the photo names its place itself.
    showPlaceOf(plat->text(), plong->text(), !xmpPlace);
}

void TForm1::blankPanelFields() {
    takePanelTurn();
    shownPhoto.clear();
    shownIdentity = {};
    fLoadingPanel = true;
    pnote->clear();
    fLoadingPanel = false;
    pdate->clear();
    plat->clear();
    plong->clear();
    fillPlaceFields({}, true);
    curfilename->clear();
    // The keywords stay, and stand against the list they were loaded with.
    PanelLoaded blank;
    blank.keywords = fLoaded.keywords;
    panelLoaded(blank);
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
    fLoadingPanel = true;
    pnote->clear();
    fLoadingPanel = false;
    // Empty notes are what the user asks for, also when the field was empty:
    // that is how several photos lose their notes.
    panelEdited(PanelField::Notes);
}
