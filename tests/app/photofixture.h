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

} // namespace photofixture
