#include "metadata/dictionary.h"

#include "platform/numbertext.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kIndexThreshold = 48; // below this, a scan beats hashing

char FoldAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool KeysEqual(std::string_view a, std::string_view b, bool caseSensitive)
{
    if (a.size() != b.size()) return false;
    if (caseSensitive) return a == b;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
}

// Whether key could be among the keys that reading text gives. A dictionary
// read from XML takes its keys from the names of elements, attributes and
// processing instructions as written, so a key that the text does not hold
// anywhere, in any case of its letters, is none of them; "#content" and
// "#text" are made by the reader, and JSON may write a key with escapes.
bool MayHoldKey(std::string_view text, std::string_view key)
{
    if (key.empty() || key.front() == '#' || !TIEDictionary::IsXml(text)) return true;
    if (key.size() > text.size()) return false;
    // Looked for by a character that has no case (a digit, say), which a packet
    // holds more rarely than a letter; else by its first letter in either case.
    const auto caseless = [](char c) { return FoldAscii(c) == c && !(c >= 'a' && c <= 'z') && c != ':'; };
    const size_t found = static_cast<size_t>(std::find_if(key.begin(), key.end(), caseless) - key.begin());
    const size_t at = found < key.size() ? found : 0;
    const char lower = FoldAscii(key[at]);
    const char upper = lower >= 'a' && lower <= 'z' ? static_cast<char>(lower - 'a' + 'A') : lower;
    // Where the key's character at may stand: from at to the last start plus at.
    const char* const from = text.data() + at;
    const size_t span = text.size() - key.size() + 1;
    for (const char c : {lower, upper}) {
        for (const char* p = from; p < from + span;) {
            const void* hit = std::memchr(p, c, static_cast<size_t>(from + span - p));
            if (!hit) break;
            const char* q = static_cast<const char*>(hit);
            if (KeysEqual(std::string_view(q - at, key.size()), key, false)) return true;
            p = q + 1;
        }
        if (upper == lower) break;
    }
    return false;
}

// A text, an integer or a double as text; nothing for another kind.
std::optional<std::string> ScalarText(const TIEDictValue& v)
{
    switch (v.kind()) {
    case TIEDictValue::kString:
        return v.AsString();
    case TIEDictValue::kInteger:
        return std::to_string(v.AsInteger());
    case TIEDictValue::kDouble:
        return platform::FloatToGeneralText(v.AsDouble());
    default:
        return std::nullopt;
    }
}

} // namespace

// ---- TIEDictValue ----

TIEDictValue::TIEDictValue(std::string v) : fValue(std::move(v)) {}
TIEDictValue::TIEDictValue(int64_t v) : fValue(v) {}
TIEDictValue::TIEDictValue(double v) : fValue(v) {}
TIEDictValue::TIEDictValue(bool v) : fValue(v) {}
TIEDictValue::TIEDictValue(std::unique_ptr<TIEDictionary> v)
    : fValue(v ? std::move(v) : std::make_unique<TIEDictionary>())
{
}
TIEDictValue::TIEDictValue(TIEDictList v) : fValue(std::make_unique<TIEDictList>(std::move(v))) {}
TIEDictValue::TIEDictValue(TIEDictValue&&) noexcept = default;
TIEDictValue& TIEDictValue::operator=(TIEDictValue&&) noexcept = default;
TIEDictValue::~TIEDictValue() = default;

const std::string& TIEDictValue::AsString() const
{
    if (auto* p = std::get_if<std::string>(&fValue)) return *p;
    throw EInvalidCast();
}

int64_t TIEDictValue::AsInteger() const
{
    if (auto* p = std::get_if<int64_t>(&fValue)) return *p;
    throw EInvalidCast();
}

double TIEDictValue::AsDouble() const
{
    if (auto* p = std::get_if<double>(&fValue)) return *p;
    throw EInvalidCast();
}

bool TIEDictValue::AsBoolean() const
{
    if (auto* p = std::get_if<bool>(&fValue)) return *p;
    throw EInvalidCast();
}

TIEDictionary& TIEDictValue::AsDictionary() const
{
    if (auto* p = std::get_if<std::unique_ptr<TIEDictionary>>(&fValue)) return **p;
    throw EInvalidCast();
}

TIEDictList& TIEDictValue::AsList() const
{
    if (auto* p = std::get_if<std::unique_ptr<TIEDictList>>(&fValue)) return **p;
    throw EInvalidCast();
}

// ---- TIEDictionary ----

TIEDictionary::TIEDictionary(int /*buckets*/, bool caseSensitive)
    : fCaseSensitive(caseSensitive), fIndex(0, KeyHash{caseSensitive}, KeyEqual{caseSensitive})
{
}

TIEDictionary::~TIEDictionary() = default;

size_t TIEDictionary::KeyHash::operator()(std::string_view k) const
{
    size_t h = 1469598103934665603ull; // FNV-1a
    for (char c : k) {
        h ^= static_cast<unsigned char>(caseSensitive ? c : FoldAscii(c));
        h *= 1099511628211ull;
    }
    return h;
}

bool TIEDictionary::KeyEqual::operator()(std::string_view a, std::string_view b) const
{
    return KeysEqual(a, b, caseSensitive);
}

void TIEDictionary::Reindex()
{
    fIndex.clear();
    if (fEntries.size() < kIndexThreshold) return;
    fIndex.reserve(fEntries.size() * 2);
    for (size_t i = 0; i < fEntries.size(); ++i) fIndex.emplace(fEntries[i].key, static_cast<int>(i));
}

int TIEDictionary::IndexOf(std::string_view key) const
{
    if (fEntries.size() >= kIndexThreshold) {
        auto it = fIndex.find(key);
        return it == fIndex.end() ? -1 : it->second;
    }
    for (size_t i = 0; i < fEntries.size(); ++i)
        if (KeysEqual(fEntries[i].key, key, fCaseSensitive)) return static_cast<int>(i);
    return -1;
}

void TIEDictionary::ParseLater(std::string text)
{
    ParseLater(std::make_shared<const std::string>(std::move(text)));
}

void TIEDictionary::ParseLater(std::shared_ptr<const std::string> text)
{
    Materialize();
    fPending = std::move(text);
}

void TIEDictionary::RunPendingParse() const
{
    const std::shared_ptr<const std::string> text = std::move(fPending);
    // Deferred parsing fills the dictionary as Parse would have when it was
    // asked for; callers see a dictionary that was always full.
    const_cast<TIEDictionary*>(this)->Parse(*text);
}

TIEDictValue& TIEDictionary::FindOrInsert(const std::string& key, bool& inserted)
{
    Materialize();
    const int i = IndexOf(key);
    inserted = i < 0;
    if (!inserted) return fEntries[i].value;
    fEntries.push_back(Entry{key, TIEDictValue(std::string())});
    if (fEntries.size() == kIndexThreshold)
        Reindex();
    else if (fEntries.size() > kIndexThreshold)
        fIndex.emplace(key, static_cast<int>(fEntries.size() - 1));
    return fEntries.back().value;
}

void TIEDictionary::Insert(const std::string& key, TIEDictValue value)
{
    bool inserted;
    FindOrInsert(key, inserted) = std::move(value);
}

void TIEDictionary::Insert(const std::string& key, std::unique_ptr<TIEDictionary> value)
{
    Insert(key, TIEDictValue(std::move(value)));
}

void TIEDictionary::Insert(const std::string& key, std::string value)
{
    Insert(key, TIEDictValue(std::move(value)));
}

void TIEDictionary::Clear()
{
    fPending.reset();
    fEntries.clear();
    fIndex.clear();
}

void TIEDictionary::Remove(const std::string& key)
{
    Materialize();
    const int i = IndexOf(key);
    if (i < 0) return;
    fEntries.erase(fEntries.begin() + i);
    Reindex();
}

const TIEDictValue* TIEDictionary::Find(std::string_view key, bool recursive) const
{
    // Most photos' packets hold none of the keys looked for: those are left unread.
    if (fPending && !MayHoldKey(*fPending, key)) return nullptr;
    Materialize();
    const int i = IndexOf(key);
    if (i >= 0) return &fEntries[i].value;
    if (!recursive) return nullptr;
    for (const Entry& e : fEntries) {
        if (e.value.kind() == TIEDictValue::kDictionary) {
            if (const TIEDictValue* v = e.value.AsDictionary().Find(key, true)) return v;
        } else if (e.value.kind() == TIEDictValue::kList) {
            for (const TIEDictValue& item : e.value.AsList())
                if (item.kind() == TIEDictValue::kDictionary)
                    if (const TIEDictValue* v = item.AsDictionary().Find(key, true)) return v;
        }
    }
    return nullptr;
}

TIEDictValue* TIEDictionary::Find(std::string_view key, bool recursive)
{
    return const_cast<TIEDictValue*>(static_cast<const TIEDictionary*>(this)->Find(key, recursive));
}

const TIEDictionary* TIEDictionary::FindDictionary(std::string_view key, bool recursive) const
{
    const TIEDictValue* v = Find(key, recursive);
    return v && v->kind() == TIEDictValue::kDictionary ? &v->AsDictionary() : nullptr;
}

std::optional<std::string> TIEDictionary::FindString(std::string_view key, bool recursive) const
{
    const TIEDictValue* v = Find(key, recursive);
    if (!v) return std::nullopt;
    if (v->kind() == TIEDictValue::kDictionary) return v->AsDictionary().FindString("#text", recursive);
    return ScalarText(*v);
}

TIEDictionary& TIEDictionary::GetDictionary(const std::string& key, bool recursive)
{
    const TIEDictValue* v = Find(key, recursive);
    if (!v) throw EIEException("Key \"" + key + "\" not found");
    return v->AsDictionary();
}

const TIEDictionary& TIEDictionary::GetDictionary(const std::string& key, bool recursive) const
{
    return const_cast<TIEDictionary*>(this)->GetDictionary(key, recursive);
}

std::string TIEDictionary::GetString(const std::string& key, bool recursive) const
{
    const TIEDictValue* v = Find(key, recursive);
    if (!v) throw EIEException("Key \"" + key + "\" not found");
    if (v->kind() == TIEDictValue::kDictionary) return v->AsDictionary().GetString("#text", recursive);
    if (std::optional<std::string> text = ScalarText(*v)) return std::move(*text);
    throw EInvalidCast();
}
