#pragma once
// The five values kept between runs: the four saving options and the map server.
// On Windows they live in the registry key HKEY_CURRENT_USER\vellimap\Vellimap_Settings,
// elsewhere in an INI file of that name in the user's configuration folder.
#include <QString>

#include <memory>

class QSettings;

struct TSavedSettings {
    bool preserveddate = true;
    bool savegps = true;
    bool savenotes = true;
    bool savekeywords = true;
    QString mapserver = QStringLiteral("USA");
};

namespace settingsstore {

// The settings key, opened for reading and writing.
std::unique_ptr<QSettings> OpenKey();

// Writes the five values, each check box as "cbChecked" or "cbUnChecked".
// False when they could not be stored.
bool Save(QSettings& key, const TSavedSettings& values);

// Applies what the key holds to values (which carry the window's current state):
// nothing when the key holds no value at all; a box is checked exactly when its
// value is "cbChecked"; a map server that is not blank replaces the current one,
// and "USA 1", "USA 2", "USA 3" and "Germany" become "USA".
void Load(const QSettings& key, TSavedSettings& values);

} // namespace settingsstore
