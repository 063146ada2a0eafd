// The record's XMP packet and its IPTC field interface.
#include "metadata/ioparams.h"

namespace {

constexpr int kKeywordsRecord = 2;
constexpr int kKeywordsDataSet = 25;

// Trailing NULs go; carriage returns become blanks (line feeds stay).
std::string CleanIptcText(std::string s)
{
    while (!s.empty() && s.back() == '\0') s.pop_back();
    for (char& c : s)
        if (c == '\r') c = ' ';
    return s;
}

bool IsBlankOrControl(char c)
{
    return static_cast<unsigned char>(c) <= ' ';
}

// The texts of every matching dataset, cleaned, in list order.
std::vector<std::string> MatchingTexts(const TIEIPTCInfoList& list, int recNo, int dataSet)
{
    std::vector<std::string> out;
    const bool utf8 = list.IsUtf8();
    for (int i = 0; i < list.Count(); ++i) {
        const auto& it = list.At(i);
        if (it.recordNumber != recNo || it.dataSet != dataSet) continue;
        std::string bytes(it.data.begin(), it.data.end());
        out.push_back(CleanIptcText(TIEIPTCInfoList::BytesToText(std::move(bytes), utf8)));
    }
    return out;
}

} // namespace

std::vector<std::string> SplitKeywords(std::string_view text)
{
    std::vector<std::string> words;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n') continue;
        std::string_view w = text.substr(start, i - start);
        while (!w.empty() && IsBlankOrControl(w.front())) w.remove_prefix(1);
        while (!w.empty() && IsBlankOrControl(w.back())) w.remove_suffix(1);
        if (!w.empty()) words.emplace_back(w);
        start = i + 1;
    }
    return words;
}

const std::string& TIOParams::XMP_Info() const
{
    static const std::string kNone;
    return fXMP_Info ? *fXMP_Info : kNone;
}

void TIOParams::setXMP_Info(std::string v)
{
    if (v == XMP_Info()) return; // a packet is parsed only when it changes
    if (v.empty()) {
        fXMP_Info.reset();
        if (TIEDictValue* old = fDict.Find("XMP", true); old && old->kind() == TIEDictValue::kDictionary)
            old->AsDictionary().Clear();
        return;
    }
    fXMP_Info = std::make_shared<const std::string>(std::move(v));
    // XMP packets are UTF-8 whatever the system code page; the dictionary keeps
    // UTF-8 text. It is parsed when first looked into: most reads of a photo
    // never look.
    if (TIEDictionary::IsParsable(*fXMP_Info)) {
        auto dict = std::make_unique<TIEDictionary>(103, false);
        dict->ParseLater(fXMP_Info);
        fDict.Insert("XMP", std::move(dict));
    } else if (TIEDictValue* old = fDict.Find("XMP", false); old && old->kind() == TIEDictValue::kDictionary) {
        // A packet that yields nothing must not leave the previous packet's
        // values readable.
        old->AsDictionary().Clear();
    }
}

std::string TIOParams::ReadIPTCField(int iRecNo, int iFieldIndex) const
{
    const std::vector<std::string> texts = MatchingTexts(fIPTC_Info, iRecNo, iFieldIndex);
    if (texts.empty()) return "";
    if (iRecNo != kKeywordsRecord || iFieldIndex != kKeywordsDataSet) return texts.front();
    std::string joined;
    for (const auto& t : texts) {
        joined += t;
        joined += ", ";
    }
    joined.resize(joined.size() - 2);
    return joined;
}

void TIOParams::ReadIPTCField(int iRecNo, int iFieldIndex, std::vector<std::string>& dest) const
{
    dest = MatchingTexts(fIPTC_Info, iRecNo, iFieldIndex);
}

void TIOParams::WriteIPTCField(int iRecNo, int iFieldIndex, const std::string& value)
{
    if (iRecNo == kKeywordsRecord && iFieldIndex == kKeywordsDataSet) {
        WriteIPTCField(iRecNo, iFieldIndex, SplitKeywords(value));
        return;
    }
    const int i = fIPTC_Info.IndexOf(iRecNo, iFieldIndex);
    if (i < 0) {
        if (!value.empty()) fIPTC_Info.AddStringItem(iRecNo, iFieldIndex, value);
    } else if (value.empty()) {
        fIPTC_Info.DeleteItem(i);
    } else if (fIPTC_Info.StringItem(i) != value) {
        fIPTC_Info.setStringItem(i, value);
    }
}

void TIOParams::WriteIPTCField(int iRecNo, int iFieldIndex, const std::vector<std::string>& values)
{
    ClearIPTCField(iRecNo, iFieldIndex);
    for (const auto& v : values)
        if (!v.empty()) fIPTC_Info.AddStringItem(iRecNo, iFieldIndex, v);
}

void TIOParams::ClearIPTCField(int iRecNo, int iFieldIndex)
{
    for (int i = fIPTC_Info.Count() - 1; i >= 0; --i)
        if (fIPTC_Info.RecordNumber(i) == iRecNo && fIPTC_Info.DataSet(i) == iFieldIndex) fIPTC_Info.DeleteItem(i);
}
