#pragma once
// "Export List": one CSV line per photo of the list, after a header line, with
// file name, date, position, place, address, country, notes and keywords.
//
// TCsvExporter builds the lines without a window; the main window supplies its
// date text and its reverse geocoding through functions. TCsvExportRun makes the
// lines on a thread of its own, so the window takes input while the geocoding
// service answers photo after photo, and writes the file at the end. The window
// side before the run (the empty-list message, the save dialog) is
// ChooseExportFile.
#include "geo/httpclient.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QThread;
class QWidget;

// Place, address and country of a position, as reverse geocoding gives them.
struct TCsvPlace {
    QString place, address, country;
};

class TCsvExporter {
public:
    // The functions are called on the thread that builds the lines: they touch
    // no window.
    // The date text of the moment a photo was taken (photoinfo::TakenOn).
    std::function<QString(const QDateTime& takenOn)> getdate;
    // Reverse geocoding of two coordinate texts; blanks when the lookup fails.
    // A raised cancel flag ends the lookup early.
    std::function<TCsvPlace(const QString& latitude, const QString& longitude, const geo::CancelFlag& cancel)>
        dogeocode;
    // Told before each photo: its place in the list (from 0) and the list's length.
    std::function<void(int index, int count)> onProgress;

    static const QString& HeaderLine();
    // The field between double quotes, each double quote in it doubled.
    static QString dc(const QString& text);
    // A text field (file name, place, address, country, notes, keywords) made
    // plain text with its lines (platform::PlainLines) and quoted by dc; one
    // that a spreadsheet would take for a formula gets a leading apostrophe.
    static QString TextCell(const QString& text);
    // A coordinate as the panel shows it (photoinfo::CoordinateText): the general
    // number format (15 significant digits) with the user's decimal separator.
    static QString CoordinateText(double value);
    static QString ProposedFileName(const QDateTime& now);

    // One line for one photo, read afresh from its file. Throws on errors that end
    // the export (a date that cannot be made into text).
    QString RowFor(const QString& path, const geo::CancelFlag& cancel = {}) const;
    // The header and one line per photo, in order; nothing once cancel is raised,
    // the photo in hand included (its lookup may have been cut short). A position
    // is geocoded once per call, however many photos share it.
    std::optional<QStringList> BuildLines(const QStringList& photos, const geo::CancelFlag& cancel = {}) const;
    // The file's bytes: the system's 8-bit code page, CR LF after every line.
    static QByteArray Encode(const QStringList& lines);
    // Writes the file whole or not at all; throws std::runtime_error with the
    // message the user sees.
    static void Save(const QString& fileName, const QStringList& lines);

private:
    // The answers of this export's geocoding, by position text.
    mutable QHash<QString, TCsvPlace> fPlaces;
};

// The window's side of "Export List" before the run. The hooks let tests answer
// the dialog and see the message without modal boxes.
struct TCsvExportHooks {
    // Returns the chosen file name, or an empty text when the user cancels.
    std::function<QString(QWidget* parent, const QString& proposedName)> chooseFile;
    std::function<void(QWidget* parent, const QString& text)> showMessage;
};

// The file to export to: "There is nothing to export" for an empty list, else
// the save dialog. Empty when nothing is to be written.
QString ChooseExportFile(QWidget* parent, const QStringList& photos, const TCsvExportHooks& hooks = {});

// One export on a thread of its own. The lines are made there, photo after
// photo; at the end the file is written whole, beside the target and renamed
// over it, unless the export was cancelled: a cancelled or failed export
// leaves no file and any earlier file of that name as it was. Its signals come
// on the thread that made it.
class TCsvExportRun : public QObject {
    Q_OBJECT
public:
    enum class Outcome { Running, Saved, Cancelled, Failed };

    TCsvExportRun(TCsvExporter exporter, QStringList photos, QString fileName, QObject* parent = nullptr);
    // Cancels, and waits for the thread: the photo in hand ends first, its place
    // lookup within about a second.
    ~TCsvExportRun() override;

    void start();
    // Stops after the photo in hand; nothing is written. No effect once the
    // file is being written.
    void cancel();
    bool cancelled() const { return geo::IsCancelled(fCancel); }

    const QString& fileName() const { return fFileName; }
    int count() const { return static_cast<int>(fPhotos.size()); }
    // Running until ended() is told.
    Outcome outcome() const { return fOutcome; }
    // What the user is told at the end: "<file> Saved", the error, or "Export cancelled".
    QString message() const;

signals:
    // Before each photo: its place in the list (from 0) and the list's length.
    void progress(int index, int count);
    // The thread has ended; outcome() and message() say how.
    void ended();

private:
    void work();
    void threadFinished();

    TCsvExporter fExporter;
    const QStringList fPhotos;
    const QString fFileName;
    const geo::CancelFlag fCancel = geo::NewCancelFlag();
    QThread* fThread = nullptr;
    // Written by the thread, read once it has ended.
    Outcome fResult = Outcome::Running;
    QString fError;
    Outcome fOutcome = Outcome::Running;
};
