#include "app/photoupdater.h"

#include "app/residenttool.h"
#include "geo/httpclient.h"
#include "metadata/imageio.h"
#include "metadata/inject.h"
#include "metadata/ioparams.h"
#include "platform/codepage.h"
#include "platform/numbertext.h"
#include "platform/privatefolder.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace {

std::filesystem::path ToPath(const QString& path) { return std::filesystem::path(path.toStdU16String()); }
QString FromPath(const std::filesystem::path& path) { return QString::fromStdU16String(path.u16string()); }

// Outside text (the tool's output, a value the user typed) as one plain line
// for a message, cut to maxChars characters: the program's one cleaner of
// texts from outside.
QString PlainLine(QStringView text, size_t maxChars)
{
    return QString::fromStdString(geo::OutsideText(text.toString().toStdString(), maxChars));
}

// The tool's first line that begins with kind ("Error", "Warning"), short and
// plain, without the name of the photo that the tool puts at its end (the
// message names the photo); empty when there is none.
QString ToolLine(const QString& output, QLatin1String kind, const QString& photo)
{
    const QString aboutPhoto = QStringLiteral(" - ") + photo;
    for (const QString& line : output.split(QLatin1Char('\n'))) {
        QString text = line.trimmed();
        if (!text.startsWith(kind)) continue;
        if (text.endsWith(aboutPhoto)) text.chop(aboutPhoto.size());
        return PlainLine(text, 300);
    }
    return {};
}

// One line per photo; a long list is cut, so that the message stays readable
// after a run over thousands of photos.
QString ListedPhotos(const QStringList& lines)
{
    constexpr qsizetype kMostShown = 30;
    if (lines.size() <= kMostShown) return lines.join(QLatin1Char('\n'));
    return lines.first(kMostShown).join(QLatin1Char('\n')) +
           QStringLiteral("\n… and %1 more").arg(lines.size() - kMostShown);
}

// "1 photo", "3 photos".
QString Photos(qsizetype n)
{
    return n == 1 ? QStringLiteral("1 photo") : QStringLiteral("%1 photos").arg(n);
}

// Field names, in the order they are always named.
QStringList Fields(bool position, bool place, bool notes, bool keywords)
{
    QStringList fields;
    if (position) fields << QStringLiteral("position");
    if (place) fields << QStringLiteral("place");
    if (notes) fields << QStringLiteral("notes");
    if (keywords) fields << QStringLiteral("keywords");
    return fields;
}

// "position", "position and notes", "position, notes and keywords".
QString InWords(const QStringList& fields)
{
    if (fields.size() <= 1) return fields.join(QString());
    return fields.first(fields.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + fields.last();
}

// The bytes the notes take in the EXIF block: ImageDescription in the 8-bit
// code page, and UserComment as UTF-16 (what our writer makes of notes with
// any letter beyond ASCII, and of any notes in a photo without a comment), each
// with its end mark and an even start.
qint64 StoredNotesBytes(const QString& notes)
{
    const qint64 description = qint64(platform::WideToAnsi(notes.toStdU16String()).size()) + 1;
    const qint64 comment = 8 + 2 * qint64(notes.size()) + 2;
    return description + comment + 2;
}

TPhotoOutcome Outcome(const QString& path, TPhotoOutcome::Kind kind, const QString& reason = {})
{
    TPhotoOutcome outcome;
    outcome.path = path;
    outcome.kind = kind;
    outcome.reason = reason;
    return outcome;
}

// The keywords added and taken out, each once and none empty; one both added
// and taken out is added.
void KeywordEdits(const TUpdateRequest& request, QStringList& added, QStringList& removed)
{
    for (const QString& k : request.keywordsAdded)
        if (!k.isEmpty() && !added.contains(k)) added << k;
    for (const QString& k : request.keywordsRemoved)
        if (!k.isEmpty() && !added.contains(k) && !removed.contains(k)) removed << k;
}

bool IsAscii(const QString& text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

// The keyword edits, in IPTC and, where the photo holds them, in XMP. A
// keyword taken out before it goes in is never there twice; every keyword the
// user did not touch stays where it is.
void AppendKeywordEdits(QStringList& args, const TUpdateRequest& request, const TPhotoUpdater::ToolFacts& facts)
{
    QStringList added, removed;
    KeywordEdits(request, added, removed);
    if (added.isEmpty() && removed.isEmpty()) return;
    if (!TPhotoUpdater::KeywordsRefused(request, facts).isEmpty()) return;

    // The tool reads and writes the block's texts in the block's own character
    // set, so that none of them changes meaning; only a block of ASCII alone
    // gets a declaration, which changes how none of its texts reads.
    const QString iptc = QStringLiteral("-IPTC:Keywords");
    const bool latin = facts.iptcCharset == TIptcCharset::Latin;
    args << QStringLiteral("-charset")
         << (latin ? QStringLiteral("iptc=Latin") : QStringLiteral("iptc=UTF8"));
    if (facts.iptcCharset == TIptcCharset::Open && !std::all_of(added.begin(), added.end(), IsAscii))
        args << QStringLiteral("-IPTC:CodedCharacterSet=UTF8");
    // A keyword of the photo is matched as the tool reads it.
    const auto asTool = [&](const QString& k) {
        for (const auto& own : facts.keywords)
            if (own.shown == k) return own.asTool;
        return k;
    };
    for (const QString& k : removed)
        args << iptc + QStringLiteral("-=") + asTool(k);
    for (const QString& k : added)
        args << iptc + QStringLiteral("-=") + asTool(k) << iptc + QStringLiteral("+=") + k;
    // Keywords kept in XMP too must say what the IPTC keywords say, or a reader
    // that prefers XMP shows the old ones.
    if (facts.xmpSubject) {
        const QString subject = QStringLiteral("-XMP-dc:Subject");
        for (const QString& k : removed) args << subject + QStringLiteral("-=") + k;
        for (const QString& k : added)
            args << subject + QStringLiteral("-=") + k << subject + QStringLiteral("+=") + k;
    }
    if (facts.iptcDigest) args << QStringLiteral("-Photoshop:IPTCDigest=new");
}

} // namespace

TPhotoUpdater::ToolFacts TPhotoUpdater::FactsOf(const TIOParams& params)
{
    ToolFacts facts;
    // Every IPTC copy of the photo, as the tool reads them: the whole block,
    // however many segments it takes.
    const std::vector<TIEIPTCInfoList> copies = IptcCopiesOf(params.JPEG_MarkerList());
    facts.iptcCharset = IptcCharsetOf(copies);
    const bool latin = facts.iptcCharset == TIptcCharset::Latin;
    for (const TIEIPTCInfoList& copy : copies) {
        for (int i = 0; i < copy.Count(); ++i) {
            const TIEIPTCInfoList::Item& item = copy.At(i);
            if (item.recordNumber != 2 || item.dataSet != 25) continue;
            std::string bytes(item.data.begin(), item.data.end());
            while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
            // As the panel shows it (a carriage return shows as a blank).
            QString shown = QString::fromStdString(
                platform::AnsiToUtf8(TIEIPTCInfoList::BytesToText(bytes, copy.IsUtf8())));
            shown.replace(QLatin1Char('\r'), QLatin1Char(' '));
            const QString asTool =
                latin ? QString::fromStdU16String(Cp1252ToWide(bytes)) : QString::fromUtf8(bytes);
            facts.keywords.push_back({shown, asTool});
        }
    }
    const std::string& xmp = params.XMP_Info();
    facts.xmpSubject = xmp.find("http://purl.org/dc/elements/1.1/") != std::string::npos &&
                       xmp.find("dc:subject") != std::string::npos;
    facts.xmpUserComment = xmp.find("UserComment") != std::string::npos;
    // Photoshop's digest of the IPTC block (resource 0x0425) tells readers whether
    // XMP and IPTC agree; once the keywords change it must be made anew.
    static constexpr uint8_t kDigestResource[] = {'8', 'B', 'I', 'M', 0x04, 0x25};
    const TIEMarkerList& segments = params.JPEG_MarkerList();
    for (int i = 0; i < segments.Count() && !facts.iptcDigest; ++i) {
        if (segments.MarkerType(i) != 0xED) continue;
        const std::vector<uint8_t>& bytes = segments.MarkerBytes(i);
        facts.iptcDigest = std::search(bytes.begin(), bytes.end(), std::begin(kDigestResource),
                                       std::end(kDigestResource)) != bytes.end();
    }
    return facts;
}

QString TPhotoUpdater::KeywordsRefused(const TUpdateRequest& request, const ToolFacts& facts)
{
    if (!request.WritesKeywords()) return {};
    QStringList added, removed;
    KeywordEdits(request, added, removed);
    for (const QString& k : added) {
        const bool held =
            IsAscii(k) || (facts.iptcCharset == TIptcCharset::Latin && Cp1252Holds(k.toStdU16String())) ||
            (facts.iptcCharset != TIptcCharset::Latin && facts.iptcCharset != TIptcCharset::Mixed);
        if (held) continue;
        const QString keyword = PlainLine(k, 80);
        if (facts.iptcCharset == TIptcCharset::Mixed)
            return QStringLiteral(
                       "keywords not written: its IPTC copies use different character sets, and \"%1\" "
                       "would read differently in them")
                .arg(keyword);
        return QStringLiteral(
                   "keywords not written: its IPTC texts are in the Latin character set, which has no "
                   "letter for \"%1\"")
            .arg(keyword);
    }
    return {};
}

struct TPhotoUpdater::RunFolder {
    platform::PrivateFolder folder{kRunFolderPrefix};
};

TPhotoUpdater::TPhotoUpdater()
{
    if (QCoreApplication::instance()) apppath = QCoreApplication::applicationDirPath() + QLatin1Char('/');
}

TPhotoUpdater::~TPhotoUpdater() = default;

QString TPhotoUpdater::ToolFileName()
{
#ifdef _WIN32
    return QStringLiteral("exiftool.exe");
#else
    return QStringLiteral("exiftool");
#endif
}

QString TPhotoUpdater::ToolPath() const { return apppath + ToolFileName(); }

bool TPhotoUpdater::ToolPresent() const { return QFileInfo(ToolPath()).isFile(); }

QStringList TPhotoUpdater::ToolArguments(const QString& photo, const QString& output, const TUpdateRequest& request,
                                         const ToolFacts& facts)
{
    // Every option is one argument of its own, so a value that holds a double quote,
    // a line break or a leading dash reaches the tool whole and as a value.
    QStringList args;
    if (request.WritesPlace()) {
        args << QStringLiteral("-XMP-iptcCore:Location=") + request.place.trimmed();
        args << QStringLiteral("-XMP-iptcCore:CreatorAddress=") + request.address.trimmed();
        args << QStringLiteral("-XMP-iptcCore:CreatorCountry=") + request.country.trimmed();
    }
    // The notes are the user's, blanks and all. Their EXIF tags are in our
    // block, which takes the place of whatever the tool would make of them.
    if (request.WritesNotes()) {
        args << QStringLiteral("-Description=") + request.notes;
        if (facts.xmpUserComment) args << QStringLiteral("-XMP-exif:UserComment=") + request.notes;
    }
    if (request.WritesKeywords()) AppendKeywordEdits(args, request, facts);
    if (args.isEmpty()) return {};
    // File names are UTF-8 to the tool on every system.
    args.prepend(photo);
    args.prepend(QStringLiteral("filename=UTF8"));
    args.prepend(QStringLiteral("-charset"));
    args << QStringLiteral("-o") << output;
    return args;
}

double TPhotoUpdater::ParseCoordinate(const QString& text)
{
    // The format the panel writes its text in (photoinfo::CoordinateText), so
    // that the panel's own text always reads back, whatever LANG names.
    const std::optional<double> v = platform::ReadFloat(text.toStdU16String(), platform::NumberStyle::User);
    if (!v) throw std::runtime_error(QStringLiteral("'%1' is not a valid floating point value").arg(text).toStdString());
    return *v;
}

QString TPhotoUpdater::CheckRequest(const TUpdateRequest& request)
{
    if (!request.saveGps && !request.saveNotes && !request.saveKeywords)
        return QStringLiteral("Tick at least one of the boxes under \"Saving Information\".");
    if (request.photos.isEmpty()) return QStringLiteral("Select the photos to update.");
    if (request.WritesKeywords()) {
        // IPTC holds no longer keyword; the tool would cut it, in the middle of a
        // letter as like as not.
        for (const QString& k : request.keywordsAdded) {
            const qsizetype bytes = k.toUtf8().size();
            if (bytes > kMaxKeywordBytes)
                return QStringLiteral("The keyword \"%1\" is too long: it takes %2 bytes, and a keyword holds "
                                      "at most %3.")
                    .arg(PlainLine(k, 80))
                    .arg(bytes)
                    .arg(kMaxKeywordBytes);
        }
    }
    if (request.WritesNotes()) {
        const qint64 bytes = StoredNotesBytes(request.notes);
        if (bytes > kMaxNotesBytes)
            return QStringLiteral("The notes are too long: they would take %1 bytes of the photo's EXIF block, and at "
                                  "most %2 fit.")
                .arg(bytes)
                .arg(kMaxNotesBytes);
    }
    // A position that is not written need not be one.
    if (!request.saveGps || !request.gpsEdited) return {};
    const QString lat = request.latitude.trimmed();
    const QString lon = request.longitude.trimmed();
    if (lat.isEmpty() && lon.isEmpty()) return {}; // no position: none is written, and the report says so
    if (lat.isEmpty() || lon.isEmpty())
        return QStringLiteral("The position is incomplete: enter both a latitude and a longitude.");
    try {
        // NaN and infinities fail the range tests as well.
        const double v = ParseCoordinate(lat);
        if (!(v >= -90.0 && v <= 90.0)) return QStringLiteral("The latitude %1 is outside the range -90 to 90.").arg(lat);
        const double h = ParseCoordinate(lon);
        if (!(h >= -180.0 && h <= 180.0))
            return QStringLiteral("The longitude %1 is outside the range -180 to 180.").arg(lon);
    } catch (const std::exception& e) {
        return QString::fromStdString(e.what());
    }
    return {};
}

TUpdateReport TPhotoUpdater::Run(const TUpdateRequest& request, const std::atomic<bool>* cancel)
{
    TUpdateReport report;
    const int count = static_cast<int>(request.photos.size());
    report.photos.reserve(request.photos.size());
    report.asksGps = request.WritesGps();
    report.asksNotes = request.WritesNotes();
    report.asksKeywords = request.WritesKeywords();
    report.asksPlace = request.WritesPlace();
    report.noPosition = request.saveGps && request.gpsEdited && !request.HasPosition();

    // Nothing ticked and edited: no photo is opened, no tool started.
    if (request.NothingToWrite()) {
        for (const QString& photo : request.photos)
            report.photos.push_back(Outcome(photo, TPhotoOutcome::Kind::NothingToDo));
        return report;
    }
    // A request that cannot start touches no photo.
    if (const QString problem = CheckRequest(request); !problem.isEmpty()) {
        for (const QString& photo : request.photos)
            report.photos.push_back(Outcome(photo, TPhotoOutcome::Kind::Refused, problem));
        return report;
    }

    if (ToolPresent()) fTool = std::make_unique<TResidentTool>(ToolPath());
    for (int i = 0; i < count; ++i) {
        const QString& photo = request.photos[i];
        if (cancel && cancel->load()) {
            report.cancelled = true;
            report.photos.push_back(Outcome(photo, TPhotoOutcome::Kind::NotAttempted));
            continue;
        }
        if (onProgress) onProgress(i, count, photo);
        try {
            report.photos.push_back(UpdateOnePhoto(request, photo, i, cancel));
            if (report.photos.back().kind == TPhotoOutcome::Kind::NotAttempted) report.cancelled = true;
        } catch (const std::exception& e) {
            report.photos.push_back(Outcome(photo, TPhotoOutcome::Kind::Refused, QString::fromStdString(e.what())));
        }
    }
    fTool.reset();
    fFolder.reset();
    return report;
}

TPhotoOutcome TPhotoUpdater::UpdateOnePhoto(const TUpdateRequest& request, const QString& path, int index,
                                             const std::atomic<bool>* cancel)
{
    using Kind = TPhotoOutcome::Kind;
    TPhotoOutcome outcome = Outcome(path, Kind::Updated);
    const bool gps = request.WritesGps();
    const bool notes = request.WritesNotes();
    const bool keywords = request.WritesKeywords();
    // Our EXIF block carries the position and the notes; the tool carries the
    // rest (and the notes' XMP copy).
    const bool ours = gps || notes;
    const bool toolAsked = keywords || request.WritesPlace();
    if (!ours && !keywords) return Outcome(path, Kind::NothingToDo);
    // Keywords alone without the tool: nothing can go in, and the photo is not opened.
    if (!ours && !fTool) return Outcome(path, Kind::ToolMissing);

    // The photo is opened and locked once; everything below reads that file,
    // and it is replaced only while it is still that file.
    TImageIO io;
    io.ParamsFromFileForUpdate(ToPath(path), request.preserveDates);
    const TJpegSnapshot* snapshot = io.UpdateSnapshot();
    if (!snapshot || snapshot->readError || !snapshot->file) {
        // The write tells why the photo could not be opened, as it does for any
        // photo it refuses; it writes nothing without the file opened here.
        if (snapshot && snapshot->readError && !io.InjectJpegEXIF(ToPath(path)))
            return Outcome(path, Kind::Refused, QString::fromStdString(io.InjectRefusal()));
        throw std::runtime_error("the photo could not be opened");
    }
    outcome.before = snapshot->identity;
    // The panel's values came from this photo as it was when shown; if another
    // program has changed it since, those values are stale.
    if (path == request.shownPhoto && request.shownIdentity.valid && !(snapshot->identity == request.shownIdentity)) {
        outcome.kind = Kind::Refused;
        outcome.reason = QStringLiteral("changed by another program since it was shown");
        return outcome;
    }

    TIOParams& params = io.Params();
    const ToolFacts facts = FactsOf(params);
    // Keywords this photo's IPTC block cannot hold stay out, and the report says so.
    const QString keywordsRefused = KeywordsRefused(request, facts);
    if (!keywordsRefused.isEmpty() && !ours) {
        io.ReleaseUpdateSnapshot();
        return Outcome(path, Kind::Refused, keywordsRefused);
    }
    // Only what is asked changes in the record.
    if (notes) params.setEXIF_Notes(request.notes.toStdU16String());
    if (gps) params.setEXIF_GPSPosition(ParseCoordinate(request.latitude), ParseCoordinate(request.longitude));
    if (ours) params.setEXIF_HasEXIFData(true);

    // The tool writes its part into a new file of our own; our EXIF block goes
    // into those bytes, and the photo is replaced once, by the whole.
    std::filesystem::path toolOutput;
    QString toolWarning;
    if (fTool) {
        if (!fFolder) fFolder = std::make_unique<RunFolder>();
        const QString output = FromPath(fFolder->folder.path() / ("photo-" + std::to_string(index) + ".jpg"));
        const QString toolPhoto = FromPath(snapshot->resolvedName);
        const QStringList args = ToolArguments(toolPhoto, output, request, facts);
        if (!args.isEmpty()) {
            QByteArray lines;
            QStringList valueFiles;
            const QString folder = FromPath(fFolder->folder.path());
            const bool given = TResidentTool::ArgumentLines(args, folder, QStringLiteral("value-%1").arg(index),
                                                            lines, valueFiles);
            TResidentTool::Result r;
            if (given) r = fTool->Execute(lines, toolTimeoutMs, cancel);
            for (const QString& file : valueFiles) QFile::remove(file);
            const QString error = ToolLine(r.output, QLatin1String("Error"), toolPhoto);
            using Status = TResidentTool::Result::Status;
            if (r.status == Status::Cancelled) {
                // Nothing of this photo is written yet: it stays as it was.
                QFile::remove(output);
                io.ReleaseUpdateSnapshot();
                return Outcome(path, Kind::NotAttempted);
            }
            if (given && r.status == Status::Done && error.isEmpty() && QFileInfo(output).isFile()) {
                toolOutput = ToPath(output);
                toolWarning = ToolLine(r.output, QLatin1String("Warning"), toolPhoto);
            } else {
                outcome.kind = Kind::ToolFailed;
                switch (r.status) {
                case Status::NotStarted:
                    outcome.reason = given ? QStringLiteral("exiftool could not be started")
                                           : QStringLiteral("its values could not be handed to exiftool");
                    break;
                case Status::TimedOut:
                    outcome.reason =
                        QStringLiteral("exiftool did not finish within %1 seconds and was stopped").arg(toolTimeoutMs / 1000);
                    break;
                case Status::Died:
                case Status::Cancelled: outcome.reason = QStringLiteral("exiftool ended abnormally"); break;
                case Status::Done:
                    outcome.reason = error.isEmpty() ? QStringLiteral("exiftool wrote nothing") : error;
                    break;
                }
                QFile::remove(output);
                // With the tool's part gone, nothing of ours is left to write.
                if (!ours) {
                    io.ReleaseUpdateSnapshot();
                    return outcome;
                }
            }
        }
    } else if (toolAsked) {
        outcome.kind = Kind::ToolMissing;
    }
    // Keyword edits that came to nothing (empty keywords): the photo is not rewritten.
    if (!ours && toolOutput.empty() && outcome.kind == Kind::Updated) {
        io.ReleaseUpdateSnapshot();
        return Outcome(path, Kind::NothingToDo);
    }

    bool written = false;
    try {
        // Neither position nor notes asked: the photo's EXIF segments are not
        // built anew but go back as they are, byte for byte.
        // The tool's output may change the photo's IPTC block only when it was
        // asked for keywords; XMP is where it writes everything else.
        written = io.InjectJpegEXIF(ToPath(path), toolOutput,
                                    ours ? TExifWrite::FromRecord : TExifWrite::KeepPhotos, keywords);
    } catch (...) {
        if (!toolOutput.empty()) std::filesystem::remove(toolOutput);
        throw;
    }
    if (!toolOutput.empty()) {
        std::error_code ignored;
        std::filesystem::remove(toolOutput, ignored);
    }
    if (!written) {
        outcome.kind = Kind::Refused;
        outcome.reason = QString::fromStdString(io.InjectRefusal());
        return outcome;
    }
    outcome.after = io.LastCommit().identity;
    outcome.placeNotLookedUp = gps && !request.placeForPosition;
    // What went in with a warning is not taken for a clean update.
    QStringList warnings;
    if (!keywordsRefused.isEmpty()) warnings << keywordsRefused;
    if (!toolWarning.isEmpty()) warnings << toolWarning;
    if (!io.LastCommit().warning.empty())
        warnings << PlainLine(QString::fromStdString(io.LastCommit().warning), 300);
    if (!warnings.isEmpty()) {
        const QString said = QStringLiteral("written with a warning: ") + warnings.join(QStringLiteral("; "));
        if (outcome.kind == Kind::Updated) {
            outcome.kind = Kind::Warned;
            outcome.reason = said;
        } else {
            outcome.reason += (outcome.reason.isEmpty() ? QString() : QStringLiteral("; ")) + said;
        }
    }
    return outcome;
}

QString TUpdateRequest::WillWriteText() const
{
    if (NothingToWrite()) return QStringLiteral("Nothing to write");
    return QStringLiteral("Will write: %1 \u2192 %2")
        .arg(Fields(WritesGps(), WritesPlace(), WritesNotes(), WritesKeywords()).join(QStringLiteral(", ")),
             Photos(photos.size()));
}

bool TUpdateReport::Failed() const
{
    return std::any_of(photos.begin(), photos.end(), [](const TPhotoOutcome& p) {
        return p.kind == TPhotoOutcome::Kind::Refused || p.kind == TPhotoOutcome::Kind::ToolFailed;
    });
}

bool TUpdateReport::AllUpdated() const
{
    if (cancelled || noPosition || photos.empty()) return false;
    return std::all_of(photos.begin(), photos.end(), [](const TPhotoOutcome& p) {
        return p.kind == TPhotoOutcome::Kind::Updated && !p.placeNotLookedUp;
    });
}

QString TUpdateReport::Text() const
{
    using Kind = TPhotoOutcome::Kind;
    QStringList refused, warned, toolFailed, toolMissing, notAttempted, placeMissing;
    qsizetype updated = 0, untouched = 0, partly = 0;
    for (const TPhotoOutcome& p : photos) {
        const QString name = QFileInfo(p.path).fileName();
        const QString line = p.reason.isEmpty() ? name : name + QStringLiteral(": ") + p.reason;
        if (p.placeNotLookedUp) placeMissing << name;
        if (p.Written() && p.kind != Kind::Updated) ++partly;
        switch (p.kind) {
        case Kind::Updated: ++updated; break;
        case Kind::NothingToDo: ++untouched; break;
        case Kind::Warned: warned << line; break;
        case Kind::Refused: refused << line; break;
        case Kind::ToolFailed: toolFailed << line; break;
        case Kind::ToolMissing: toolMissing << line; break;
        case Kind::NotAttempted: notAttempted << name; break;
        }
    }
    const QString noPositionText = QStringLiteral("No position was written: the panel shows none.");
    if (untouched == qsizetype(photos.size()) && !cancelled)
        return QStringLiteral("Nothing to write") + (noPosition ? QStringLiteral("\n\n") + noPositionText : QString());
    if (AllUpdated()) return QStringLiteral("All Photos Updated");

    // What our block carries and what the tool carries, of what was asked.
    const QStringList ours = Fields(asksGps, false, asksNotes, false);
    QStringList theTools;
    if (asksKeywords) theTools << QStringLiteral("keywords");
    if (asksPlace) theTools << QStringLiteral("place");
    const auto written = [&](QStringList notWritten, const QString& why) {
        const QString said = InWords(notWritten) + QStringLiteral(" not written (") + why + QLatin1Char(')');
        return ours.isEmpty() ? said : InWords(ours) + QStringLiteral(" written; ") + said;
    };
    // A failed tool also leaves out the notes' XMP copy.
    QStringList failedTools = theTools;
    if (asksNotes) failedTools << QStringLiteral("the notes' XMP copy");

    QStringList parts;
    // A photo that got part of what was asked is not counted among those that
    // were not updated: the groups below say what it got.
    if (updated > 0 || partly == 0)
        parts << QStringLiteral("%1 of %2 photos were updated.").arg(updated).arg(photos.size());
    if (!refused.isEmpty()) parts << QStringLiteral("These photos were not updated:\n") + ListedPhotos(refused);
    if (!toolFailed.isEmpty())
        parts << Photos(toolFailed.size()) + QStringLiteral(": ") +
                     written(failedTools, QStringLiteral("exiftool failed")) + QStringLiteral(":\n") +
                     ListedPhotos(toolFailed);
    if (!toolMissing.isEmpty())
        parts << Photos(toolMissing.size()) + QStringLiteral(": ") +
                     written(theTools, QStringLiteral("exiftool is missing")) + QStringLiteral(":\n") +
                     ListedPhotos(toolMissing);
    if (!warned.isEmpty())
        parts << QStringLiteral("These photos were written, but not cleanly:\n") + ListedPhotos(warned);
    if (!placeMissing.isEmpty())
        parts << Photos(placeMissing.size()) +
                     QStringLiteral(": position written; the place was not looked up for it:\n") +
                     ListedPhotos(placeMissing);
    if (!notAttempted.isEmpty())
        parts << QStringLiteral("The update was cancelled; these photos were not attempted:\n") +
                     ListedPhotos(notAttempted);
    if (noPosition) parts << noPositionText;
    if (untouched > 0) parts << Photos(untouched) + QStringLiteral(": nothing was to be written.");
    return parts.join(QStringLiteral("\n\n"));
}
