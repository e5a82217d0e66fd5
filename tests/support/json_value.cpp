/*
 * Turns JSON text into a tree of JsonValue nodes in one recursive descent, and reads the files and
 * hex strings that tests take their data from. JsonValue::parse runs a JsonParser over the text;
 * value picks a reader by the next character, and array and object call value again for what they
 * contain. The readers share one position, and a false result passes straight up to parse, which
 * then discards the partly filled tree.
 */
#include "support/json_value.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {
// Lookups return references, so a miss needs an object that outlives the call.
const JsonValue kNull;
} // namespace

// Each reader starts with pos_ on the first character of its item and on success leaves it just
// past the last one. Output values must arrive freshly constructed, because the readers append to
// them and null writes nothing.
class JsonParser {
public:
    explicit JsonParser(const std::string& text) : text_(text) {}

    bool document(JsonValue* out) {
        if (!value(out, 0)) return false;
        blanks();
        return pos_ == text_.size() || fail("text after the document");
    }
    std::string error;

private:
    // Keeps the first reason only, and returns false so that a reader can report and leave in one
    // statement.
    bool fail(const std::string& why) {
        if (error.empty()) error = why + " at offset " + std::to_string(pos_);
        return false;
    }
    // The cast matters: std::isspace is undefined for a negative char, which a UTF-8 byte may be.
    void blanks() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }
    bool literal(const char* word) {
        const std::string w(word);
        // compare stops at the end of the text, so a cut word such as "tru" is simply unequal.
        if (text_.compare(pos_, w.size(), w) != 0) return fail("unknown word");
        pos_ += w.size();
        return true;
    }
    bool value(JsonValue* out, int depth) {
        // Bounds the recursion, and with it the stack: the document is depth 0, so 65 nested
        // arrays parse if the innermost is empty, while an element in that one would be at depth
        // 65 and fails.
        if (depth > 64) return fail("nesting too deep");
        blanks();
        if (pos_ >= text_.size()) return fail("end of text");
        const char c = text_[pos_];
        if (c == '{') return object(out, depth);
        if (c == '[') return array(out, depth);
        if (c == '"') {
            out->kind_ = JsonValue::Kind::String;
            return string(&out->string_);
        }
        if (c == 't' || c == 'f') {
            out->kind_ = JsonValue::Kind::Bool;
            out->bool_ = c == 't';
            return literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') return literal("null");
        // Any other character ends up here too and fails as "not a value" when no digit is found.
        return number(out);
    }
    bool number(JsonValue* out) {
        bool negative = false;
        if (text_[pos_] == '-') {
            negative = true;
            ++pos_;
        }
        const std::size_t start = pos_;
        std::int64_t value = 0;
        while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
            // Tested before each digit, so that value * 10 + 9 cannot overflow. The limit is
            // 922337203685477579; a larger value followed by another digit is refused.
            if (value > (INT64_MAX - 9) / 10) return fail("number too large");
            value = value * 10 + (text_[pos_++] - '0');
        }
        if (pos_ == start) return fail("not a value");
        out->kind_ = JsonValue::Kind::Number;
        out->number_ = negative ? -value : value;
        out->double_ = static_cast<double>(out->number_);
        // A fraction (the tools' reports write a few): kept as a double, the integer part as is.
        if (pos_ < text_.size() && text_[pos_] == '.') {
            const std::size_t fraction = ++pos_;
            while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
            if (pos_ == fraction) return fail("no digits after the decimal point");
            // The substring starts after the minus sign, so the sign is put back separately. For
            // -0.5 the integer part is 0 and only double_ carries the sign.
            out->double_ = std::strtod(text_.substr(start, pos_ - start).c_str(), nullptr);
            if (negative) out->double_ = -out->double_;
        }
        return true;
    }
    bool string(std::string* out) {
        ++pos_; // the opening quote
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') return true;
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            // Leaves the loop, so a backslash at the very end counts as an unterminated string.
            if (pos_ >= text_.size()) break;
            const char e = text_[pos_++];
            switch (e) {
            case '"': case '\\': case '/': out->push_back(e); break;
            case 'n': out->push_back('\n'); break;
            case 't': out->push_back('\t'); break;
            case 'r': out->push_back('\r'); break;
            case 'b': out->push_back('\b'); break;
            case 'f': out->push_back('\f'); break;
            case 'u': {
                if (pos_ + 4 > text_.size()) return fail("cut escape");
                const unsigned code = static_cast<unsigned>(std::stoul(text_.substr(pos_, 4), nullptr, 16));
                pos_ += 4;
                // UTF-8 of a character from the basic plane (enough for these files).
                if (code < 0x80) {
                    out->push_back(static_cast<char>(code));
                } else if (code < 0x800) {
                    out->push_back(static_cast<char>(0xc0 | code >> 6));
                    out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
                } else {
                    out->push_back(static_cast<char>(0xe0 | code >> 12));
                    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
                    out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
                }
                break;
            }
            default: return fail("unknown escape");
            }
        }
        return fail("unterminated string");
    }
    bool array(JsonValue* out, int depth) {
        out->kind_ = JsonValue::Kind::Array;
        ++pos_;
        blanks();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            JsonValue element;
            // After a comma an element must follow, so "[1,]" fails here on the bracket.
            if (!value(&element, depth + 1)) return false;
            out->array_.push_back(std::move(element));
            blanks();
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < text_.size() && text_[pos_] == ']') {
                ++pos_;
                return true;
            }
            return fail("expected , or ]");
        }
    }
    bool object(JsonValue* out, int depth) {
        out->kind_ = JsonValue::Kind::Object;
        ++pos_;
        blanks();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            blanks();
            if (pos_ >= text_.size() || text_[pos_] != '"') return fail("expected a member name");
            std::string key;
            if (!string(&key)) return false;
            blanks();
            if (pos_ >= text_.size() || text_[pos_] != ':') return fail("expected :");
            ++pos_;
            JsonValue member;
            if (!value(&member, depth + 1)) return false;
            // A repeated name overwrites the earlier member, so the last one wins.
            out->object_[key] = std::move(member);
            blanks();
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < text_.size() && text_[pos_] == '}') {
                ++pos_;
                return true;
            }
            return fail("expected , or }");
        }
    }

    // A reference, not a copy: the text must outlive the parser.
    const std::string& text_;
    // Never passes text_.size(); literal relies on that, as compare throws for a start beyond the
    // end.
    std::size_t pos_ = 0;
};

JsonValue JsonValue::parse(const std::string& text, std::string* error) {
    JsonParser parser(text);
    JsonValue out;
    if (!parser.document(&out)) {
        // error may be null, and it is left untouched on success.
        if (error) *error = parser.error;
        return JsonValue();
    }
    return out;
}

// Anything but an object has no members and yields the null value, so lookups can be chained
// through missing levels.
const JsonValue& JsonValue::operator[](const std::string& key) const {
    const auto found = object_.find(key);
    return found == object_.end() ? kNull : found->second;
}

const JsonValue& JsonValue::operator[](std::size_t index) const {
    return kind_ == Kind::Array && index < array_.size() ? array_[index] : kNull;
}

// Binary mode keeps line endings as they are in the file. An empty file gives true and an empty
// text; if opening fails, *text is unchanged.
bool readTextFile(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    *text = buffer.str();
    return true;
}

std::vector<std::uint8_t> bytesFromHex(const std::string& text) {
    std::vector<std::uint8_t> out;
    // Writing i + 1 < size() instead of subtracting from size() keeps an empty string from
    // wrapping around. "0aff1" gives 0a and ff.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}
