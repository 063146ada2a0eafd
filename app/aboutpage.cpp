#include "app/aboutpage.h"

Taboutpage::Taboutpage(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("aboutpage"));
    setWindowTitle(QStringLiteral("About"));
}
