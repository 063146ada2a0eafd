// An ordinary photo is read without a C++ exception: a photo without an XMP
// place, address or country is the common case, not an error. Its own file,
// since it counts every exception the program throws.
#include "metadata/imageio.h"
#include "metadata/xmp.h"
#include "testutil.h"
#include "throwcount.h"
#include "tools/metadump.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

namespace fs = std::filesystem;

// Every corpus photo but those damaged on purpose.
std::vector<fs::path> OrdinaryPhotos() {
    std::vector<fs::path> photos;
    for (const fs::path& f : testutil::CorpusFiles()) {
        const std::string name = f.filename().string();
        if (name.rfind("broken_", 0) != 0 && name.rfind("odd_", 0) != 0) photos.push_back(f);
    }
    return photos;
}

TEST(ReadWithoutExceptions, TheCountSeesAThrow) {
    if (!throwcount::Available()) GTEST_SKIP() << "exceptions cannot be counted on this system";
    const throwcount::Since since;
    try {
        throw std::runtime_error("counted");
    } catch (const std::exception&) {
    }
    EXPECT_EQ(since.Count(), 1);
}

TEST(ReadWithoutExceptions, TheDumpAndThePreviewReadAnOrdinaryPhotoWithoutOne) {
    if (!throwcount::Available()) GTEST_SKIP() << "exceptions cannot be counted on this system";
    for (const fs::path& photo : OrdinaryPhotos()) {
        SCOPED_TRACE(photo.filename().string());
        {
            const throwcount::Since since;
            EXPECT_TRUE(metadump::DumpRecord(photo.filename().string(), photo).value("ok", false));
            EXPECT_EQ(since.Count(), 0) << "vellimap-meta dump";
        }
        {
            // As the preview reads a photo for the information panel.
            const throwcount::Since since;
            TImageIO io;
            io.Params().setWidth(800);
            io.Params().setHeight(600);
            io.Params().setJPEG_Scale(ioJPEG_AUTOCALC);
            EXPECT_TRUE(io.LoadFromFileJpeg(photo));
            for (const char* key : {kXmpPlaceKey, kXmpCountryKey, kXmpAddressKey})
                ReadXmpText(io.Params(), key);
            io.Params().ReadIPTCField(2, 25);
            EXPECT_EQ(since.Count(), 0) << "the preview's read";
        }
    }
}

} // namespace
