// "Update Photo", "Export List" and "About": the tool-bar and panel buttons whose
// work lives in its own classes (updating photos, CSV export, the About box).
#include "app/mainwindow.h"

#include "app/aboutpage.h"

#include <QPushButton>

void TForm1::BitBtn1Click() { btnUpdatePhoto->click(); }

void TForm1::btnUpdatePhotoClick() {}

void TForm1::updatephotos() {}

void TForm1::sBitBtn4Click() { exportcsv(); }

void TForm1::exportcsv() {}

void TForm1::sBitBtn3Click()
{
    if (fAboutpage) fAboutpage->show();
}
