#include "metadata/dictionary.h"

#include "platform/numbertext.h"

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

const TIEDictValue* TIEDictionary::Find(const std::string& key, bool recursive) const
{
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

TIEDictValue* TIEDictionary::Find(const std::string& key, bool recursive)
{
    return const_cast<TIEDictValue*>(static_cast<const TIEDictionary*>(this)->Find(key, recursive));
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
    switch (v->kind()) {
    case TIEDictValue::kString:
        return v->AsString();
    case TIEDictValue::kInteger:
        return std::to_string(v->AsInteger());
    case TIEDictValue::kDouble:
        return platform::FloatToGeneralText(v->AsDouble());
    case TIEDictValue::kDictionary:
        return v->AsDictionary().GetString("#text", recursive);
    default:
        throw EInvalidCast();
    }
}
