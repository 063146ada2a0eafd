// The main window's construction and life cycle: layout, start-up, first show and
// activation, closing with its questions, settings, "Exit" and "Help".
#include "app/mainwindow.h"

#include "app/appdialogs.h"
#include "app/bigmap.h"
#include "app/mapreadback.h"
#include "app/mainwindow_updaterun.h"
#include "app/mapview.h"
#include "app/photolistview.h"
#include "app/placelookup.h"
#include "app/previewview.h"
#include "app/settings.h"
#include "metadata/imageio.h"
#include "platform/privatefolder.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineView>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

TForm1::TForm1(QWidget* parent) : QMainWindow(parent), imagepreviewIO(std::make_unique<TImageIO>()) {
    setObjectName(QStringLiteral("Form1"));
    setFont(QFont(QStringLiteral("Tahoma"), 8));
    setDockNestingEnabled(true);
    createToolBar();
    createDockWindows();
    createStatusBar();
    connectPanelEdits();
    loadTemplates();

    resize(1248, 659);
    setMinimumSize(1217, 632);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    FormCreate();
}

TForm1::~TForm1() {
    // A search still out ends on its own; nothing waits for it.
    if (fSearch) fSearch->store(true);
    // An update run stops after the photo in hand, never in the middle of one.
    fRun.reset();
}

void TForm1::setWindows(Tbigmap* bigmapWindow, Taboutpage* aboutWindow, Tupdatemodule* updateWindow) {
    fBigmap = bigmapWindow;
    fAboutpage = aboutWindow;
    fUpdatemodule = updateWindow;
}

// ---------------------------------------------------------------- layout

void TForm1::createToolBar() {
    sPanel1 = new QToolBar(QStringLiteral("sPanel1"), this);
    sPanel1->setObjectName(QStringLiteral("sPanel1"));
    sPanel1->setMovable(false);
    sPanel1->setFloatable(false);
    sPanel1->setFixedHeight(73);
    sPanel1->setIconSize(QSize(32, 32));
    sPanel1->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    sPanel1->setContextMenuPolicy(Qt::PreventContextMenu);
    addToolBar(Qt::TopToolBarArea, sPanel1);

    auto button = [this](const char* name, const QString& caption, const QString& icon,
                         QStyle::StandardPixmap fallback, int width = 90) {
        auto* b = new QToolButton(sPanel1);
        b->setObjectName(QString::fromLatin1(name));
        b->setText(caption);
        b->setIcon(QFile::exists(icon) ? QIcon(icon) : style()->standardIcon(fallback));
        b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        b->setFixedSize(width, 73);
        b->setAutoRaise(true);
        sPanel1->addWidget(b);
        return b;
    };
    btnLoadFiles = button("btnLoadFiles", QStringLiteral("Load Files"),
                          QStringLiteral(":/vellimap/icons/loadfiles.svg"), QStyle::SP_DialogOpenButton);
    btnLoadFolders = button("btnLoadFolders", QStringLiteral("Load Folder"),
                            QStringLiteral(":/vellimap/icons/loadfolder.svg"), QStyle::SP_DirOpenIcon);
    btnClearList = button("btnClearList", QStringLiteral("Clear List"),
                          QStringLiteral(":/vellimap/icons/clear.svg"), QStyle::SP_TrashIcon);
    sBitBtn4 = button("sBitBtn4", QStringLiteral("Export List"),
                      QStringLiteral(":/vellimap/icons/export.svg"), QStyle::SP_DialogSaveButton);
    BitBtn1 = button("BitBtn1", QStringLiteral("Update Photo"), QStringLiteral(":/vellimap/icons/update.svg"),
                     QStyle::SP_BrowserReload, 109);
    sBitBtn3 = button("sBitBtn3", QStringLiteral("About"), QStringLiteral(":/vellimap/icons/about.svg"),
                      QStyle::SP_MessageBoxInformation);
    sBitBtn2 = button("sBitBtn2", QStringLiteral("Help"), QStringLiteral(":/vellimap/icons/help.svg"),
                      QStyle::SP_DialogHelpButton);
    sBitBtn1 = button("sBitBtn1", QStringLiteral("Exit"), QStringLiteral(":/vellimap/icons/exit.svg"),
                      QStyle::SP_DialogCloseButton);

    auto* viewing = new QWidget(sPanel1);
    auto* row = new QHBoxLayout(viewing);
    row->setContentsMargins(16, 0, 8, 0);
    auto* caption = new QLabel(QStringLiteral("Currently Viewing : "), viewing);
    caption->setObjectName(QStringLiteral("currentlyViewing"));
    curfilename = new QLabel(viewing);
    curfilename->setObjectName(QStringLiteral("curfilename"));
    curfilename->setTextFormat(Qt::PlainText); // a file name, never markup
    curfilename->setWordWrap(true);
    curfilename->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addWidget(caption);
    row->addWidget(curfilename, 1);
    viewing->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    sPanel1->addWidget(viewing);

    connect(btnLoadFiles, &QToolButton::clicked, this, &TForm1::btnLoadFilesClick);
    connect(btnLoadFolders, &QToolButton::clicked, this, &TForm1::btnLoadFoldersClick);
    connect(btnClearList, &QToolButton::clicked, this, &TForm1::btnClearListClick);
    connect(sBitBtn4, &QToolButton::clicked, this, &TForm1::sBitBtn4Click);
    connect(BitBtn1, &QToolButton::clicked, this, &TForm1::BitBtn1Click);
    connect(sBitBtn3, &QToolButton::clicked, this, &TForm1::sBitBtn3Click);
    connect(sBitBtn2, &QToolButton::clicked, this, &TForm1::sBitBtn2Click);
    connect(sBitBtn1, &QToolButton::clicked, this, &TForm1::sBitBtn1Click);
}

QDockWidget* TForm1::addPanel(const QString& caption, QWidget* contents, Qt::DockWidgetArea area) {
    auto* dock = new QDockWidget(caption, this);
    dock->setWidget(contents);
    addDockWidget(area, dock);
    return dock;
}

void TForm1::createDockWindows() {
    // Photos List.
    filelistingModel = new PhotoListModel(this);
    filelisting = new PhotoListView();
    filelisting->setObjectName(QStringLiteral("filelisting"));
    filelisting->setModel(filelistingModel);
    photolistmenu = new QMenu(filelisting);
    photolistmenu->setObjectName(QStringLiteral("photolistmenu"));
    photolistmenu->addAction(QStringLiteral("Select All"), this, &TForm1::SelectAll1Click);
    photolistmenu->addAction(QStringLiteral("DeSelect All"), this, &TForm1::DeSelectAll1Click);
    photolistmenu->addSeparator();
    photolistmenu->addAction(QStringLiteral("Sort Ascending"), this, &TForm1::SortAscending1Click);
    photolistmenu->addAction(QStringLiteral("Sort Descending"), this, &TForm1::SortDescending1Click);
    connect(filelisting, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { photolistmenu->popup(filelisting->viewport()->mapToGlobal(pos)); });
    connect(filelisting->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TForm1::selectionChanged);
    connect(filelisting, &PhotoListView::filesDropped, this, &TForm1::dragdropDrop);
    // A photo that could not be read has left the list.
    connect(filelistingModel, &QAbstractItemModel::rowsRemoved, this, &TForm1::docount);
    photolistdock = addPanel(QStringLiteral("Photos List"), filelisting, Qt::LeftDockWidgetArea);
    photolistdock->setObjectName(QStringLiteral("photolistdock"));
    // The panel's size reaches the list last: watch the list itself.
    filelisting->installEventFilter(this);

    // Location: the map, the map-server selector and its buttons.
    auto* location = new QWidget();
    auto* locationLayout = new QVBoxLayout(location);
    locationLayout->setContentsMargins(0, 0, 0, 4);
    locationLayout->setSpacing(14); // the map ends 14 pixels above the selector
    mapviewer = CreateMapView(location, true);
    mapviewer->setObjectName(QStringLiteral("mapviewer"));
    locationLayout->addWidget(mapviewer, 1);
    fReadBack = new MapReadBack(mapviewer);
    connect(fReadBack, &MapReadBack::inputsRead, this, &TForm1::mapviewerCommandStateChange);
    fPlaceLookup = new PlaceLookup(this);
    connect(fPlaceLookup, &PlaceLookup::answered, this, &TForm1::placeAnswered);
    auto* serverRow = new QHBoxLayout();
    serverRow->setContentsMargins(6, 0, 6, 0);
    serverRow->addWidget(new QLabel(QStringLiteral("Map Server"), location));
    mapserver = new QComboBox(location);
    mapserver->setObjectName(QStringLiteral("mapserver"));
    mapserver->addItems({QStringLiteral("USA"), QStringLiteral("Germany"), QStringLiteral("Holland"),
                         QStringLiteral("Hungary"), QStringLiteral("London"), QStringLiteral("Norway"),
                         QStringLiteral("Russia"), QStringLiteral("Taiwan")});
    // Editable only so that a restored text the list does not hold can be shown;
    // the user cannot type or paste.
    mapserver->setEditable(true);
    mapserver->setInsertPolicy(QComboBox::NoInsert);
    mapserver->lineEdit()->setReadOnly(true);
    mapserver->setMaxVisibleItems(12);
    mapserver->setCurrentIndex(0);
    serverRow->addWidget(mapserver);
    btnShowInGoogle = new QPushButton(QStringLiteral("Show in Google Maps"), location);
    btnShowInGoogle->setObjectName(QStringLiteral("btnShowInGoogle"));
    serverRow->addWidget(btnShowInGoogle);
    sBitBtn5 = new QToolButton(location);
    sBitBtn5->setObjectName(QStringLiteral("sBitBtn5"));
    sBitBtn5->setIcon(style()->standardIcon(QStyle::SP_TitleBarMaxButton));
    sBitBtn5->setToolTip(QStringLiteral("Map View"));
    serverRow->addWidget(sBitBtn5);
    serverRow->addStretch(1);
    locationLayout->addLayout(serverRow);
    LMDDockPanel5 = addPanel(QStringLiteral("Location"), location, Qt::LeftDockWidgetArea);
    LMDDockPanel5->setObjectName(QStringLiteral("LMDDockPanel5"));
    LMDDockPanel5->setTitleBarWidget(new QWidget(LMDDockPanel5)); // header hidden
    splitDockWidget(photolistdock, LMDDockPanel5, Qt::Horizontal);
    connect(btnShowInGoogle, &QPushButton::clicked, this, &TForm1::btnShowInGoogleClick);
    connect(sBitBtn5, &QToolButton::clicked, this, &TForm1::sBitBtn5Click);

    // Photo Preview.
    imagepreview = new PreviewView();
    imagepreview->setObjectName(QStringLiteral("imagepreview"));
    LMDDockPanel2 = addPanel(QStringLiteral("Photo Preview"), imagepreview, Qt::LeftDockWidgetArea);
    LMDDockPanel2->setObjectName(QStringLiteral("LMDDockPanel2"));
    splitDockWidget(LMDDockPanel5, LMDDockPanel2, Qt::Vertical);

    // Photo Information.
    auto* info = new QWidget();
    auto* form = new QGridLayout(info);
    form->setContentsMargins(8, 6, 8, 6);
    pdate = new ClickLabel(info);
    pdate->setObjectName(QStringLiteral("pdate"));
    pdate->setTextFormat(Qt::PlainText);
    pdate->setCursor(Qt::PointingHandCursor);
    pdate->setWordWrap(true);
    plat = new QLineEdit(info);
    plat->setObjectName(QStringLiteral("plat"));
    plong = new QLineEdit(info);
    plong->setObjectName(QStringLiteral("plong"));
    pplace = new QLineEdit(info);
    pplace->setObjectName(QStringLiteral("pplace"));
    paddress = new QPlainTextEdit(info);
    paddress->setObjectName(QStringLiteral("paddress"));
    paddress->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    pcountry = new QLineEdit(info);
    pcountry->setObjectName(QStringLiteral("pcountry"));
    btnUpdateMap = new QPushButton(QStringLiteral("Update Map"), info);
    btnUpdateMap->setObjectName(QStringLiteral("btnUpdateMap"));
    int r = 0;
    form->addWidget(new QLabel(QStringLiteral("Taken On"), info), r, 0);
    form->addWidget(pdate, r++, 1);
    auto* gps = new QLabel(QStringLiteral("GPS Coordinates"), info);
    gps->setObjectName(QStringLiteral("gpsCaption"));
    form->addWidget(gps, r++, 0, 1, 2);
    // The captions carry the edit marks: each has a name of its own.
    auto caption = [info](const char* name, const QString& text) {
        auto* label = new QLabel(text, info);
        label->setObjectName(QString::fromLatin1(name));
        label->setTextFormat(Qt::PlainText);
        return label;
    };
    fMarks.latitude = caption("latCaption", QStringLiteral("Latitude"));
    fMarks.longitude = caption("longCaption", QStringLiteral("Longitude"));
    fMarks.place = caption("placeCaption", QStringLiteral("Place"));
    fMarks.address = caption("addressCaption", QStringLiteral("Address"));
    fMarks.country = caption("countryCaption", QStringLiteral("Country"));
    form->addWidget(fMarks.latitude, r, 0);
    form->addWidget(plat, r++, 1);
    form->addWidget(fMarks.longitude, r, 0);
    form->addWidget(plong, r++, 1);
    form->addWidget(btnUpdateMap, r++, 1, Qt::AlignRight);
    form->addWidget(fMarks.place, r, 0);
    form->addWidget(pplace, r++, 1);
    form->addWidget(fMarks.address, r, 0, Qt::AlignTop);
    form->addWidget(paddress, r++, 1);
    form->addWidget(fMarks.country, r, 0);
    form->addWidget(pcountry, r++, 1);
    form->setRowStretch(r, 1);
    LMDDockPanel6 = addPanel(QStringLiteral("Photo Information"), info, Qt::RightDockWidgetArea);
    LMDDockPanel6->setObjectName(QStringLiteral("LMDDockPanel6"));
    connect(pdate, &ClickLabel::clicked, this, &TForm1::pdateClick);
    connect(btnUpdateMap, &QPushButton::clicked, this, &TForm1::btnUpdateMapClick);

    // Photo's Notes.
    auto* notes = new QWidget();
    auto* notesLayout = new QVBoxLayout(notes);
    notesLayout->setContentsMargins(6, 6, 6, 6);
    pnote = new QPlainTextEdit(notes);
    pnote->setObjectName(QStringLiteral("pnote"));
    pnote->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    sButton1 = new QPushButton(QStringLiteral("Clear Notes"), notes);
    sButton1->setObjectName(QStringLiteral("sButton1"));
    notesLayout->addWidget(pnote, 1);
    notesLayout->addWidget(sButton1, 0, Qt::AlignRight);
    LMDDockPanel3 = addPanel(QStringLiteral("Photo's Notes"), notes, Qt::RightDockWidgetArea);
    LMDDockPanel3->setObjectName(QStringLiteral("LMDDockPanel3"));
    splitDockWidget(LMDDockPanel6, LMDDockPanel3, Qt::Horizontal);
    connect(sButton1, &QPushButton::clicked, this, &TForm1::sButton1Click);

    // Photo's Keywords.
    pkeywords = new QPlainTextEdit();
    pkeywords->setObjectName(QStringLiteral("pkeywords"));
    pkeywords->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    LMDDockPanel1 = addPanel(QStringLiteral("Photo's Keywords"), pkeywords, Qt::RightDockWidgetArea);
    LMDDockPanel1->setObjectName(QStringLiteral("LMDDockPanel1"));
    splitDockWidget(LMDDockPanel3, LMDDockPanel1, Qt::Vertical);

    // Saving Information.
    auto* saving = new QWidget();
    auto* savingLayout = new QVBoxLayout(saving);
    savingLayout->setContentsMargins(8, 6, 8, 6);
    auto box = [saving, savingLayout](const char* name, const QString& caption) {
        auto* b = new QCheckBox(caption, saving);
        b->setObjectName(QString::fromLatin1(name));
        b->setChecked(true);
        savingLayout->addWidget(b);
        return b;
    };
    savegps = box("savegps", QStringLiteral("Change GPS Coordinates"));
    savenotes = box("savenotes", QStringLiteral("Change Photo's Notes"));
    savekeywords = box("savekeywords", QStringLiteral("Change Photo's Keywords"));
    preserveddate = box("preserveddate", QStringLiteral("Preserved File Dates"));
    btnUpdatePhoto = new QPushButton(QStringLiteral("Update Photo"), saving);
    btnUpdatePhoto->setObjectName(QStringLiteral("btnUpdatePhoto"));
    willWrite = new QLabel(saving);
    willWrite->setObjectName(QStringLiteral("willWrite"));
    willWrite->setTextFormat(Qt::PlainText);
    willWrite->setWordWrap(true);
    savingLayout->addStretch(1);
    savingLayout->addWidget(willWrite);
    savingLayout->addWidget(btnUpdatePhoto);
    // What a click would write changes with the ticks too.
    for (QCheckBox* tick : {savegps, savenotes, savekeywords})
        connect(tick, &QCheckBox::toggled, this, &TForm1::showEdits);
    LMDDockPanel4 = addPanel(QStringLiteral("Saving Information"), saving, Qt::RightDockWidgetArea);
    LMDDockPanel4->setObjectName(QStringLiteral("LMDDockPanel4"));
    splitDockWidget(LMDDockPanel1, LMDDockPanel4, Qt::Vertical);
    connect(btnUpdatePhoto, &QPushButton::clicked, this, &TForm1::btnUpdatePhotoClick);

    // Search Pane.
    auto* search = new QWidget();
    auto* searchLayout = new QVBoxLayout(search);
    searchLayout->setContentsMargins(8, 6, 8, 6);
    searchLayout->addWidget(new QLabel(QStringLiteral("Search Address"), search));
    searchaddress = new QLineEdit(search);
    searchaddress->setObjectName(QStringLiteral("searchaddress"));
    searchaddress->setPlaceholderText(QStringLiteral("Road Name, City, Country"));
    btnSearch = new QPushButton(QStringLiteral("Search"), search);
    btnSearch->setObjectName(QStringLiteral("btnSearch"));
    searchLayout->addWidget(searchaddress);
    searchLayout->addWidget(btnSearch, 0, Qt::AlignRight);
    searchLayout->addStretch(1);
    LMDDockPanel7 = addPanel(QStringLiteral("Search Pane"), search, Qt::RightDockWidgetArea);
    LMDDockPanel7->setObjectName(QStringLiteral("LMDDockPanel7"));
    splitDockWidget(LMDDockPanel6, LMDDockPanel7, Qt::Vertical);
    connect(btnSearch, &QPushButton::clicked, this, &TForm1::btnSearchClick);
    connect(searchaddress, &QLineEdit::returnPressed, this, [this] {
        if (!searchaddress->text().trimmed().isEmpty()) dosearchaddress();
    });

    // Every panel but "Location" may be moved and floated; none is closed.
    for (QDockWidget* dock : findChildren<QDockWidget*>()) {
        dock->setFeatures(LMDDockSite1UnDock(dock)
                              ? QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable
                              : QDockWidget::NoDockWidgetFeatures);
    }
    resizeDocks({photolistdock, LMDDockPanel5, LMDDockPanel6, LMDDockPanel3}, {230, 470, 270, 260},
                Qt::Horizontal);
    resizeDocks({LMDDockPanel5, LMDDockPanel2}, {340, 230}, Qt::Vertical);
    resizeDocks({LMDDockPanel6, LMDDockPanel7}, {420, 150}, Qt::Vertical);
}

void TForm1::createStatusBar() {
    bottombar = new QStatusBar(this);
    bottombar->setObjectName(QStringLiteral("bottombar"));
    bottombar->setFixedHeight(22);
    bottombar->setSizeGripEnabled(false);
    setStatusBar(bottombar);
    numphotos = new QLabel(QStringLiteral("Number of Photos : 0"), bottombar);
    numphotos->setObjectName(QStringLiteral("numphotos"));
    numphotos->setMinimumWidth(180);
    bstatus = new QLabel(QStringLiteral("Waiting"), bottombar);
    bstatus->setObjectName(QStringLiteral("bstatus"));
    bstatus->setTextFormat(Qt::PlainText); // names the photos being written
    progressbar1 = new QProgressBar(bottombar);
    progressbar1->setObjectName(QStringLiteral("progressbar1"));
    progressbar1->setRange(0, 100);
    progressbar1->setValue(0);
    progressbar1->setTextVisible(false);
    progressbar1->setFixedWidth(200);
    btnCancelUpdate = new QPushButton(QStringLiteral("Cancel"), bottombar);
    btnCancelUpdate->setObjectName(QStringLiteral("btnCancelUpdate"));
    btnCancelUpdate->setToolTip(QStringLiteral("Stop updating photos after the photo in hand"));
    btnCancelUpdate->setFixedHeight(18);
    btnCancelUpdate->hide();
    connect(btnCancelUpdate, &QPushButton::clicked, this, &TForm1::btnCancelUpdateClick);
    auto* notice = new QLabel(QStringLiteral("Vellimap: where your photos were taken"), bottombar);
    notice->setObjectName(QStringLiteral("makerNotice"));
    bottombar->addWidget(numphotos);
    bottombar->addWidget(bstatus, 1);
    bottombar->addPermanentWidget(btnCancelUpdate);
    bottombar->addPermanentWidget(progressbar1);
    bottombar->addPermanentWidget(notice);

    // A sign of life while the tool works long on one photo.
    fRunClock = new QTimer(this);
    fRunClock->setInterval(1000);
    connect(fRunClock, &QTimer::timeout, this, &TForm1::updateRunWaiting);

    bartimer = new QTimer(this);
    bartimer->setObjectName(QStringLiteral("bartimer"));
    bartimer->setInterval(50);
    connect(bartimer, &QTimer::timeout, this, &TForm1::bartimerTimer);
    bartimer->start(); // runs from creation until the first activation
}

// The resources live in a static library: they must be registered by hand.
static void RegisterResources() {
    static const bool registered = [] {
        Q_INIT_RESOURCE(vellimap);
        return true;
    }();
    Q_UNUSED(registered);
}

void TForm1::loadTemplates() {
    RegisterResources();
    auto read = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    mapcode = read(QStringLiteral(":/vellimap/mapcode.html"));
    nogeocode = read(QStringLiteral(":/vellimap/nogeocode.html"));
}

// ---------------------------------------------------------------- life cycle

void TForm1::FormCreate() {
    thelist.clear();
    filelistingModel->clear();
    nlat = 40.71427;
    nlong = -74.00597;
    apppath = QCoreApplication::applicationDirPath() + QLatin1Char('/');
    formats = QLocale::system();

    QString dataFolder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString settingsFolder = dataFolder + QStringLiteral("/Vellimap/");
    QDir().mkpath(settingsFolder);
    geotable = settingsFolder + QStringLiteral("geotable.gtc");
    cacheon = QFileInfo::exists(geotable);

    // The map page's folder; when it cannot be made now, the first page tries
    // again and says why it failed.
    try {
        fPageFolder = std::make_unique<platform::PrivateFolder>(kPageFolderPrefix);
    } catch (const std::exception&) {
    }
    // The notes and places that killed updates left in their folders go now,
    // not only when the next update starts.
    platform::PrivateFolder::RemoveLeftovers(TPhotoUpdater::kRunFolderPrefix);

    vertype = QStringLiteral(" (64 Bit)");
    setWindowTitle(QStringLiteral("Vellimap ") + vertype);

    loadsettings();
    photolistdockResize();
    if (mapserver->currentText() == QLatin1String("France 1"))
        mapserver->setEditText(QStringLiteral("France"));
}

void TForm1::FormShow() {
    // The line above "Update Photo" keeps room for two lines of the font the
    // window's look gave it, so that a long "Will write" is never cut.
    willWrite->setMinimumHeight(2 * willWrite->fontMetrics().lineSpacing());
    if (fBigmap) {
        fBigmap->hide();
        fBigmap->setWindowState(Qt::WindowNoState);
    }
}

void TForm1::FormActivate() {
    if (firstload) return;
    firstload = true;
    clearinfo();
}

bool TForm1::FormCloseQuery() {
    // A click that waits for a place has written nothing yet: it goes with the window.
    if (fPlaceWait) {
        fPlaceWait.reset();
        fPlaceWaitLimit->stop();
        fPlaceLookup->release();
        btnCancelUpdate->setToolTip(fCancelUpdateTip);
        runEndedInWindow();
    }
    if (fRun) {
        // A photo is never left half-written: on Yes the run stops after the
        // photo in hand, and the window closes once it has ended.
        if (!fCloseAfterRun &&
            appdialogs::AskYesNo(this, QStringLiteral("Photos are still being updated. Stop after the photo in "
                                                      "hand and close the program?"))) {
            fCloseAfterRun = true;
            btnCancelUpdateClick();
        }
        return false;
    }
    // Said, but no reason to keep the user from leaving: the settings are all
    // that would be lost.
    if (!savesettings())
        appdialogs::ShowError(this, QStringLiteral("The settings could not be saved to %1.")
                                        .arg(QDir::toNativeSeparators(settingsstore::OpenKey()->fileName())));
    // Asked already, while the run worked.
    if (fCloseAfterRun) return true;
    if (!cacheon) return true;
    return appdialogs::AskYesNo(this, QStringLiteral("Do You Want to Exit ?"));
}

void TForm1::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!event->spontaneous() && !fShown) {
        fShown = true;
        FormShow();
    }
}

void TForm1::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) FormActivate();
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (exporting()) {
        // The list's file is written whole or not at all: on Yes the export
        // stops after the photo in hand, writes nothing, and the window closes
        // once it has ended. On No it goes on.
        if (!fCloseAfterRun &&
            appdialogs::AskYesNo(this, QStringLiteral("The list is still being exported. Stop the export without "
                                                      "writing the file and close the program?"))) {
            fCloseAfterRun = true;
            btnCancelExportClick();
        }
        event->ignore();
        return;
    }
    if (!FormCloseQuery()) {
        event->ignore();
        return;
    }
    event->accept();
    if (fBigmap) fBigmap->hide();
    emit closed();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == filelisting && event->type() == QEvent::Resize) photolistdockResize();
    return QMainWindow::eventFilter(watched, event);
}

#ifdef Q_OS_WIN
bool TForm1::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
    // No drawing while the user moves or sizes the window; one repaint at the end.
    if (eventType == "windows_generic_MSG") {
        const MSG* msg = static_cast<const MSG*>(message);
        if (msg->message == WM_ENTERSIZEMOVE) {
            LockWindowUpdate(reinterpret_cast<HWND>(winId()));
        } else if (msg->message == WM_EXITSIZEMOVE) {
            LockWindowUpdate(nullptr);
            repaint();
        }
    }
    return QMainWindow::nativeEvent(eventType, message, result);
}
#endif

bool TForm1::LMDDockSite1UnDock(QDockWidget* client) const {
    return client != LMDDockPanel5;
}

// ---------------------------------------------------------------- settings

TSavedSettings TForm1::currentSettings() const {
    TSavedSettings s;
    s.preserveddate = preserveddate->isChecked();
    s.savegps = savegps->isChecked();
    s.savenotes = savenotes->isChecked();
    s.savekeywords = savekeywords->isChecked();
    s.mapserver = mapserver->currentText();
    return s;
}

bool TForm1::savesettings() {
    auto key = settingsstore::OpenKey();
    return settingsstore::Save(*key, currentSettings());
}

void TForm1::loadsettings() {
    auto key = settingsstore::OpenKey();
    TSavedSettings s = currentSettings();
    settingsstore::Load(*key, s);
    preserveddate->setChecked(s.preserveddate);
    savegps->setChecked(s.savegps);
    savenotes->setChecked(s.savenotes);
    savekeywords->setChecked(s.savekeywords);
    if (s.mapserver != mapserver->currentText()) {
        const int listed = mapserver->findText(s.mapserver, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (listed >= 0) mapserver->setCurrentIndex(listed);
        mapserver->setEditText(s.mapserver);
    }
}

// ---------------------------------------------------------------- Exit and Help

void TForm1::sBitBtn1Click() {
    if (appdialogs::AskYesNo(this, QStringLiteral("Do You Want to Exit?"))) close();
}

void TForm1::sBitBtn2Click() {
    // The user guide that the build puts beside the program. When it is gone,
    // or no program here reads PDF files, the user learns where it should be.
    const QString manual = apppath + QStringLiteral("VellimapWin.pdf");
    const QString shown = QDir::toNativeSeparators(manual);
    if (!QFileInfo(manual).isFile())
        appdialogs::ShowMessage(this, QStringLiteral("The user guide is missing. It belongs at %1").arg(shown));
    else if (!appdialogs::OpenUrl(QUrl::fromLocalFile(manual)))
        appdialogs::ShowMessage(
            this, QStringLiteral("No program could open the user guide. Open it with a PDF reader: %1").arg(shown));
}
