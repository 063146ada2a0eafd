#include "metadata/xmp.h"

#include "platform/codepage.h"

#include <cstring>

namespace {
constexpr size_t kHeaderLen = sizeof XmpNamespaceHeader - 1; // 28
// Only the identifier's first 24 characters are compared: its last four are a
// version component. The extended-XMP identifier differs within those 24.
constexpr size_t kComparedLen = 24;
} // namespace

const uint8_t* IsXmpSegment(const uint8_t* payload, size_t length)
{
    if (!payload || length < kHeaderLen + 2) return nullptr;
    if (std::memcmp(payload, XmpNamespaceHeader, kComparedLen) != 0) return nullptr;
    const void* nul = std::memchr(payload, 0, length);
    if (!nul) return payload + length;
    return static_cast<const uint8_t*>(nul) + 1;
}

bool ParseXmpSegment(const uint8_t* payload, size_t length, TIOParams& params)
{
    const uint8_t* packet = IsXmpSegment(payload, length);
    if (!packet) return false;
    params.setXMP_Info(std::string(reinterpret_cast<const char*>(packet), payload + length - packet));
    return true;
}

std::vector<uint8_t> BuildXmpSegment(const TIOParams& params)
{
    const std::string& xmp = params.XMP_Info();
    std::vector<uint8_t> out(XmpNamespaceHeader, XmpNamespaceHeader + kHeaderLen);
    out.push_back(0);
    out.insert(out.end(), xmp.begin(), xmp.end());
    return out;
}

std::string ReadXmpText(const TIOParams& params, std::string_view key)
{
    // Most photos hold no such value, and many no packet: what is missing is
    // found without an exception. Whatever else goes wrong gives "" as well.
    try {
        const TIEDictionary* xmp = params.Dict().FindDictionary("XMP", true);
        if (!xmp) return "";
        const std::optional<std::string> text = xmp->FindString(key, true);
        return text ? platform::Utf8ToAnsi(*text) : "";
    } catch (const std::exception&) {
        return "";
    }
}
