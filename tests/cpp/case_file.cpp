/*
 * Loads test cases from JSON files under DRALVO_CASES_DIR into a tree of Json values, using a
 * recursive descent parser that is stricter than JSON itself: integers only, no duplicate keys.
 * Strings stay code points in the tree, so a case can spell arbitrary bytes as U+0000 to U+00FF
 * and Json::bytes turns each into one byte. The accessors check the kind before they read.
 * Failures are thrown as std::runtime_error, and load_cases puts the file's path in front of the
 * message.
 */
#include "case_file.h"

#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace cases {

namespace {

// Being noreturn, it can end a function that returns a value, as in Json::operator[], with no
// return after it.
[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what); }

// A single cursor, pos_, moves over the text and never passes its end. Each parse function starts
// on the first character of its construct and leaves the cursor just past the last one, so the
// functions can be chained without handing positions around.
class JsonParser {
public:
    explicit JsonParser(const std::string &text) : text_(text) {}

    Json document()
    {
        Json value = parse_value(0);
        skip_space();
        // Only whitespace may follow the value: `[] x` fails at byte offset 3.
        if (pos_ != text_.size())
            error("text after the document");
        return value;
    }

private:
    // Deeper than any case file nests; bounds the recursion on bad input.
    static constexpr int max_depth = 64;

    [[noreturn]] void error(const std::string &what) const
    {
        fail("JSON: " + what + " at byte offset " + std::to_string(pos_));
    }

    void skip_space()
    {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }

    // False at the end of the text, so callers need no bounds check of their own.
    bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

    void expect(char c)
    {
        if (!at(c))
            error(std::string("expected '") + c + "'");
        ++pos_;
    }

    void literal(const char *word)
    {
        const std::string w(word);
        // compare clips at the end of the text, so a cut-off `tru` is unequal rather than read
        // past. What follows the word is left to the caller: in `truex` the x is rejected there.
        if (text_.compare(pos_, w.size(), w) != 0)
            error("unknown literal");
        pos_ += w.size();
    }

    Json parse_value(int depth)
    {
        // The document has depth 0 and each container passes depth + 1, so a value inside 64
        // containers is read and one inside 65 fails.
        if (depth > max_depth)
            error("nesting too deep");
        skip_space();
        if (pos_ >= text_.size())
            error("unexpected end");
        Json v;
        // The first character alone decides the kind. The 'f' case sets no boolean and the 'n'
        // case no kind: both count on the defaults of a new Json.
        switch (text_[pos_]) {
        case '{': v.kind = Json::Kind::object; parse_object(v, depth); break;
        case '[': v.kind = Json::Kind::array; parse_array(v, depth); break;
        case '"': v.kind = Json::Kind::string; v.text = parse_string(); break;
        case 't': literal("true"); v.kind = Json::Kind::boolean; v.boolean = true; break;
        case 'f': literal("false"); v.kind = Json::Kind::boolean; break;
        case 'n': literal("null"); break;
        default: v.kind = Json::Kind::integer; v.integer = parse_integer(); break;
        }
        return v;
    }

    // The comma-separated items of an array or object, up to `close`.
    template <class ParseItem>
    void parse_items(char close, ParseItem parse_item)
    {
        // The opening bracket is already consumed. Only here may the list be empty: after a comma
        // another item is required, so `[1,]` fails in parse_item at the bracket.
        skip_space();
        if (at(close)) {
            ++pos_;
            return;
        }
        for (;;) {
            parse_item();
            skip_space();
            if (!at(','))
                break;
            ++pos_;
        }
        expect(close);
    }

    void parse_object(Json &v, int depth)
    {
        expect('{');
        std::set<std::string> seen;
        parse_items('}', [&] {
            skip_space();
            std::string key = to_utf8(parse_string());
            if (!seen.insert(key).second)
                error("duplicate key \"" + key + "\"");
            skip_space();
            expect(':');
            v.members.emplace_back(key, parse_value(depth + 1));
        });
    }

    void parse_array(Json &v, int depth)
    {
        expect('[');
        parse_items(']', [&] { v.items.push_back(parse_value(depth + 1)); });
    }

    int64_t parse_integer()
    {
        size_t start = pos_;
        bool negative = at('-');
        if (negative)
            ++pos_;
        if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9')
            error("expected a value");
        // A lone 0 passes, also as -0, which gives 0; 01 does not.
        if (text_[pos_] == '0' && pos_ + 1 < text_.size() && text_[pos_ + 1] >= '0' &&
            text_[pos_ + 1] <= '9')
            error("leading zero");
        uint64_t magnitude = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            magnitude = magnitude * 10 + static_cast<uint64_t>(text_[pos_] - '0');
            // Checked at each digit, so the product cannot overflow: magnitude is at most 2^53
            // before a step, and ten times that plus 9 is below 2^57. The limit itself,
            // 9007199254740992, is accepted, and its negation fits int64_t.
            if (magnitude > (uint64_t(1) << 53))
                error("integer out of range");
            ++pos_;
        }
        // The cursor goes back so that the error names the start of the number: offset 1 for
        // `[1.5]`.
        if (at('.') || at('e') || at('E')) {
            pos_ = start;
            error("only integers are read");
        }
        return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    }

    unsigned hex4()
    {
        // pos_ is at most the size, so the subtraction cannot wrap.
        if (text_.size() - pos_ < 4)
            error("short \\u escape");
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text_[pos_++];
            // The first digit ends up highest: `00e9` gives 0xE9.
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<unsigned>(c - 'A' + 10);
            else
                error("bad hex digit in \\u escape");
        }
        return value;
    }

    char32_t escape()
    {
        if (pos_ >= text_.size())
            error("unexpected end in escape");
        switch (text_[pos_++]) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        case 'u': break;
        // Steps back so that the offset is that of the unknown character.
        default: --pos_; error("unknown escape");
        }
        unsigned unit = hex4();
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            error("lone low surrogate");
        if (unit < 0xD800 || unit > 0xDBFF)
            return unit;
        if (text_.compare(pos_, 2, "\\u") != 0)
            error("high surrogate without its pair");
        pos_ += 2;
        unsigned low = hex4();
        if (low < 0xDC00 || low > 0xDFFF)
            error("high surrogate without its pair");
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }

    // One UTF-8 sequence, strictly: no overlong forms, no surrogates.
    char32_t utf8_char()
    {
        // The caller has checked that a byte is left. The lead byte gives the number of
        // continuation bytes and the top bits: C3 A9 becomes (0x03 << 6) | 0x29 = 0xE9. C0 and C1
        // could only start overlong forms, and F5 upwards only values past U+10FFFF, so neither is
        // accepted as a lead.
        unsigned char lead = static_cast<unsigned char>(text_[pos_++]);
        int extra;
        char32_t cp;
        if (lead < 0x80)
            return lead;
        else if (lead >= 0xC2 && lead <= 0xDF)
            extra = 1, cp = lead & 0x1F;
        else if (lead >= 0xE0 && lead <= 0xEF)
            extra = 2, cp = lead & 0x0F;
        else if (lead >= 0xF0 && lead <= 0xF4)
            extra = 3, cp = lead & 0x07;
        else
            error("invalid UTF-8");
        for (int i = 0; i < extra; ++i) {
            if (pos_ >= text_.size() || (static_cast<unsigned char>(text_[pos_]) & 0xC0) != 0x80)
                error("invalid UTF-8");
            cp = (cp << 6) | (static_cast<unsigned char>(text_[pos_++]) & 0x3F);
        }
        // The lead byte alone does not rule out these: E0 80 AF would be an overlong 0x2F, and F4
        // 90 80 80 would be 0x110000.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            error("invalid UTF-8");
        return cp;
    }

    std::u32string parse_string()
    {
        expect('"');
        std::u32string out;
        for (;;) {
            if (pos_ >= text_.size())
                error("unterminated string");
            char c = text_[pos_];
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (static_cast<unsigned char>(c) < 0x20)
                error("control character in string");
            if (c == '\\') {
                ++pos_;
                out.push_back(escape());
            } else {
                out.push_back(utf8_char());
            }
        }
    }

    // Needs no check for surrogates or range, since escape and utf8_char let neither a lone
    // surrogate nor a value above U+10FFFF into a string.
    static std::string to_utf8(const std::u32string &s)
    {
        std::string out;
        for (char32_t c : s) {
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else if (c < 0x800) {
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                out += static_cast<char>(0xE0 | (c >> 12));
                out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (c & 0x3F));
            } else {
                out += static_cast<char>(0xF0 | (c >> 18));
                out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return out;
    }

    // A reference, not a copy: the string must outlive the parser, as it does in parse_json, where
    // the parser is a temporary.
    const std::string &text_;
    size_t pos_ = 0;
};

const char *kind_name(Json::Kind kind)
{
    switch (kind) {
    case Json::Kind::null: return "null";
    case Json::Kind::boolean: return "a boolean";
    case Json::Kind::integer: return "an integer";
    case Json::Kind::string: return "a string";
    case Json::Kind::array: return "an array";
    case Json::Kind::object: return "an object";
    }
    return "?";
}

void require_kind(const Json &v, Json::Kind kind)
{
    if (v.kind != kind)
        fail(std::string("JSON: expected ") + kind_name(kind) + ", found " + kind_name(v.kind));
}

bool is_name(const std::string &name)
{
    if (name.empty())
        return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_'))
            return false;
    return true;
}

}  // namespace

// Searches the members in file order. The reference points into this object and lasts no longer
// than its members do. A missing key throws, so an optional member is asked for with has() first.
const Json &Json::operator[](const std::string &key) const
{
    require_kind(*this, Kind::object);
    for (const auto &m : members)
        if (m.first == key)
            return m.second;
    fail("JSON: no member \"" + key + "\"");
}

bool Json::has(const std::string &key) const
{
    require_kind(*this, Kind::object);
    for (const auto &m : members)
        if (m.first == key)
            return true;
    return false;
}

const std::vector<Json> &Json::array() const
{
    require_kind(*this, Kind::array);
    return items;
}

int64_t Json::number() const
{
    require_kind(*this, Kind::integer);
    return integer;
}

std::string Json::bytes() const
{
    require_kind(*this, Kind::string);
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c > 0xFF)
            fail("JSON: code point above U+00FF in a byte string");
        out += static_cast<char>(c);
    }
    return out;
}

// Has the signature GoogleTest looks up to print a value, so a failed check can show the case's
// name instead of the raw object.
void PrintTo(const Json &value, std::ostream *os)
{
    if (value.kind == Json::Kind::object && value.has("name"))
        *os << "case " << value["name"].bytes();
    else
        *os << "JSON " << kind_name(value.kind);
}

Json parse_json(const std::string &text) { return JsonParser(text).document(); }

std::vector<Json> load_cases(const std::string &behaviour)
{
    const std::string path = std::string(DRALVO_CASES_DIR) + "/" + behaviour + ".json";
    // Binary mode turns off newline translation, so the byte offsets in parse errors are those of
    // the file.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    try {
        Json doc = parse_json(text.str());
        std::set<std::string> names;
        // array() throws unless the document is an array, and c["name"] unless each case is an
        // object with that member. An empty array passes and gives no cases.
        for (const Json &c : doc.array()) {
            std::string name = c["name"].bytes();
            if (!is_name(name))
                fail("case name \"" + name + "\" is not [A-Za-z0-9_]+");
            if (!names.insert(name).second)
                fail("case name \"" + name + "\" twice");
        }
        return doc.items;
    } catch (const std::runtime_error &e) {
        // Parse errors and bad names arrive here without the path; the failure to open is thrown
        // before the try because its message has the path already.
        fail(path + ": " + e.what());
    }
}

}  // namespace cases
