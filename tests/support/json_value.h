// A small JSON reader for the tests' data files (the conformance vectors, the tools' reports):
// objects, arrays, strings, numbers (integers, and fractions without an exponent), booleans and
// null. Malformed input gives a null value and an error text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class JsonValue {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };

    // Parses a whole document; on failure returns a null value and sets *error.
    static JsonValue parse(const std::string& text, std::string* error);

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::Null; }
    bool has(const std::string& key) const { return object_.count(key) != 0; }

    // Members and elements; a missing one is a null value.
    const JsonValue& operator[](const std::string& key) const;
    const JsonValue& operator[](std::size_t index) const;
    std::size_t size() const { return kind_ == Kind::Array ? array_.size() : object_.size(); }

    bool asBool() const { return bool_; }
    std::int64_t asInt() const { return number_; } // a fraction's integer part
    double asDouble() const { return double_; }
    const std::string& asString() const { return string_; }
    const std::vector<JsonValue>& elements() const { return array_; }

private:
    friend class JsonParser;
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    std::int64_t number_ = 0;
    double double_ = 0;
    std::string string_;
    std::vector<JsonValue> array_;
    std::map<std::string, JsonValue> object_;
};

// Reads a whole file; false when it cannot be read.
bool readTextFile(const std::string& path, std::string* text);

// The bytes of a hex string from a data file (two digits a byte; a trailing odd digit is ignored).
std::vector<std::uint8_t> bytesFromHex(const std::string& text);
