#pragma once
// A string-keyed dictionary whose keys compare without regard to (ASCII) case;
// values are texts, integers, doubles, booleans, nested dictionaries and lists.
// Texts are UTF-8. Parse fills it from XML or JSON. The record's XMP packet is
// parsed into its entry "XMP".
//
// Shape of a dictionary parsed from XML: every element is a key (its name as
// written, prefix included) whose value is a dictionary of its attributes; an
// element with child nodes also holds "#content", a dictionary built the same way
// from its children, where the trimmed character data is "#text". A name that
// repeats at one level holds a list of those dictionaries in document order.
// Processing instructions (the XMP packet wrapper) are stored like elements.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

// The image components' error, raised by a lookup of a missing key.
class EIEException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A value asked for as a kind it is not.
class EInvalidCast : public std::runtime_error {
public:
    EInvalidCast() : std::runtime_error("Invalid class typecast") {}
};

class TIEDictionary;
class TIEDictValue;
using TIEDictList = std::vector<TIEDictValue>;

class TIEDictValue {
public:
    enum Kind { kString, kInteger, kDouble, kBoolean, kDictionary, kList };

    explicit TIEDictValue(std::string v);
    explicit TIEDictValue(int64_t v);
    explicit TIEDictValue(double v);
    explicit TIEDictValue(bool v);
    explicit TIEDictValue(std::unique_ptr<TIEDictionary> v);
    explicit TIEDictValue(TIEDictList v);
    TIEDictValue(TIEDictValue&&) noexcept;
    TIEDictValue& operator=(TIEDictValue&&) noexcept;
    ~TIEDictValue();

    Kind kind() const { return static_cast<Kind>(fValue.index()); }
    // Each throws EInvalidCast when the value is of another kind.
    const std::string& AsString() const;
    int64_t AsInteger() const;
    double AsDouble() const;
    bool AsBoolean() const;
    TIEDictionary& AsDictionary() const;
    TIEDictList& AsList() const;

private:
    std::variant<std::string, int64_t, double, bool, std::unique_ptr<TIEDictionary>, std::unique_ptr<TIEDictList>>
        fValue;
};

class TIEDictionary {
public:
    // buckets is a capacity hint.
    explicit TIEDictionary(int buckets = 103, bool caseSensitive = false);
    ~TIEDictionary();
    TIEDictionary(const TIEDictionary&) = delete;
    TIEDictionary& operator=(const TIEDictionary&) = delete;

    struct Entry {
        std::string key;
        TIEDictValue value;
    };

    // Fills the dictionary from text whose first character other than white
    // space is "<" (XML) or "{" (JSON); other text leaves it as it is. What a
    // damaged text holds before the damage is kept. True when a whole document
    // was read.
    bool Parse(std::string_view text);
    // Parse, deferred until the dictionary is first used: a photo's XMP packet
    // is stored on every read, but looked into only by some of them.
    void ParseLater(std::string text);
    // The same for text shared with its owner, which must not change it.
    void ParseLater(std::shared_ptr<const std::string> text);
    // True when Parse would read text as XML or JSON (its first character
    // other than white space is "<" or "{").
    static bool IsParsable(std::string_view text);
    // True when Parse would read text as XML.
    static bool IsXml(std::string_view text);

    bool IsEmpty() const
    {
        Materialize();
        return fEntries.empty();
    }
    int Count() const
    {
        Materialize();
        return static_cast<int>(fEntries.size());
    }
    // Entries in insertion order (the order of the lookups' nested search).
    const std::vector<Entry>& Entries() const
    {
        Materialize();
        return fEntries;
    }

    // Adds the key, or replaces the value of an existing key in place.
    void Insert(const std::string& key, TIEDictValue value);
    void Insert(const std::string& key, std::unique_ptr<TIEDictionary> value);
    void Insert(const std::string& key, std::string value);
    // The value of key, inserted as an empty string when absent.
    TIEDictValue& FindOrInsert(const std::string& key, bool& inserted);
    void Reserve(size_t count) { fEntries.reserve(count); }
    void Clear();
    void Remove(const std::string& key);

    // The value of key: this dictionary's own keys first; with recursive, then
    // its values in order, depth first (a dictionary by the same rule, a list's
    // dictionaries in list order). nullptr when none.
    const TIEDictValue* Find(std::string_view key, bool recursive) const;
    TIEDictValue* Find(std::string_view key, bool recursive);

    // The lookups of values that may be missing: what GetDictionary and
    // GetString give, found the same way, or nothing where they would throw (a
    // missing key, a value of another kind). They never throw: a photo without
    // the value is the common case, not an error.
    const TIEDictionary* FindDictionary(std::string_view key, bool recursive) const;
    std::optional<std::string> FindString(std::string_view key, bool recursive) const;

    // The value found as Find does. A missing key raises EIEException
    // ("Key "<key>" not found"); a value that is not a dictionary EInvalidCast.
    TIEDictionary& GetDictionary(const std::string& key, bool recursive);
    const TIEDictionary& GetDictionary(const std::string& key, bool recursive) const;
    // The value as text: a string as it is, an integer or a double as its text,
    // a dictionary (an element with content) as its "#text", found the same way.
    // A boolean or a list raises EInvalidCast, a missing key EIEException.
    std::string GetString(const std::string& key, bool recursive) const;

private:
    // Hashes and compares keys as the dictionary does (folded unless case-sensitive).
    struct KeyHash {
        using is_transparent = void;
        bool caseSensitive;
        size_t operator()(std::string_view k) const;
    };
    struct KeyEqual {
        using is_transparent = void;
        bool caseSensitive;
        bool operator()(std::string_view a, std::string_view b) const;
    };

    int IndexOf(std::string_view key) const;
    void Reindex();
    // Runs a deferred Parse.
    void Materialize() const
    {
        if (fPending) RunPendingParse();
    }
    void RunPendingParse() const;

    bool fCaseSensitive;
    std::vector<Entry> fEntries;
    // Key to position, kept once the dictionary grows past a few dozen entries;
    // smaller dictionaries are searched in order.
    std::unordered_map<std::string, int, KeyHash, KeyEqual> fIndex;
    // Text of a deferred Parse; the dictionary is otherwise empty meanwhile.
    mutable std::shared_ptr<const std::string> fPending;
};
