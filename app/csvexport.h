#pragma once
// "Export List": one CSV line per photo of the list, after a header line, with
// file name, date, position, place, address, country, notes and keywords.
//
// TCsvExporter builds the lines without a window; the main window supplies its
// date text, its reverse geocoding and its gauge through functions. exportcsv is
// the thin window side: the empty-list message, the save dialog and " Saved".
#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

// Place, address and country of a position, as reverse geocoding gives them.
struct TCsvPlace {
    QString place, address, country;
};

class TCsvExporter {
public:
    // The date text of the moment a photo was taken (photoinfo::TakenOn).
    std::function<QString(const QDateTime& takenOn)> getdate;
    // Reverse geocoding of two coordinate texts; blanks when the lookup fails.
    std::function<TCsvPlace(const QString& latitude, const QString& longitude)> dogeocode;
    // Progress, moved after each photo; unset functions do nothing.
    std::function<void(int maximum)> setGaugeMaximum;
    std::function<void(int progress)> setGaugeProgress;

    static const QString& HeaderLine();
    // The field between double quotes, each double quote in it doubled.
    static QString dc(const QString& text);
    // A text field (file name, place, address, country, notes, keywords) quoted
    // by dc, without its control characters but tabs and line breaks; one that
    // a spreadsheet would take for a formula gets a leading apostrophe.
    static QString TextCell(const QString& text);
    // A coordinate as the panel shows it (photoinfo::CoordinateText): the general
    // number format (15 significant digits) with the user's decimal separator.
    static QString CoordinateText(double value);
    static QString ProposedFileName(const QDateTime& now);

    // One line for one photo, read afresh from its file. Throws on errors that end
    // the export (a date that cannot be made into text).
    QString RowFor(const QString& path) const;
    // The header and one line per photo, in order; the window handles its messages
    // after each photo, so it keeps painting through a long list. A position is
    // geocoded once per call, however many photos share it.
    QStringList BuildLines(const QStringList& photos) const;
    // The file's bytes: the system's 8-bit code page, CR LF after every line.
    static QByteArray Encode(const QStringList& lines);
    // Writes the file whole or not at all; throws std::runtime_error with the
    // message the user sees.
    static void Save(const QString& fileName, const QStringList& lines);

private:
    // The answers of this export's geocoding, by position text.
    mutable QHash<QString, TCsvPlace> fPlaces;
};

// The window's side of "Export List". The hooks let tests answer the dialog and
// see the messages without modal boxes.
struct TCsvExportHooks {
    // Returns the chosen file name, or an empty text when the user cancels.
    std::function<QString(QWidget* parent, const QString& proposedName)> chooseFile;
    std::function<void(QWidget* parent, const QString& text)> showMessage;
    std::function<void(QWidget* parent, const QString& text)> showError;
};

// Returns the file written, or an empty text when nothing was written.
QString exportcsv(QWidget* parent, const QStringList& photos, const TCsvExporter& exporter,
                  const TCsvExportHooks& hooks = {});
