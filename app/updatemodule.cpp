#include "app/updatemodule.h"

Tupdatemodule::Tupdatemodule(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("updatemodule"));
    setWindowTitle(QStringLiteral("Update Info"));
}
