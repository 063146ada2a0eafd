#pragma once
// Shared by the window tests that write or export photos: copies of corpus photos
// in a temporary folder, a program folder with exiftool beside it, and exiftool's
// reading of a photo as the oracle.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace photofixture {

inline QString CorpusFile(const QString& name)
{
    return QStringLiteral(VELLIMAP_CORPUS_DIR) + QStringLiteral("/files/") + name;
}

inline QString SystemExiftool() { return QStringLiteral("/usr/bin/exiftool"); }

// A temporary folder with copies of corpus photos and a program folder "app/",
// where exiftool can be linked.
class Workspace {
public:
    Workspace()
    {
        QDir(fDir.path()).mkpath(QStringLiteral("app"));
        QDir(fDir.path()).mkpath(QStringLiteral("photos"));
    }
    bool isValid() const { return fDir.isValid(); }
    QString appPath() const { return fDir.path() + QStringLiteral("/app/"); }
    QString photoDir() const { return fDir.path() + QStringLiteral("/photos/"); }
    QString path(const QString& name) const { return fDir.path() + QLatin1Char('/') + name; }

    // Copies a corpus photo, under another name when given; returns the copy's path.
    QString copyPhoto(const QString& corpusName, const QString& as = QString()) const
    {
        const QString target = photoDir() + (as.isEmpty() ? corpusName : as);
        QFile::remove(target);
        if (!QFile::copy(CorpusFile(corpusName), target)) return {};
        QFile(target).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        return target;
    }
    bool linkExiftool() const { return QFile::link(SystemExiftool(), appPath() + QStringLiteral("exiftool")); }

private:
    QTemporaryDir fDir;
};

inline QByteArray RunExiftool(const QStringList& args)
{
    QProcess p;
    p.start(SystemExiftool(), args);
    p.waitForFinished(60000);
    return p.readAllStandardOutput();
}

// exiftool's reading of one photo: group-qualified tag names ("GPS:GPSLatitude",
// "IFD0:ImageDescription", "XMP-iptcCore:Location", ...), numbers unconverted.
inline QJsonObject ReadTags(const QString& photo)
{
    const QByteArray json = RunExiftool({QStringLiteral("-j"), QStringLiteral("-n"), QStringLiteral("-G1"),
                                         QStringLiteral("-a"), photo});
    const QJsonArray arr = QJsonDocument::fromJson(json).array();
    return arr.isEmpty() ? QJsonObject() : arr.first().toObject();
}

// A value as text; lists (repeated keywords) joined with ", ".
inline QString Text(const QJsonObject& tags, const QString& key)
{
    const QJsonValue v = tags.value(key);
    if (v.isArray()) {
        QStringList items;
        for (const QJsonValue& item : v.toArray()) items << item.toVariant().toString();
        return items.join(QStringLiteral(", "));
    }
    if (v.isDouble()) return QString::number(v.toDouble(), 'g', 15);
    return v.toVariant().toString();
}

inline QByteArray FileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The photo's bytes with four bytes of junk after the datasets of its IPTC
// block (Photoshop's resource 0x0404), which exiftool reads past with a
// warning and will not rewrite: asked for keywords, it leaves the photo as it
// was. Empty when the photo has no IPTC block.
inline QByteArray WithJunkAfterIptc(const QByteArray& photo);

// Puts that junk into the photo's file; false when it has no IPTC block.
inline bool PutJunkAfterIptc(const QString& path)
{
    const QByteArray junk = WithJunkAfterIptc(FileBytes(path));
    QFile file(path);
    return !junk.isEmpty() && file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(junk) == junk.size();
}

// A file as it is now: its bytes, and the inode and change time that tell
// whether it was replaced or written since, even with the same bytes.
struct FileState {
    QByteArray bytes;
    qint64 inode = -1;
    qint64 changedNs = -1;

    static FileState Of(const QString& path)
    {
        FileState state;
        state.bytes = FileBytes(path);
        struct stat st {};
        if (::stat(path.toUtf8().constData(), &st) == 0) {
            state.inode = qint64(st.st_ino);
            state.changedNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
        }
        return state;
    }
    bool operator==(const FileState& other) const
    {
        return bytes == other.bytes && inode == other.inode && changedNs == other.changedNs;
    }
};

inline QByteArray WithJunkAfterIptc(const QByteArray& photo)
{
    const auto u16 = [&](qsizetype at) { return (uchar(photo[at]) << 8) | uchar(photo[at + 1]); };
    qsizetype at = 2;
    while (at + 4 <= photo.size() && uchar(photo[at]) == 0xFF && uchar(photo[at + 1]) != 0xDA) {
        const qsizetype length = u16(at + 2);
        const QByteArray payload = photo.mid(at + 4, length - 2);
        const qsizetype resource = payload.indexOf(QByteArray("8BIM\x04\x04", 6));
        if (uchar(photo[at + 1]) == 0xED && payload.startsWith("Photoshop 3.0") && resource >= 0) {
            qsizetype size = resource + 6;
            const qsizetype nameLength = uchar(payload[size]);
            size += 1 + nameLength + ((1 + nameLength) % 2);
            const quint32 dataLength = (quint32(uchar(payload[size])) << 24) | (uchar(payload[size + 1]) << 16) |
                                       (uchar(payload[size + 2]) << 8) | uchar(payload[size + 3]);
            const QByteArray junk("JUNK");
            const quint32 newLength = dataLength + junk.size();
            QByteArray changed = payload.left(size);
            for (int shift : {24, 16, 8, 0}) changed += char((newLength >> shift) & 0xFF);
            changed += payload.mid(size + 4, dataLength) + junk + payload.mid(size + 4 + dataLength);
            QByteArray segment("\xFF\xED", 2);
            segment += char(((changed.size() + 2) >> 8) & 0xFF);
            segment += char((changed.size() + 2) & 0xFF);
            return photo.left(at) + segment + changed + photo.mid(at + 2 + length);
        }
        at += 2 + length;
    }
    return {};
}

} // namespace photofixture
