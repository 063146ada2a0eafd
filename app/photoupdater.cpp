#include "app/photoupdater.h"

#include "app/residenttool.h"
#include "metadata/imageio.h"
#include "metadata/inject.h"
#include "metadata/ioparams.h"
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

// Why the tool failed, from its output: its first error line, short and plain.
QString FailureReason(const QString& output)
{
    for (const QString& line : output.split(QLatin1Char('\n'))) {
        const QString text = line.trimmed();
        if (text.startsWith(QLatin1String("Error"))) {
            QString plain;
            for (const QChar c : text.left(300))
                if (c.isPrint()) plain += c;
            return plain;
        }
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

// What the photo already holds that decides the tool's arguments.
TPhotoUpdater::ToolFacts FactsOf(const TIOParams& params)
{
    TPhotoUpdater::ToolFacts facts;
    facts.latinIptc = params.IPTC_Info().HasUndeclaredLatinText();
    // Keywords kept in XMP too must say what the IPTC keywords say, or a reader
    // that prefers XMP shows the old ones.
    const std::string& xmp = params.XMP_Info();
    facts.xmpSubject = xmp.find("http://purl.org/dc/elements/1.1/") != std::string::npos &&
                       xmp.find("dc:subject") != std::string::npos;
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

} // namespace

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
                                         const QString& requestPhoto, const ToolFacts& facts)
{
    // Every option is one argument of its own, so a value that holds a double quote,
    // a line break or a leading dash reaches the tool whole and as a value.
    QStringList args;
    if (request.WritesPlace()) {
        args << QStringLiteral("-XMP-iptcCore:Location=") + request.place.trimmed();
        args << QStringLiteral("-XMP-iptcCore:CreatorAddress=") + request.address.trimmed();
        args << QStringLiteral("-XMP-iptcCore:CreatorCountry=") + request.country.trimmed();
    }
    if (request.WritesNotes()) {
        const QString notes = request.notes.trimmed();
        args << QStringLiteral("-Description=") + notes << QStringLiteral("-UserComment=") + notes;
    }
    if (request.WritesKeywords()) {
        // One argument per keyword, split as the keyword field splits a text; no
        // keyword at all deletes them.
        std::vector<std::string> keywords;
        for (const QString& k : request.keywordsAdded) keywords.push_back(k.toStdString());
        if (keywords.empty()) {
            args << QStringLiteral("-keywords=");
        } else {
            // IPTC text goes in as UTF-8 with 1:90 declaring it, so that any letter
            // comes back as it was typed. The photo's other IPTC texts, when they are
            // Latin bytes that declare nothing, would change meaning under that
            // declaration: the tool reads them from the photo as Latin and writes
            // them as UTF-8.
            args << QStringLiteral("-charset")
                 << (facts.latinIptc ? QStringLiteral("iptc=Latin") : QStringLiteral("iptc=UTF8"));
            if (facts.latinIptc)
                args << QStringLiteral("-tagsFromFile") << QStringLiteral("@") << QStringLiteral("-IPTC:all")
                     << QStringLiteral("--IPTC:Keywords");
            args << QStringLiteral("-IPTC:CodedCharacterSet=UTF8");
            for (const std::string& keyword : keywords)
                args << QStringLiteral("-keywords=") + QString::fromStdString(keyword);
        }
        if (facts.xmpSubject) {
            args << QStringLiteral("-XMP-dc:Subject=");
            for (const std::string& keyword : keywords)
                args << QStringLiteral("-XMP-dc:Subject=") + QString::fromStdString(keyword);
        }
        if (facts.iptcDigest) args << QStringLiteral("-Photoshop:IPTCDigest=new");
    }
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
    if (!request.saveGps) return {};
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
    report.noPosition = request.saveGps && !request.HasPosition();

    // A request that cannot start touches no photo.
    if (const QString problem = CheckRequest(request); !problem.isEmpty()) {
        for (const QString& photo : request.photos)
            report.photos.push_back({photo, TPhotoOutcome::Kind::Refused, problem});
        return report;
    }

    if (ToolPresent()) fTool = std::make_unique<TResidentTool>(ToolPath());
    for (int i = 0; i < count; ++i) {
        const QString& photo = request.photos[i];
        if (cancel && cancel->load()) {
            report.cancelled = true;
            report.photos.push_back({photo, TPhotoOutcome::Kind::NotAttempted, {}});
            continue;
        }
        if (onProgress) onProgress(i, count, photo);
        try {
            report.photos.push_back(UpdateOnePhoto(request, photo, i, cancel));
            if (report.photos.back().kind == TPhotoOutcome::Kind::NotAttempted) report.cancelled = true;
        } catch (const std::exception& e) {
            report.photos.push_back({photo, TPhotoOutcome::Kind::Refused, QString::fromStdString(e.what())});
        }
    }
    fTool.reset();
    fFolder.reset();
    return report;
}

TPhotoOutcome TPhotoUpdater::UpdateOnePhoto(const TUpdateRequest& request, const QString& path, int index,
                                             const std::atomic<bool>* cancel)
{
    TPhotoOutcome outcome{path, TPhotoOutcome::Kind::Updated, {}};
    const bool gps = request.WritesGps();
    const bool notes = request.WritesNotes();
    const bool keywords = request.WritesKeywords();
    const bool place = request.WritesPlace();
    if (!gps && !notes && !keywords) {
        outcome.kind = TPhotoOutcome::Kind::NothingToDo;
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
            return {path, TPhotoOutcome::Kind::Refused, QString::fromStdString(io.InjectRefusal())};
        throw std::runtime_error("the photo could not be opened");
    }
    // The panel's values came from this photo as it was when shown; if another
    // program has changed it since, those values are stale.
    if (path == request.shownPhoto && request.shownIdentity.valid && !(snapshot->identity == request.shownIdentity)) {
        outcome.kind = TPhotoOutcome::Kind::Refused;
        outcome.reason = QStringLiteral("changed by another program since it was shown");
        return outcome;
    }

    TIOParams& params = io.Params();
    const ToolFacts facts = FactsOf(params);
    if (notes) params.setEXIF_Notes(request.notes.trimmed().toStdU16String());
    if (gps) params.setEXIF_GPSPosition(ParseCoordinate(request.latitude), ParseCoordinate(request.longitude));
    // Always write an EXIF block, also into a photo that had none.
    params.setEXIF_HasEXIFData(true);

    // The tool writes its part into a new file of our own; our EXIF block goes
    // into those bytes, and the photo is replaced once, by the whole.
    std::filesystem::path toolOutput;
    const bool toolAsked = keywords || place;
    if (fTool) {
        if (!fFolder) fFolder = std::make_unique<RunFolder>();
        const QString output = FromPath(fFolder->folder.path() / ("photo-" + std::to_string(index) + ".jpg"));
        const QStringList args = ToolArguments(FromPath(snapshot->resolvedName), output, request, path, facts);
        if (!args.isEmpty()) {
            QByteArray lines;
            QStringList valueFiles;
            const QString folder = FromPath(fFolder->folder.path());
            const bool given = TResidentTool::ArgumentLines(args, folder, QStringLiteral("value-%1").arg(index),
                                                            lines, valueFiles);
            TResidentTool::Result r;
            if (given) r = fTool->Execute(lines, toolTimeoutMs, cancel);
            for (const QString& file : valueFiles) QFile::remove(file);
            const QString error = FailureReason(r.output);
            using Status = TResidentTool::Result::Status;
            if (r.status == Status::Cancelled) {
                // Nothing of this photo is written yet: it stays as it was.
                QFile::remove(output);
                io.ReleaseUpdateSnapshot();
                return {path, TPhotoOutcome::Kind::NotAttempted, {}};
            }
            if (given && r.status == Status::Done && error.isEmpty() && QFileInfo(output).isFile()) {
                toolOutput = ToPath(output);
            } else {
                outcome.kind = TPhotoOutcome::Kind::ToolFailed;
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
            }
        }
    } else if (toolAsked) {
        outcome.kind = TPhotoOutcome::Kind::ToolMissing;
    }

    bool written = false;
    try {
        written = io.InjectJpegEXIF(ToPath(path), toolOutput);
    } catch (...) {
        if (!toolOutput.empty()) std::filesystem::remove(toolOutput);
        throw;
    }
    if (!toolOutput.empty()) {
        std::error_code ignored;
        std::filesystem::remove(toolOutput, ignored);
    }
    if (!written) {
        outcome.kind = TPhotoOutcome::Kind::Refused;
        outcome.reason = QString::fromStdString(io.InjectRefusal());
    }
    return outcome;
}

QString TUpdateRequest::WillWriteText() const
{
    return {};
}

bool TUpdateReport::Failed() const
{
    return !AllUpdated();
}

bool TUpdateReport::AllUpdated() const
{
    if (cancelled || noPosition) return false;
    for (const TPhotoOutcome& p : photos)
        if (p.kind != TPhotoOutcome::Kind::Updated && p.kind != TPhotoOutcome::Kind::NothingToDo) return false;
    return true;
}

QString TUpdateReport::Text() const
{
    using Kind = TPhotoOutcome::Kind;
    QStringList refused, toolFailed, toolMissing, notAttempted;
    int updated = 0, untouched = 0;
    for (const TPhotoOutcome& p : photos) {
        const QString name = QFileInfo(p.path).fileName();
        const QString line = p.reason.isEmpty() ? name : name + QStringLiteral(": ") + p.reason;
        switch (p.kind) {
        case Kind::Updated: ++updated; break;
        case Kind::NothingToDo: ++untouched; break;
        case Kind::Refused: refused << line; break;
        case Kind::ToolFailed: toolFailed << line; break;
        case Kind::ToolMissing: toolMissing << name; break;
        case Kind::NotAttempted: notAttempted << name; break;
        }
    }
    QStringList parts;
    if (AllUpdated() && untouched == 0) return QStringLiteral("All Photos Updated");
    parts << QStringLiteral("%1 of %2 photos were updated.").arg(updated).arg(photos.size());
    if (!refused.isEmpty())
        parts << QStringLiteral("These photos were not updated:\n") + ListedPhotos(refused);
    if (!toolFailed.isEmpty())
        parts << QStringLiteral("The position and notes went into these photos, but exiftool failed on them, so "
                                "their place, address, country and keywords were not written:\n") +
                     ListedPhotos(toolFailed);
    if (!toolMissing.isEmpty())
        parts << QStringLiteral("exiftool does not lie beside the program, so the keywords and the place were not "
                                "written into these photos (their position and notes were):\n") +
                     ListedPhotos(toolMissing);
    if (!notAttempted.isEmpty())
        parts << QStringLiteral("The update was cancelled; these photos were not attempted:\n") +
                     ListedPhotos(notAttempted);
    if (noPosition) parts << QStringLiteral("No position was written: the panel shows none.");
    if (untouched > 0)
        parts << QStringLiteral("%1 photos were left as they were: into photos other than the one shown, only "
                                "the fields you edited are written.")
                     .arg(untouched);
    return parts.join(QStringLiteral("\n\n"));
}
