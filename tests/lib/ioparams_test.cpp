#include "metadata/ioparams.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

const uint8_t kExif[] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I'};
const uint8_t kXmp[] = "http://ns.adobe.com/xap/1.0/";

TEST(IOParams, FreshRecordHasDefaultsAndNoMetadata)
{
    TIOParams p;
    EXPECT_TRUE(p.GetMetaData());
    EXPECT_EQ(p.DpiX(), 300);
    EXPECT_EQ(p.DpiY(), 300);
    EXPECT_EQ(p.EXIF_XResolution(), 0.0); // the EXIF reset runs after the DPI is set
    EXPECT_EQ(p.EXIF_BrightnessValue(), -1000.0);
    EXPECT_EQ(p.EXIF_ISOSpeedRatings(0), 0);
    EXPECT_EQ(p.EXIF_WhitePoint(1), -1.0);
    EXPECT_EQ(p.EXIF_SubjectArea(3), -1);
    EXPECT_EQ(p.EXIF_GPSVersionID(), "");
    EXPECT_FALSE(p.EXIF_HasEXIFData());
    EXPECT_EQ(p.EXIF_Bitmap(), nullptr);
    EXPECT_EQ(p.ContainsInfo(), 0u);
    EXPECT_EQ(p.TIFF_Orientation(), 1);
    EXPECT_EQ(p.JPEG_Scale(), ioJPEG_FULLSIZE);
}

TEST(IOParams, ResetExifRemovesOnlyTheFirstExifApp1)
{
    TIOParams p;
    auto& m = p.JPEG_MarkerList();
    m.AddMarker(225, kXmp, sizeof kXmp);
    m.AddMarker(225, kExif, sizeof kExif);
    m.AddMarker(225, kExif, 6);
    p.ResetEXIF();
    ASSERT_EQ(m.Count(), 2);
    EXPECT_EQ(m.MarkerLength(0), sizeof kXmp);
    EXPECT_EQ(m.MarkerLength(1), 6);
}

TEST(IOParams, ResetInfoKeepsColourProfilesUnlessAskedNotTo)
{
    struct Case {
        TIEMetaInfoItems items;
        int left;
    } cases[] = {{ierJPEGMarkers, 1}, {ierJPEGMarkers | ierICC, 0}, {0, 0}, {ierAll, 0}};
    for (const auto& c : cases) {
        TIOParams p;
        p.JPEG_MarkerList().AddMarker(224, kXmp, 4);
        p.JPEG_MarkerList().AddMarker(226, kXmp, 4);
        p.JPEG_MarkerList().AddMarker(237, kXmp, 4);
        p.setDpiX(72);
        p.ResetInfo(c.items);
        EXPECT_EQ(p.JPEG_MarkerList().Count(), c.left) << c.items;
        EXPECT_EQ(p.DpiX(), 72) << "a reset leaves the resolution for the next read";
    }
}

TEST(IOParams, ContainsInfoCountsSegmentsButNotALoneColourProfile)
{
    TIOParams p;
    p.JPEG_MarkerList().AddMarker(226, kXmp, 4);
    EXPECT_EQ(p.ContainsInfo() & ierJPEGMarkers, 0u);
    p.JPEG_MarkerList().Clear();
    p.JPEG_MarkerList().AddMarker(225, kXmp, 4);
    EXPECT_EQ(p.ContainsInfo() & ierJPEGMarkers, static_cast<unsigned>(ierJPEGMarkers));
    p.setEXIF_HasEXIFData(true);
    EXPECT_TRUE(p.ContainsInfo() & ierEXIF);
}

TEST(IOParams, ResolutionAndOrientationSettersAreCoupled)
{
    TIOParams p;
    p.setEXIF_XResolution(72.9);
    EXPECT_EQ(p.DpiX(), 72);
    p.setEXIF_YResolution(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(p.DpiY(), 0) << "an unrepresentable resolution must not be undefined behaviour";
    p.setEXIF_Orientation(6);
    EXPECT_EQ(p.TIFF_Orientation(), 6);
    p.setTIFF_Orientation(8);
    EXPECT_EQ(p.EXIF_Orientation(), 8);
    p.setGetThumbnail(true);
    EXPECT_TRUE(p.JPEG_GetExifThumbnail());
    p.setJPEG_GetExifThumbnail(false);
    EXPECT_FALSE(p.GetThumbnail());
}

TEST(IOParams, OptionalValuesKeepThePresenceList)
{
    TIOParams p;
    p.setEXIF_FNumber(2.8);
    p.setEXIF_Flash(0);
    p.setEXIF_ExposureTime(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(p.EXIF_Tags(), (std::vector<int>{33437, 37385, 33434}));
    p.setEXIF_FNumber(-1);
    p.setEXIF_Flash(0);
    EXPECT_EQ(p.EXIF_Tags(), (std::vector<int>{37385, 33434}));
}

TEST(IOParams, CopyExifFieldsCopiesEveryFieldIntoItsNamesake)
{
    TIOParams s, d;
    s.setEXIF_HasEXIFData(true);
    s.setEXIF_GPSDestLatitudeRef("N");
    s.setEXIF_GPSDestLongitudeRef("E");
    s.setEXIF_XResolution(72.5);
    s.setEXIF_Orientation(3);
    s.setEXIF_FNumber(4);
    s.setEXIF_Make("Maker");
    s.setEXIF_UserComment(u"note");
    s.setEXIF_Bitmap(std::make_unique<TIEBitmap>(2, 2));
    d.setEXIF_Bitmap(std::make_unique<TIEBitmap>(5, 5));
    TIOParams::CopyExifFields(s, d, false);
    EXPECT_EQ(d.EXIF_GPSDestLatitudeRef(), "N");
    EXPECT_EQ(d.EXIF_GPSDestLongitudeRef(), "E");
    EXPECT_EQ(d.DpiX(), 72);
    EXPECT_EQ(d.TIFF_Orientation(), 3);
    EXPECT_EQ(d.EXIF_Tags(), s.EXIF_Tags());
    EXPECT_EQ(d.EXIF_Make(), "Maker");
    EXPECT_EQ(d.EXIF_UserComment(), u"note");
    ASSERT_NE(d.EXIF_Bitmap(), nullptr);
    EXPECT_EQ(d.EXIF_Bitmap()->Width(), 5) << "the thumbnail stays unless asked for";
    TIOParams::CopyExifFields(s, d, true);
    EXPECT_EQ(d.EXIF_Bitmap()->Width(), 2);
}

// The EXIF block a record was read from goes with its EXIF fields; the thumbnail
// counts as read until it holds other pixels than that block gives.
TEST(IOParams, TheExifSourceGoesWithTheFieldsAndTheThumbnailKnowsWhetherItChanged)
{
    TIOParams s;
    EXPECT_TRUE(s.EXIF_Source().empty());
    EXPECT_FALSE(s.EXIF_ThumbnailAsRead()) << "nothing was read";
    s.SetExifSource(std::vector<uint8_t>{'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1);
    EXPECT_EQ(s.EXIF_Source().length, 14u);
    EXPECT_TRUE(s.EXIF_ThumbnailAsRead());

    TIOParams d;
    TIOParams::CopyExifFields(s, d, true);
    EXPECT_EQ(d.EXIF_Source().tiff, s.EXIF_Source().tiff) << "shared, not copied";
    ASSERT_NE(d.EXIF_Bitmap(), nullptr);
    EXPECT_TRUE(d.EXIF_Bitmap()->IsEmpty());
    EXPECT_TRUE(d.EXIF_ThumbnailAsRead()) << "asked for, and what the block gives: none";
    d.setEXIF_Bitmap(std::make_unique<TIEBitmap>(2, 2));
    EXPECT_FALSE(d.EXIF_ThumbnailAsRead());
    d.ResetEXIF();
    EXPECT_TRUE(d.EXIF_Source().empty());
    EXPECT_TRUE(s.EXIF_ThumbnailAsRead());
}

// The DPI an image is shown with (a JFIF density, perhaps a bare aspect ratio)
// leaves the EXIF resolution as the file stored it.
TEST(IOParams, TheShownDpiLeavesTheExifResolutionAlone)
{
    TIOParams p;
    p.setEXIF_XResolution(300);
    p.setEXIF_YResolution(28.346);
    p.setDpiX(1);
    p.setDpiY(1);
    EXPECT_EQ(p.EXIF_XResolution(), 300);
    EXPECT_EQ(p.EXIF_YResolution(), 28.346);
    EXPECT_EQ(p.DpiX(), 1);
}

// A comment in an 8-bit code keeps its code while the notes fit in ASCII; a
// letter outside it makes the comment UTF-16, whatever code it had.
TEST(IOParams, NotesKeepTheirLettersInTheComment)
{
    const std::string ascii("ASCII\0\0\0", 8), unicode("UNICODE\0", 8);
    struct Case {
        std::u16string notes;
        std::string codeBefore, codeAfter;
    };
    const Case cases[] = {
        {u"plain words", ascii, ascii},
        {u"Z\u00FCrich \u6771\u4EAC", ascii, unicode},
        {u"caf\u00E9", std::string(8, '\0'), unicode},
        {u"", ascii, ascii},
    };
    for (const Case& c : cases) {
        TIOParams p;
        p.setEXIF_UserCommentCode(c.codeBefore);
        p.setEXIF_Notes(c.notes);
        EXPECT_EQ(p.EXIF_UserComment(), c.notes);
        EXPECT_EQ(p.EXIF_UserCommentCode(), c.codeAfter);
        EXPECT_EQ(p.EXIF_ImageDescription(), p.TIFF_ImageDescription());
        EXPECT_EQ(p.EXIF_ImageDescription().empty(), c.notes.empty());
    }
}

} // namespace
