#include "app/photoupdater.h"

#include "app/photoinfo.h"
#include "app/residenttool.h"
#include "metadata/imageio.h"
#include "metadata/inject.h"
#include "metadata/ioparams.h"
#include "metadata/xmp.h"
#include "platform/codepage.h"
#include "platform/numbertext.h"
#include "platform/plaintext.h"
#include "platform/privatefolder.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace {

std::filesystem::path ToPath(const QString& path) { return std::filesystem::path(path.toStdU16String()); }
QString FromPath(const std::filesystem::path& path) { return QString::fromStdU16String(path.u16string()); }

// Outside text (the tool's output, a value the user typed) as one plain line
// for a message, cut to maxChars characters.
QString PlainLine(const QString& text, size_t maxChars)
{
    return QString::fromStdU16String(platform::PlainLine(text.toStdU16String(), maxChars));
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

// A field's name in the report.
const QString kPosition = QStringLiteral("position");
const QString kNotes = QStringLiteral("notes");
const QString kNotesXmp = QStringLiteral("the notes' XMP copy");
const QString kKeywords = QStringLiteral("keywords");

// The place fields: their names, their XMP keys, and where each is held.
struct PlaceFieldRow {
    const char* name;
    const char* xmpKey;
    bool TUpdateRequest::*typed;
    QString TUpdateRequest::*text;
    std::optional<QString> TPhotoUpdater::ToolWrite::*slot;
    QString photoinfo::TPhotoPlace::*own;
};
const PlaceFieldRow& Row(TUpdateRequest::PlaceField field)
{
    using W = TPhotoUpdater::ToolWrite;
    using P = photoinfo::TPhotoPlace;
    static const PlaceFieldRow rows[] = {
        {"place", kXmpPlaceKey, &TUpdateRequest::placeEdited, &TUpdateRequest::place, &W::place, &P::place},
        {"address", kXmpAddressKey, &TUpdateRequest::addressEdited, &TUpdateRequest::address, &W::address,
         &P::address},
        {"country", kXmpCountryKey, &TUpdateRequest::countryEdited, &TUpdateRequest::country, &W::country,
         &P::country},
    };
    return rows[static_cast<int>(field)];
}
QString PlaceName(TUpdateRequest::PlaceField field) { return QLatin1String(Row(field).name); }

// Two texts the same but for the line ends a reader makes of them and the
// blanks around them (which the XMP reader does not keep).
bool SameText(QString a, QString b)
{
    for (QString* t : {&a, &b}) {
        t->replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        t->replace(QLatin1Char('\r'), QLatin1Char('\n'));
    }
    return a.trimmed() == b.trimmed();
}

// The same position, as the panel compares it: the fields hold 15
// significant digits, a photo may hold more.
bool SamePosition(double a, double b) { return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(a)); }

// What one photo is to get: what the request asks, less what the photo holds
// already (the shown photo, whose own value the user typed again to give it to
// the others, is not rewritten with it).
struct PhotoPlan {
    bool gps = false;
    bool notes = false;
    TPhotoUpdater::ToolWrite tool;
    // The position changes the photo's own place (its untyped place fields):
    // the position must not go in without that change.
    bool changesOwnPlace = false;
    // ... and takes it away, no place being known for the new position.
    bool removesOwnPlace = false;

    bool IsEmpty() const { return !gps && !notes && tool.IsEmpty(); }
};

PhotoPlan PlanFor(const TUpdateRequest& request, const TIOParams& params)
{
    using Field = TUpdateRequest::PlaceField;
    PhotoPlan plan;
    if (request.WritesGps()) {
        const double lat = TPhotoUpdater::ParseCoordinate(request.latitude);
        const double lon = TPhotoUpdater::ParseCoordinate(request.longitude);
        plan.gps = !(params.EXIF_HasGPSPosition() && SamePosition(params.EXIF_GPSLatitude(), lat) &&
                     SamePosition(params.EXIF_GPSLongitude(), lon));
    }
    // Compared as the panel compares the notes it shows.
    if (request.WritesNotes())
        plan.notes = photoinfo::ShownNotes(request.notes) !=
                     photoinfo::ShownNotes(photoinfo::FieldText(photoinfo::NotesText(params)));
    plan.tool.notes = plan.notes;
    plan.tool.keywords = request.WritesKeywords();
    const photoinfo::TPhotoPlace own = photoinfo::PhotoPlace(params);
    for (const Field field : TUpdateRequest::kPlaceFields) {
        std::optional<QString> value;
        if (request.Typed(field))
            value = request.Value(field);
        else if (plan.gps)
            value = request.placeForPosition ? request.Value(field) : QString();
        const QString& ownValue = own.*Row(field).own;
        if (!value || *value == ownValue) continue;
        plan.tool.*Row(field).slot = value;
        if (!request.Typed(field) && !ownValue.isEmpty()) {
            plan.changesOwnPlace = true;
            plan.removesOwnPlace = plan.removesOwnPlace || !request.placeForPosition;
        }
    }
    return plan;
}

// The fields a write of the tool carries, by name; without the notes' XMP
// copy when notesCopy is false.
QStringList ToolFields(const TPhotoUpdater::ToolWrite& write, bool notesCopy)
{
    QStringList fields;
    for (const TUpdateRequest::PlaceField field : TUpdateRequest::kPlaceFields)
        if (write.*Row(field).slot) fields << PlaceName(field);
    if (write.notes && notesCopy) fields << kNotesXmp;
    if (write.keywords) fields << kKeywords;
    return fields;
}

// What the tool's summary says of the file: it wrote it anew ("1 image files
// created"), it found nothing to change ("1 image files copied" for an output
// file, "unchanged" for one written in place), or it said neither.
enum class ToolSaid { Written, Unchanged, Nothing };
ToolSaid Summary(const QString& output)
{
    static const QRegularExpression line(QStringLiteral("^\\s*(\\d+) image files (created|updated|copied|unchanged)\\s*$"),
                                         QRegularExpression::MultilineOption);
    ToolSaid said = ToolSaid::Nothing;
    for (QRegularExpressionMatchIterator it = line.globalMatch(output); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (m.captured(1).toLongLong() == 0) continue;
        const QString what = m.captured(2);
        if (what == QLatin1String("created") || what == QLatin1String("updated")) return ToolSaid::Written;
        said = ToolSaid::Unchanged;
    }
    return said;
}

// One run of the tool for one photo, into output.
struct ToolRun {
    bool cancelled = false;
    bool usable = false; // output holds the tool's part
    QString why;         // when not usable: why, in a phrase
    QString warning;     // the tool's first warning, if any
};

ToolRun RunToolFor(TResidentTool& tool, const QStringList& args, const QString& folder, int index,
                   const QString& toolPhoto, const QString& output, int timeoutMs, const std::atomic<bool>* cancel)
{
    ToolRun run;
    QByteArray lines;
    QStringList valueFiles;
    const bool given =
        TResidentTool::ArgumentLines(args, folder, QStringLiteral("value-%1").arg(index), lines, valueFiles);
    TResidentTool::Result r;
    if (given) r = tool.Execute(lines, timeoutMs, cancel);
    for (const QString& file : valueFiles) QFile::remove(file);
    const QString error = ToolLine(r.output, QLatin1String("Error"), toolPhoto);
    run.warning = ToolLine(r.output, QLatin1String("Warning"), toolPhoto);
    using Status = TResidentTool::Result::Status;
    switch (r.status) {
    case Status::Cancelled: run.cancelled = true; break;
    case Status::NotStarted:
        run.why = given ? QStringLiteral("exiftool could not be started")
                        : QStringLiteral("its values could not be handed to exiftool");
        break;
    case Status::TimedOut:
        run.why = QStringLiteral("exiftool did not finish within %1 seconds and was stopped").arg(timeoutMs / 1000);
        break;
    case Status::Died: run.why = QStringLiteral("exiftool ended abnormally"); break;
    case Status::Done:
        if (!error.isEmpty())
            run.why = error;
        else if (!QFileInfo(output).isFile())
            run.why = QStringLiteral("exiftool wrote nothing");
        else if (Summary(r.output) == ToolSaid::Unchanged)
            // Its copy is the photo as it was: nothing asked of it went in.
            run.why = QStringLiteral("exiftool left the photo unchanged") +
                      (run.warning.isEmpty() ? QString() : QStringLiteral(": ") + run.warning);
        else
            run.usable = true;
        break;
    }
    if (!run.usable) QFile::remove(output);
    return run;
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
                                         const ToolWrite& write, const ToolFacts& facts)
{
    // Every option is one argument of its own, so a value that holds a double quote,
    // a line break or a leading dash reaches the tool whole and as a value. An
    // empty value takes the tag out.
    QStringList args;
    const auto place = [&args](const char* tag, const std::optional<QString>& value) {
        if (value) args << QStringLiteral("-XMP-iptcCore:%1=").arg(QLatin1String(tag)) + *value;
    };
    place("Location", write.place);
    place("CreatorAddress", write.address);
    place("CreatorCountry", write.country);
    // The notes are the user's, blanks and all. Their EXIF tags are in our
    // block, which takes the place of whatever the tool would make of them.
    if (write.notes) {
        args << QStringLiteral("-Description=") + request.notes;
        if (facts.xmpUserComment) args << QStringLiteral("-XMP-exif:UserComment=") + request.notes;
    }
    if (write.keywords) AppendKeywordEdits(args, request, facts);
    if (args.isEmpty()) return {};
    // File names are UTF-8 to the tool on every system.
    args.prepend(photo);
    args.prepend(QStringLiteral("filename=UTF8"));
    args.prepend(QStringLiteral("-charset"));
    args << QStringLiteral("-o") << output;
    return args;
}

QString TPhotoUpdater::MissingFromToolOutput(const TIOParams& output, const TUpdateRequest& request,
                                             const ToolWrite& write)
{
    const auto quoted = [](const QString& text) { return QLatin1Char('"') + PlainLine(text, 80) + QLatin1Char('"'); };
    if (write.keywords) {
        // Read as the panel reads them.
        const QStringList now = photoinfo::ReadPanelValues(output).keywordList;
        for (const QString& k : request.keywordsAdded)
            if (!k.isEmpty() && !now.contains(k))
                return QStringLiteral("exiftool did not write the keyword ") + quoted(k);
        for (const QString& k : request.keywordsRemoved)
            if (!k.isEmpty() && !request.keywordsAdded.contains(k) && now.contains(k))
                return QStringLiteral("exiftool did not take out the keyword ") + quoted(k);
    }
    // A value too large for one XMP segment goes on into extended XMP, which
    // this program does not read: what the main packet lacks cannot be
    // checked then.
    const bool extended = !photoinfo::XmpValue(output, "xmpNote:HasExtendedXMP").isEmpty();
    const auto same = [&](const char* key, const QString& asked) {
        const QString now = photoinfo::XmpValue(output, key);
        return SameText(now, asked) || (now.isEmpty() && extended);
    };
    for (const TUpdateRequest::PlaceField field : TUpdateRequest::kPlaceFields)
        if (const std::optional<QString>& value = write.*Row(field).slot; value && !same(Row(field).xmpKey, *value))
            return QStringLiteral("exiftool did not write the ") + PlaceName(field);
    if (write.notes && !same("dc:description", request.notes))
        return QStringLiteral("exiftool did not write the notes' XMP copy");
    return {};
}

double TPhotoUpdater::ParseCoordinate(const QString& text)
{
    // The format the panel writes its text in (photoinfo::CoordinateText), so
    // that the panel's own text always reads back, whatever LANG names.
    return platform::TextToFloat(text.toStdU16String(), platform::NumberStyle::User);
}

QString TPhotoUpdater::CheckRequest(const TUpdateRequest& request)
{
    // A typed place goes in whatever is ticked.
    if (!request.saveGps && !request.saveNotes && !request.saveKeywords && !request.WritesTypedPlace())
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
    if (QString problem = photoinfo::CoordinateProblem(lat, photoinfo::Axis::Latitude); !problem.isEmpty())
        return problem;
    return photoinfo::CoordinateProblem(lon, photoinfo::Axis::Longitude);
}

TUpdateReport TPhotoUpdater::Run(const TUpdateRequest& request, const std::atomic<bool>* cancel)
{
    TUpdateReport report;
    const int count = static_cast<int>(request.photos.size());
    report.photos.reserve(request.photos.size());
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
    // Only the tool's part asked, and no tool: nothing can go in, and the photo is not opened.
    if (!request.WritesGps() && !request.WritesNotes() && !fTool) {
        outcome.kind = Kind::ToolMissing;
        TPhotoUpdater::ToolWrite asked;
        for (const TUpdateRequest::PlaceField field : TUpdateRequest::kPlaceFields)
            if (request.Typed(field)) asked.*Row(field).slot = request.Value(field);
        asked.keywords = request.WritesKeywords();
        outcome.notWritten = ToolFields(asked, false);
        return outcome;
    }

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
    PhotoPlan plan = PlanFor(request, params);
    // The photo holds everything asked already: it stays byte for byte.
    if (plan.IsEmpty()) {
        io.ReleaseUpdateSnapshot();
        return outcome;
    }
    const ToolFacts facts = FactsOf(params);
    // Keywords this photo's IPTC block cannot hold stay out, and the report says
    // so; a photo that was to get nothing else is left as it was.
    const QString keywordsRefused = KeywordsRefused(request, facts);
    if (!keywordsRefused.isEmpty()) {
        plan.tool.keywords = false;
        if (plan.IsEmpty()) {
            io.ReleaseUpdateSnapshot();
            TPhotoOutcome refused = Outcome(path, Kind::Refused, keywordsRefused);
            refused.before = outcome.before;
            return refused;
        }
    }

    // The tool writes its part into a new file of our own, which is read back:
    // what it says it did counts for nothing until the file holds it. Our EXIF
    // block goes into those bytes, and the photo is replaced once, by the whole.
    std::filesystem::path toolOutput;
    QString toolWarning;
    bool toolDone = true; // the tool's part went in, or there was none
    if (!plan.tool.IsEmpty()) {
        if (!fTool) {
            // Without the tool, the notes are ours alone, as they always were.
            outcome.notWritten = ToolFields(plan.tool, false);
            toolDone = outcome.notWritten.isEmpty();
            if (!toolDone) outcome.kind = Kind::ToolMissing;
        } else {
            if (!fFolder) fFolder = std::make_unique<RunFolder>();
            const QString output = FromPath(fFolder->folder.path() / ("photo-" + std::to_string(index) + ".jpg"));
            const QString toolPhoto = FromPath(snapshot->resolvedName);
            const QStringList args = ToolArguments(toolPhoto, output, request, plan.tool, facts);
            const ToolRun run = RunToolFor(*fTool, args, FromPath(fFolder->folder.path()), index, toolPhoto, output,
                                           toolTimeoutMs, cancel);
            if (run.cancelled) {
                // Nothing of this photo is written yet: it stays as it was.
                io.ReleaseUpdateSnapshot();
                return Outcome(path, Kind::NotAttempted);
            }
            QString why = run.why;
            if (run.usable) {
                TImageIO back;
                back.ParamsFromFile(ToPath(output), false);
                why = MissingFromToolOutput(back.Params(), request, plan.tool);
                if (why.isEmpty()) {
                    toolOutput = ToPath(output);
                    toolWarning = run.warning;
                } else {
                    QFile::remove(output);
                    if (!run.warning.isEmpty()) why += QStringLiteral(": ") + run.warning;
                }
            }
            if (toolOutput.empty()) {
                toolDone = false;
                outcome.kind = Kind::ToolFailed;
                outcome.reason = why;
                outcome.notWritten = ToolFields(plan.tool, true);
            }
        }
    }
    // A position never goes in beside a place that belongs elsewhere: when the
    // photo's own place could not be changed with it, it stays where it was.
    const bool gps = plan.gps && (toolDone || !plan.changesOwnPlace);
    if (plan.gps && !gps) outcome.notWritten.prepend(kPosition);
    const bool ours = gps || plan.notes;
    if (!ours && toolOutput.empty()) {
        // Nothing of what was asked can go in: the photo is not replaced.
        io.ReleaseUpdateSnapshot();
        return outcome;
    }

    // Only what is asked changes in the record.
    if (plan.notes) params.setEXIF_Notes(request.notes.toStdU16String());
    if (gps) params.setEXIF_GPSPosition(ParseCoordinate(request.latitude), ParseCoordinate(request.longitude));
    if (ours) params.setEXIF_HasEXIFData(true);
    bool written = false;
    try {
        // Neither position nor notes asked: the photo's EXIF segments are not
        // built anew but go back as they are, byte for byte.
        // The tool's output may change the photo's IPTC block only when it was
        // asked for keywords; XMP is where it writes everything else.
        written = io.InjectJpegEXIF(ToPath(path), toolOutput, ours ? TExifWrite::FromRecord : TExifWrite::KeepPhotos,
                                    plan.tool.keywords && !toolOutput.empty());
    } catch (...) {
        if (!toolOutput.empty()) std::filesystem::remove(toolOutput);
        throw;
    }
    if (!toolOutput.empty()) {
        std::error_code ignored;
        std::filesystem::remove(toolOutput, ignored);
    }
    if (!written) {
        TPhotoOutcome refused = Outcome(path, Kind::Refused, QString::fromStdString(io.InjectRefusal()));
        refused.before = outcome.before;
        return refused;
    }
    outcome.after = io.LastCommit().identity;
    if (gps) outcome.written << kPosition;
    if (plan.notes) outcome.written << kNotes;
    if (!toolOutput.empty()) outcome.written << ToolFields(plan.tool, true);
    outcome.placeRemoved = gps && !toolOutput.empty() && plan.removesOwnPlace;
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

// ---------------------------------------------------------------- what is said

namespace {

// Field names as the user reads them: the three place fields together are
// "place".
QStringList Named(QStringList fields)
{
    const QStringList place = {QStringLiteral("place"), QStringLiteral("address"), QStringLiteral("country")};
    if (std::all_of(place.begin(), place.end(), [&](const QString& f) { return fields.contains(f); })) {
        fields.removeAll(place[1]);
        fields.removeAll(place[2]);
    }
    return fields;
}

// "position", "position and notes", "position, notes and keywords".
QString InWords(const QStringList& fields)
{
    const QStringList named = Named(fields);
    if (named.size() <= 1) return named.join(QString());
    return named.first(named.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + named.last();
}

// "position and notes written; keywords not written".
QString WrittenAndNot(const TPhotoOutcome& p)
{
    const QString notWritten = InWords(p.notWritten) + QStringLiteral(" not written");
    return p.written.isEmpty() ? notWritten : InWords(p.written) + QStringLiteral(" written; ") + notWritten;
}

} // namespace

bool TUpdateRequest::Typed(PlaceField field) const { return this->*Row(field).typed; }

QString TUpdateRequest::Value(PlaceField field) const { return (this->*Row(field).text).trimmed(); }

bool TUpdateRequest::WritesKeywords() const
{
    const auto any = [](const QStringList& list) {
        return std::any_of(list.begin(), list.end(), [](const QString& k) { return !k.isEmpty(); });
    };
    return saveKeywords && keywordsEdited && (any(keywordsAdded) || any(keywordsRemoved));
}

QString TUpdateRequest::WillWriteText() const
{
    // The click would refuse a position it cannot read: the window says so first.
    if (saveGps && gpsEdited && HasPosition())
        for (const auto& [text, axis] : {std::pair{latitude, photoinfo::Axis::Latitude},
                                         std::pair{longitude, photoinfo::Axis::Longitude}})
            if (QString problem = photoinfo::CoordinateProblem(text, axis); !problem.isEmpty()) return problem;
    if (NothingToWrite()) return QStringLiteral("Nothing to write");
    const bool gps = WritesGps();
    QStringList fields;
    if (gps) fields << kPosition;
    bool untypedPlace = false;
    for (const PlaceField field : kPlaceFields) {
        if (Typed(field) || (gps && (placeForPosition || lookingUpPlace))) fields << PlaceName(field);
        untypedPlace = untypedPlace || !Typed(field);
    }
    if (WritesNotes()) fields << kNotes;
    if (WritesKeywords()) fields << kKeywords;
    QString text = QStringLiteral("Will write: %1 \u2192 %2")
                       .arg(Named(fields).join(QStringLiteral(", ")), Photos(photos.size()));
    if (gps && untypedPlace && !placeForPosition && !lookingUpPlace)
        text += QStringLiteral("\nNo place is known for the new position: a photo's old place is removed.");
    return text;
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
        return p.kind == TPhotoOutcome::Kind::Updated && !p.placeRemoved;
    });
}

QString TUpdateReport::Text() const
{
    using Kind = TPhotoOutcome::Kind;
    QStringList refused, partly, warned, notAttempted, placeRemoved;
    bool positionHeldBack = false;
    // Photos the missing tool left without its part, by what they got.
    QStringList missingHeads;
    QHash<QString, QStringList> missing;
    qsizetype updated = 0, untouched = 0, partlyUpdated = 0;
    for (const TPhotoOutcome& p : photos) {
        const QString name = QFileInfo(p.path).fileName();
        const QString line = p.reason.isEmpty() ? name : name + QStringLiteral(": ") + p.reason;
        if (p.placeRemoved) placeRemoved << name;
        positionHeldBack = positionHeldBack || p.notWritten.contains(kPosition);
        if (p.Written() && p.kind != Kind::Updated) ++partlyUpdated;
        switch (p.kind) {
        case Kind::Updated: ++updated; break;
        case Kind::NothingToDo: ++untouched; break;
        case Kind::Warned: warned << line; break;
        case Kind::Refused: refused << line; break;
        case Kind::ToolFailed:
            // "keywords not written: exiftool left the photo unchanged: …"
            (p.Written() ? partly : refused) << name + QStringLiteral(": ") + WrittenAndNot(p) + QStringLiteral(": ") +
                                                    p.reason;
            break;
        case Kind::ToolMissing: {
            const QString head = WrittenAndNot(p) + QStringLiteral(" (exiftool is missing)");
            if (!missing.contains(head)) missingHeads << head;
            missing[head] << name;
            break;
        }
        case Kind::NotAttempted: notAttempted << name; break;
        }
    }
    const QString noPositionText = QStringLiteral("No position was written: the panel shows none.");
    if (untouched == qsizetype(photos.size()) && !cancelled)
        return QStringLiteral("Nothing to write") + (noPosition ? QStringLiteral("\n\n") + noPositionText : QString());
    if (AllUpdated()) return QStringLiteral("All Photos Updated");

    QStringList parts;
    // A photo that got part of what was asked is not counted among those that
    // were not updated: the groups below say what it got.
    if (updated > 0 || partlyUpdated == 0)
        parts << QStringLiteral("%1 of %2 photos were updated.").arg(updated).arg(photos.size());
    if (!refused.isEmpty()) parts << QStringLiteral("These photos were not updated:\n") + ListedPhotos(refused);
    if (!partly.isEmpty()) parts << QStringLiteral("These photos were updated only in part:\n") + ListedPhotos(partly);
    for (const QString& head : missingHeads)
        parts << Photos(missing[head].size()) + QStringLiteral(": ") + head + QStringLiteral(":\n") +
                     ListedPhotos(missing[head]);
    if (!warned.isEmpty())
        parts << QStringLiteral("These photos were written, but not cleanly:\n") + ListedPhotos(warned);
    if (positionHeldBack)
        parts << QStringLiteral("A position goes into a photo only with its place: where the photo's old place could "
                                "not be changed, its position was not written either.");
    if (!placeRemoved.isEmpty())
        parts << Photos(placeRemoved.size()) +
                     QStringLiteral(": position written; no place was found for it, so its old place was removed:\n") +
                     ListedPhotos(placeRemoved);
    if (!notAttempted.isEmpty())
        parts << QStringLiteral("The update was cancelled; these photos were not attempted:\n") +
                     ListedPhotos(notAttempted);
    if (noPosition) parts << noPositionText;
    if (untouched > 0) parts << Photos(untouched) + QStringLiteral(": nothing was to be written.");
    return parts.join(QStringLiteral("\n\n"));
}
