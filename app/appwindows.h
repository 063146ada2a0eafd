#pragma once
// The program's four windows, created in their order: the main window, the map
// window (shown minimised at once, so its browser exists from the first page
// on), the About box and the update dialog (both hidden).
#include <memory>

class TForm1;
class Tbigmap;
class Taboutpage;
class Tupdatemodule;

struct TAppWindows {
    TAppWindows();
    ~TAppWindows();
    TAppWindows(TAppWindows&&) noexcept;
    TAppWindows& operator=(TAppWindows&&) noexcept;

    std::unique_ptr<TForm1> form1;
    std::unique_ptr<Tbigmap> bigmap;
    std::unique_ptr<Taboutpage> aboutpage;
    std::unique_ptr<Tupdatemodule> updatemodule;

private:
    void reset();
};

TAppWindows CreateAppWindows();

// Fusion style with the program's style sheet; the application title.
void SetUpApplicationLook();
