// TIEDictionary::Parse: the one place that speaks pugixml and nlohmann-json.
#include "metadata/dictionary.h"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <limits>

namespace {

// Deeper nesting is dropped: no photo's metadata comes near it, and it keeps
// a hostile packet from exhausting the stack of the recursive readers.
constexpr int kMaxDepth = 200;

bool IsBlank(char c)
{
    return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\b';
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Adds value under key; a key already there turns into (or grows) a list, so
// that an element repeated at one level keeps every occurrence in order. (A
// content dictionary holds no other lists.)
void AddRepeatable(TIEDictionary& dict, const std::string& key, std::unique_ptr<TIEDictionary> value)
{
    bool inserted;
    TIEDictValue& slot = dict.FindOrInsert(key, inserted);
    if (inserted) {
        slot = TIEDictValue(std::move(value));
    } else if (slot.kind() == TIEDictValue::kList) {
        slot.AsList().emplace_back(std::move(value));
    } else {
        TIEDictList list;
        list.push_back(std::move(slot));
        list.emplace_back(std::move(value));
        slot = TIEDictValue(std::move(list));
    }
}

// The pseudo-attributes of a processing instruction: name="value" or name='value'.
void AddPiAttributes(TIEDictionary& dict, std::string_view s)
{
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && IsBlank(s[i])) ++i;
        const size_t nameStart = i;
        while (i < s.size() && s[i] != '=' && !IsBlank(s[i])) ++i;
        const std::string_view name = s.substr(nameStart, i - nameStart);
        while (i < s.size() && IsBlank(s[i])) ++i;
        if (i >= s.size() || s[i] != '=') {
            if (i == nameStart) ++i;
            continue;
        }
        ++i;
        while (i < s.size() && IsBlank(s[i])) ++i;
        if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) continue;
        const char quote = s[i++];
        const size_t valueStart = i;
        while (i < s.size() && s[i] != quote) ++i;
        if (!name.empty()) dict.Insert(std::string(name), std::string(s.substr(valueStart, i - valueStart)));
        if (i < s.size()) ++i;
    }
}

void AddAttributes(TIEDictionary& dict, const pugi::xml_node& node)
{
    size_t n = 0;
    for (auto a = node.first_attribute(); a; a = a.next_attribute()) ++n;
    dict.Reserve(n + 1);
    for (const pugi::xml_attribute& a : node.attributes()) dict.Insert(a.name(), std::string(a.value()));
}

// Fills dict with the children of node: elements and processing instructions
// as keys, the character data as "#text".
void AddXmlContent(TIEDictionary& dict, const pugi::xml_node& node, int depth)
{
    std::string text;
    for (const pugi::xml_node& child : node.children()) {
        switch (child.type()) {
        case pugi::node_element: {
            auto d = std::make_unique<TIEDictionary>();
            AddAttributes(*d, child);
            // pugixml does not tell <a></a> from <a/>; an element without child
            // nodes is taken as empty (no "#content").
            if (child.first_child() && depth < kMaxDepth) {
                auto content = std::make_unique<TIEDictionary>();
                AddXmlContent(*content, child, depth + 1);
                d->Insert("#content", std::move(content));
            }
            AddRepeatable(dict, child.name(), std::move(d));
            break;
        }
        case pugi::node_declaration: {
            auto d = std::make_unique<TIEDictionary>();
            AddAttributes(*d, child);
            AddRepeatable(dict, child.name(), std::move(d));
            break;
        }
        case pugi::node_pi: {
            auto d = std::make_unique<TIEDictionary>();
            AddPiAttributes(*d, child.value());
            AddRepeatable(dict, child.name(), std::move(d));
            break;
        }
        case pugi::node_pcdata:
        case pugi::node_cdata:
            text += child.value();
            break;
        default:
            break;
        }
    }
    const std::string_view t = Trim(text);
    if (!t.empty()) dict.Insert("#text", std::string(t));
}

bool ParseXml(TIEDictionary& dict, std::string_view text)
{
    pugi::xml_document doc;
    const unsigned options = pugi::parse_default | pugi::parse_pi | pugi::parse_declaration;
    // Character and entity references are decoded by the parser. A damaged
    // document keeps the nodes read before the damage.
    const pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
    AddXmlContent(dict, doc, 0);
    return static_cast<bool>(r);
}

TIEDictValue JsonToValue(const nlohmann::json& j, int depth);

std::unique_ptr<TIEDictionary> JsonToDictionary(const nlohmann::json& j, int depth)
{
    auto d = std::make_unique<TIEDictionary>();
    if (depth >= kMaxDepth) return d;
    for (auto it = j.begin(); it != j.end(); ++it)
        if (!it.value().is_null()) d->Insert(it.key(), JsonToValue(it.value(), depth + 1));
    return d;
}

TIEDictValue JsonToValue(const nlohmann::json& j, int depth)
{
    switch (j.type()) {
    case nlohmann::json::value_t::object:
        return TIEDictValue(JsonToDictionary(j, depth));
    case nlohmann::json::value_t::array: {
        TIEDictList list;
        if (depth < kMaxDepth)
            for (const auto& item : j)
                if (!item.is_null()) list.push_back(JsonToValue(item, depth + 1));
        return TIEDictValue(std::move(list));
    }
    case nlohmann::json::value_t::string:
        return TIEDictValue(j.get<std::string>());
    case nlohmann::json::value_t::boolean:
        return TIEDictValue(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
        return TIEDictValue(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
        const auto u = j.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return TIEDictValue(static_cast<int64_t>(u));
        return TIEDictValue(static_cast<double>(u));
    }
    default:
        return TIEDictValue(j.get<double>());
    }
}

bool ParseJson(TIEDictionary& dict, std::string_view text)
{
    // nlohmann's reader nests by recursion; refuse documents nested deeper than
    // the dictionary keeps before handing them over.
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxDepth) return false;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    for (auto it = j.begin(); it != j.end(); ++it)
        if (!it.value().is_null()) dict.Insert(it.key(), JsonToValue(it.value(), 1));
    return true;
}

} // namespace

namespace {

// Position of the first character other than white space (after a UTF-8
// byte-order mark); text.size() when there is none.
size_t FirstSignificant(std::string_view text)
{
    size_t i = 0;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
    while (i < text.size() && IsBlank(text[i])) ++i;
    return i;
}

} // namespace

bool TIEDictionary::IsParsable(std::string_view text)
{
    const size_t i = FirstSignificant(text);
    return i < text.size() && (text[i] == '<' || text[i] == '{');
}

bool TIEDictionary::IsXml(std::string_view text)
{
    const size_t i = FirstSignificant(text);
    return i < text.size() && text[i] == '<';
}

bool TIEDictionary::Parse(std::string_view text)
{
    Materialize();
    const size_t i = FirstSignificant(text);
    if (i >= text.size()) return false;
    if (text[i] == '<') return ParseXml(*this, text.substr(i));
    if (text[i] == '{') return ParseJson(*this, text.substr(i));
    return false;
}
