#pragma once
// The main window: tool bar, eight docking panels, status bar, and the handlers
// that tie them to the photo list, the information panel and the map views.
// Handlers keep the names under which the program's behaviour is described;
// the work they hand on lives in plain classes (settings, photo decoding, panel
// values, map pages, geocoding).
#include "app/clicklabel.h"
#include "app/photoinfo.h"
#include "app/photolistmodel.h"
#include "geo/nominatim.h"
#include "platform/safefile.h"

#include <QLocale>
#include <QMainWindow>
#include <QStringList>
#include <QVariantMap>

#include <array>
#include <memory>

class QCheckBox;
class QComboBox;
class QDockWidget;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStatusBar;
class QTimer;
class QToolBar;
class QToolButton;
class QWebEngineView;
class TImageIO;
class PhotoListView;
class PreviewView;
class Tbigmap;
class Taboutpage;
class Tupdatemodule;
class MapReadBack;
class PlaceLookup;
struct TSavedSettings;
struct TUpdateRequest;
class TCsvExportRun;

namespace platform {
class PrivateFolder;
} // namespace platform

class TForm1 : public QMainWindow {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // The other windows, known once they are created (the main window comes first).
    void setWindows(Tbigmap* bigmapWindow, Taboutpage* aboutWindow, Tupdatemodule* updateWindow);
    Tbigmap* bigmap() const { return fBigmap; }
    Taboutpage* aboutpage() const { return fAboutpage; }
    Tupdatemodule* updatemodule() const { return fUpdatemodule; }

    // State of the window.
    QLocale formats;
    QString filename;
    QStringList thelist;
    QString geotable;
    QString dzoom;
    bool cacheon = false;
    double nlat = 40.71427;
    double nlong = -74.00597;
    bool firstload = false;
    QString vertype;
    QString apppath;

    // The photo the panel was last loaded from (empty once it is blanked), and
    // what its file was just before the panel read it.
    QString shownPhoto;
    platform::FileIdentity shownIdentity;
    // What the user changed in the panel since it was loaded from a photo or
    // blanked: only these fields go into the selected photos, the one shown
    // included. A field counts once the user has typed in it, even when its
    // text ends as it was loaded (so the shown photo's value goes into the
    // other photos); the position also once it was searched, dragged,
    // right-clicked or confirmed with "Update Map", the notes once emptied with
    // "Clear Notes". Keywords count while the list adds or takes out one.
    bool gpsEdited = false;
    bool notesEdited = false;
    bool keywordsEdited = false;
    bool placeEdited = false;
    bool addressEdited = false;
    bool countryEdited = false;
    // The place fields the user did not type in hold the lookup's answer for
    // the very position the panel shows (not the photo's own XMP place, not an
    // earlier position's).
    bool placeForPosition = false;

    // Tool bar.
    QToolBar* sPanel1 = nullptr;
    QToolButton* btnLoadFiles = nullptr;
    QToolButton* btnLoadFolders = nullptr;
    QToolButton* btnClearList = nullptr;
    QToolButton* sBitBtn4 = nullptr; // "Export List"
    QToolButton* BitBtn1 = nullptr;  // "Update Photo"
    QToolButton* sBitBtn3 = nullptr; // "About"
    QToolButton* sBitBtn2 = nullptr; // "Help"
    QToolButton* sBitBtn1 = nullptr; // "Exit"
    QLabel* curfilename = nullptr;

    // Docking panels.
    QDockWidget* photolistdock = nullptr; // "Photos List"
    QDockWidget* LMDDockPanel5 = nullptr; // "Location"
    QDockWidget* LMDDockPanel2 = nullptr; // "Photo Preview"
    QDockWidget* LMDDockPanel6 = nullptr; // "Photo Information"
    QDockWidget* LMDDockPanel3 = nullptr; // "Photo's Notes"
    QDockWidget* LMDDockPanel1 = nullptr; // "Photo's Keywords"
    QDockWidget* LMDDockPanel4 = nullptr; // "Saving Information"
    QDockWidget* LMDDockPanel7 = nullptr; // "Search Pane"

    // Photos List.
    PhotoListView* filelisting = nullptr;
    PhotoListModel* filelistingModel = nullptr;
    QMenu* photolistmenu = nullptr;
    // The two map page templates.
    QString mapcode;
    QString nogeocode;

    // Location.
    QWebEngineView* mapviewer = nullptr;
    QComboBox* mapserver = nullptr;
    QPushButton* btnShowInGoogle = nullptr;
    QToolButton* sBitBtn5 = nullptr;

    // Photo Preview and its I/O object (whose record the information panel reads).
    PreviewView* imagepreview = nullptr;
    std::unique_ptr<TImageIO> imagepreviewIO;

    // Photo Information.
    ClickLabel* pdate = nullptr;
    QLineEdit* plat = nullptr;
    QLineEdit* plong = nullptr;
    QLineEdit* pplace = nullptr;
    QPlainTextEdit* paddress = nullptr;
    QLineEdit* pcountry = nullptr;
    QPushButton* btnUpdateMap = nullptr;

    // Notes and keywords.
    QPlainTextEdit* pnote = nullptr;
    QPushButton* sButton1 = nullptr; // "Clear Notes"
    QPlainTextEdit* pkeywords = nullptr;

    // Saving Information.
    QCheckBox* savegps = nullptr;
    QCheckBox* savenotes = nullptr;
    QCheckBox* savekeywords = nullptr;
    QCheckBox* preserveddate = nullptr;
    QPushButton* btnUpdatePhoto = nullptr;
    QLabel* willWrite = nullptr; // what a click on "Update Photo" would write, and into how many photos

    // Search Pane.
    QLineEdit* searchaddress = nullptr;
    QPushButton* btnSearch = nullptr;

    // Status bar.
    QStatusBar* bottombar = nullptr;
    QLabel* numphotos = nullptr;
    QLabel* bstatus = nullptr;
    QProgressBar* progressbar1 = nullptr;
    QPushButton* btnCancelUpdate = nullptr; // "Cancel", shown while photos are updated
    QTimer* bartimer = nullptr;

    // Settings (registry key or INI file).
    void loadsettings();
    // False when the settings could not be written.
    bool savesettings();

    // Photo list.
    void addfiles();
    void docount();
    void showphoto(int index);
    // "Load Files" after the dialog: the chosen names, in the dialog's order.
    void loadfiles(const QStringList& chosen);
    // "Load Folder" after the dialog: the JPEG files of that folder only.
    void loadfolder(const QString& folder);

    // Information panel.
    void updateinfo();
    void clearinfo();

    // Map pages and geocoding.
    QString getmapserver();
    void nogeo();
    void dosearchaddress();

    // Place, address and country of a geocoding result into the fields the
    // user has not typed in.
    void showPlace(const geo::gpsinfo& info);
    // The page file both map views show; blank before the first page.
    QString mapPagePath() const;

    // "Update Photo": everything the click asks for, taken from the window now.
    TUpdateRequest updateRequest() const;
    // Whether photos are being updated, or a click waits to update them.
    bool updating() const { return fRun != nullptr || fPlaceWait != nullptr; }

    // Whether a panel may leave the docking site.
    bool LMDDockSite1UnDock(QDockWidget* client) const;

    // "Check for Updates" of the About box.
    void checkforupdates();

signals:
    // The window has closed for good: the program ends.
    void closed();

public slots:
    void FormCreate();
    void FormShow();
    void FormActivate();
    bool FormCloseQuery();

    void btnLoadFilesClick();
    void btnLoadFoldersClick();
    void btnClearListClick();
    void sBitBtn4Click();
    void BitBtn1Click();
    void btnUpdatePhotoClick();
    void btnCancelUpdateClick();
    void sBitBtn3Click();
    void sBitBtn2Click();
    void sBitBtn1Click();

    void searchfilesFindFile(const QString& AName);
    void dragdropDrop(const QStringList& Value);
    void bartimerTimer();
    void filelistingImageSelect(int idx);
    void SelectAll1Click();
    void DeSelectAll1Click();
    void SortAscending1Click();
    void SortDescending1Click();
    void photolistdockResize();

    void pdateClick();
    void sButton1Click();

    // The inputs read back from either map view's page.
    void mapviewerCommandStateChange(const QVariantMap& inputs);
    void btnUpdateMapClick();
    void btnShowInGoogleClick();
    void sBitBtn5Click();
    void btnSearchClick();

    // Work of the other tool-bar actions, with their own classes.
    void exportcsv();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
#ifdef Q_OS_WIN
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;
#endif

private:
    void createToolBar();
    void createDockWindows();
    void createStatusBar();
    QDockWidget* addPanel(const QString& caption, QWidget* contents, Qt::DockWidgetArea area);
    TSavedSettings currentSettings() const;
    void selectionChanged();
    // Blanks the position and place fields, the date, the notes and the file name.
    void blankPanelFields();
    void loadTemplates();
    // Writes a page into the program's private folder and returns its path.
    QString writeMapPage(const std::string& html);
    void navigateMapViews(const QString& pagePath);

    Tbigmap* fBigmap = nullptr;
    Taboutpage* fAboutpage = nullptr;
    Tupdatemodule* fUpdatemodule = nullptr;

    // The position page step: draws lat, lon (texts as typed or read back) in
    // both map views. False, after an error box, when the page could not be
    // written.
    bool drawPositionPage(const QString& glat, const QString& glong);

    // The panel's position fields belong to one photo or one position at a
    // time. Each showing of a photo, blanking of the panel and geocoding for
    // the panel takes a new turn, which drops the lookups still out for the
    // turn before; an answer that comes back after its turn has passed is not
    // shown.
    quint64 takePanelTurn();
    // Draws the position and asks its place in the background; with fillPlace
    // the place fields say "Looking up…" until the answer fills them, if the
    // panel still shows that position in this turn.
    void showPlaceOf(const QString& glat, const QString& glong, bool fillPlace = true);
    void placeAnswered(quint64 turn, const QString& lat, const QString& lon, const geo::ReverseResult& result);
    void searchAnswered(quint64 turn, const QString& text, const geo::SearchResult& hit);
    // The place fields' "Looking up…" while the panel's lookup is out.
    void showLookingUp(bool lookingUp);
    // A lookup's trouble in the status bar, in plain words; an empty text takes
    // back the last one said, if it still shows.
    void sayInStatusBar(const QString& text);
    // The numbers plat and plong show in the user's format; false when either
    // is not a number.
    bool panelPosition(double& lat, double& lon) const;
    // The same, and false too when either is out of range: such a position is
    // neither looked up nor written.
    bool panelPositionInRange(double& lat, double& lon) const;
    // Marks a position field whose text cannot be written, and says why in its
    // tip.
    void markWrongCoordinates();
    // Whether the lookup for the position shown is still to answer (or to be
    // sent, once the typing pauses).
    bool placeLookupOut() const;
    // Whether plat and plong show this position (numbers compared, not texts).
    bool positionShown(double lat, double lon) const;

    // The panel's edits: one rule for every way the user changes a field. An
    // edit counts whatever the value, until the panel is loaded again or a run
    // has written it. A position edit also means the place fields no longer
    // name its place. Keywords count by what the list adds and takes out.
    enum class PanelField { Gps, Notes, Keywords, Place, Address, Country, Count };
    void panelEdited(PanelField field);
    // What the panel was loaded with, the standard its keywords are edited against.
    struct PanelLoaded {
        QStringList keywords;
    };
    // The panel now shows these values of a photo, or none: nothing is edited.
    void panelLoaded(const PanelLoaded& loaded);
    // The place fields as a lookup or a photo fills them: those the user typed
    // in keep their text, unless overTyped.
    void fillPlaceFields(const geo::gpsinfo& info, bool overTyped = false);
    // Sets the edit flags from the fields, what was loaded and what was
    // confirmed, and shows them: the one place they are set.
    void recountEdits();
    // Marks the edited fields and says what "Update Photo" would write.
    void showEdits();
    void connectPanelEdits();
    // Fills the panel from the shown photo's record. With keepEdits, the fields
    // the user edited keep their text and their mark, and only the others are
    // read again.
    void loadPanel(bool keepEdits);
    // Reads the shown photo again after its file has changed, keeping the
    // user's edits; false when it can no longer be read.
    bool rereadShownPhoto();
    PanelLoaded fLoaded;
    photoinfo::TKeywordEdits fKeywordEdits; // the keyword field against fLoaded.keywords
    // The edit count at each field's last edit; 0: not edited since loaded.
    std::array<quint64, static_cast<size_t>(PanelField::Count)> fEditedAt{};
    quint64& editedAt(PanelField field) {
        return fEditedAt[static_cast<size_t>(field)];
    }
    bool fLoadingPanel = false;  // the window itself is filling the notes, keywords or address
    quint64 fEdits = 0;          // edits so far, to tell whether any came during a run
    // The captions the edit marks go on.
    struct EditMarks {
        QLabel *latitude = nullptr, *longitude = nullptr;
        QLabel *place = nullptr, *address = nullptr, *country = nullptr;
    } fMarks;
    // A position typed: its place is looked up, and its map drawn, once the
    // typing pauses.
    QTimer* fTypedPosition = nullptr;
    static constexpr int kTypingPauseMs = 500;
    void positionTyped();

    // An "Update Photo" run on its worker thread, with the request it was given.
    struct UpdateRun;
    std::unique_ptr<UpdateRun> fRun;
    // A click that waits for the place of the position it writes: the position
    // never goes in beside a place that belongs elsewhere. The window takes
    // input meanwhile; the lookup's own time limit, or Cancel, ends the wait,
    // and the position then goes without a place.
    struct PlaceWait;
    std::unique_ptr<PlaceWait> fPlaceWait;
    QTimer* fPlaceWaitLimit = nullptr;
    void waitForPlace(const TUpdateRequest& request);
    // The wait ends: with the answer of the lookup it waited for, or none.
    void placeWaitEnded(const geo::ReverseResult* result);
    bool fCloseAfterRun = false; // the user chose to close once the run has ended
    void startUpdateRun(const TUpdateRequest& request);
    void updateRunProgress(int index, int count, const QString& photo, qint64 startedMs);
    // Once a second during a run: how long the photo in hand has taken, when long.
    void updateRunWaiting();
    void updateRunEnded();
    QTimer* fRunClock = nullptr;

    static constexpr const char* kPageFolderPrefix = "vellimap-map-";
    std::unique_ptr<platform::PrivateFolder> fPageFolder;
    MapReadBack* fReadBack = nullptr;
    quint64 fPageNumber = 0; // pages drawn so far; each has an address of its own
    quint64 fPanelTurn = 0;
    PlaceLookup* fPlaceLookup = nullptr;
    bool fFillPlace = false; // the lookup out fills the place fields
    geo::CancelFlag fSearch; // the address search out, if any
    QString fStatusSaid;     // the status text a lookup put there

    bool fShown = false;
    bool fSelecting = false; // the window itself is changing the selection

    // ---------------------------------------------------------------- "Export List"
    // The list is exported on a worker thread while the window stays the user's;
    // the status bar tells which photo is in hand, and its "Cancel" stops the
    // export. An export and an update run do not go at once.
public:
    // Whether the list is being exported.
    bool exporting() const { return fExport != nullptr; }

public slots:
    // The status bar's "Cancel" while the list is exported: the export stops
    // after the photo in hand and writes nothing.
    void btnCancelExportClick();

private:
    void exportProgress(int index, int count);
    void exportEnded();
    // The status bar and the buttons as they are between runs: no Cancel, the
    // update buttons on, the gauge empty on its 0 to 100 scale, no text.
    void runEndedInWindow();
    // The export running, a child of the window: the window's end waits for it.
    TCsvExportRun* fExport = nullptr;
    QString fCancelUpdateTip; // the Cancel button's own tip, while it stops the export or a wait
};
