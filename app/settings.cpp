#include "app/settings.h"

#include <QSettings>
#include <QStringList>

namespace settingsstore {

namespace {
const QString kChecked = QStringLiteral("cbChecked");
const QString kUnChecked = QStringLiteral("cbUnChecked");

QString StateText(bool checked) {
    return checked ? kChecked : kUnChecked;
}

// A value that is missing, or not a text, reads as an empty text.
QString ReadText(const QSettings& key, const QString& name) {
    const QVariant v = key.value(name);
    return v.canConvert<QString>() ? v.toString() : QString();
}
} // namespace

std::unique_ptr<QSettings> OpenKey() {
#ifdef Q_OS_WIN
    return std::make_unique<QSettings>(QStringLiteral("HKEY_CURRENT_USER\\vellimap\\Vellimap_Settings"),
                                       QSettings::NativeFormat);
#else
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("vellimap"),
                                       QStringLiteral("Vellimap_Settings"));
#endif
}

bool Save(QSettings& key, const TSavedSettings& values) {
    key.setValue(QStringLiteral("preserveddate.state"), StateText(values.preserveddate));
    key.setValue(QStringLiteral("savegps.state"), StateText(values.savegps));
    key.setValue(QStringLiteral("savenotes.state"), StateText(values.savenotes));
    key.setValue(QStringLiteral("savekeywords.state"), StateText(values.savekeywords));
    key.setValue(QStringLiteral("mapserver.text"), values.mapserver);
    key.sync();
    return key.status() == QSettings::NoError;
}

void Load(const QSettings& key, TSavedSettings& values) {
    // A key without any value has never been written: the window's defaults stand.
    if (key.allKeys().isEmpty()) return;
    values.preserveddate = ReadText(key, QStringLiteral("preserveddate.state")) == kChecked;
    values.savegps = ReadText(key, QStringLiteral("savegps.state")) == kChecked;
    values.savenotes = ReadText(key, QStringLiteral("savenotes.state")) == kChecked;
    values.savekeywords = ReadText(key, QStringLiteral("savekeywords.state")) == kChecked;
    const QString server = ReadText(key, QStringLiteral("mapserver.text"));
    if (!server.trimmed().isEmpty()) values.mapserver = server;
    static const QStringList kOldUsaNames = {QStringLiteral("USA 1"), QStringLiteral("USA 2"),
                                             QStringLiteral("Germany"), QStringLiteral("USA 3")};
    if (kOldUsaNames.contains(values.mapserver)) values.mapserver = QStringLiteral("USA");
}

} // namespace settingsstore
