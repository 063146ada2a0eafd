#pragma once
// The XMP packet of a JPEG file (an APP1 segment with the XMP namespace signature).
#include "metadata/ioparams.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The identifier at the start of an XMP APP1 payload, followed there by one NUL.
inline constexpr char XmpNamespaceHeader[] = "http://ns.adobe.com/xap/1.0/";

// The start of the packet inside an APP1 payload, or nullptr when the payload is
// not XMP. A payload without a NUL after the identifier yields an empty packet
// (the returned pointer is then payload + length).
const uint8_t* IsXmpSegment(const uint8_t* payload, size_t length);
// False when the payload is not XMP; otherwise stores the packet in the record's XMP_Info.
bool ParseXmpSegment(const uint8_t* payload, size_t length, TIOParams& params);
// An APP1 payload of the identifier, one NUL and the record's XMP_Info.
std::vector<uint8_t> BuildXmpSegment(const TIOParams& params);

// Keys of the place, the creator's country and the creator's extended address
// that the main window reads from the XMP dictionary.
inline constexpr char kXmpPlaceKey[] = "Iptc4xmpCore:Location";
inline constexpr char kXmpCountryKey[] = "Iptc4xmpCore:CiAdrCtry";
inline constexpr char kXmpAddressKey[] = "Iptc4xmpCore:CiAdrExtadr";

// The text of key in the record's XMP dictionary (Dict()'s "XMP", then key,
// both searched through nested dictionaries), in the system code page. Finds
// the key whether the packet writes it as an attribute or as an element with
// text, at any depth. "" when the packet, the dictionary or the key is missing,
// or the value is no text (an element that repeats, for one).
std::string ReadXmpText(const TIOParams& params, std::string_view key);
