#include "platform/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "platform/text.h"

namespace palvenor::json {

namespace {

// Shortest round-trip digits of a finite, non-zero magnitude and the decimal exponent of the first
// digit: value = 0.d1d2d3... * 10^point.
void shortest_digits(double v, std::string& digits, int& point) {
    // "1.2345e+02": to_chars in scientific form without a precision gives the shortest digits that
    // read back to the same value (fmt's "{:e}" would stop at six after the point).
    char buffer[64];
    auto const written = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(v), std::chars_format::scientific);
    std::string e(buffer, written.ptr);
    auto epos = e.find('e');
    std::string mant = e.substr(0, epos);
    int exp = std::atoi(e.c_str() + epos + 1);
    digits.clear();
    for (char c : mant)
        if (c != '.') digits.push_back(c);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    point = exp + 1;
}

// Positional notation without an exponent, with ".0" when no fraction is written (how found
// floating-point values are described in errors).
std::string describe_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string sign = std::signbit(v) ? "-" : "";
    if (v == 0) return sign + "0.0";
    std::string digits;
    int point;
    shortest_digits(v, digits, point);
    std::string out;
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return sign + out;
}

// The written form of a float: positional for moderate exponents, else "d.ddde±x".
std::string write_float(double v) {
    if (!std::isfinite(v)) return "null";
    std::string sign = std::signbit(v) ? "-" : "";
    if (v == 0) return sign + "0.0";
    std::string digits;
    int kk;
    shortest_digits(v, digits, kk);
    int length = static_cast<int>(digits.size());
    int k = kk - length;
    std::string out;
    if (0 <= k && kk <= 16) {
        out = digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
    } else if (0 < kk && kk <= 16) {
        out = digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
    } else if (length == 1) {
        out = fmt::format("{}e{}", digits, kk - 1);
    } else {
        out = fmt::format("{}.{}e{}", digits.substr(0, 1), digits.substr(1), kk - 1);
    }
    return sign + out;
}

// A text as a quoted, escaped literal, the way found strings are shown in errors.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
            else out.push_back(static_cast<char>(c));
        }
    }
    out += "\"";
    return out;
}

// A parsed number before it is given a type.
struct Number {
    enum class Tag { Unsigned, Signed, Float } tag;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    std::string describe() const {
        switch (tag) {
        case Tag::Unsigned: return fmt::format("integer `{}`", u);
        case Tag::Signed: return fmt::format("integer `{}`", i);
        case Tag::Float: return fmt::format("floating point `{}`", describe_float(f));
        }
        return {};
    }
    Value value() const {
        switch (tag) {
        case Tag::Unsigned: return Value(u);
        case Tag::Signed: return Value(i);
        case Tag::Float: return Value(f);
        }
        return {};
    }
};

std::string describe_value(Value const& v) {
    switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", describe_float(v.get<double>()));
    case Value::value_t::string: return "string " + debug_quoted(v.get_ref<std::string const&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "unit";
    }
}

std::string expecting(Shape const& shape) {
    switch (shape.kind) {
    case Kind::Any: return "any valid JSON value";
    case Kind::String: return "a string";
    case Kind::Boolean:
    case Kind::OptionalBoolean: return "a boolean";
    case Kind::U32: return "u32";
    case Kind::U64: return "u64";
    case Kind::Sequence: return "a sequence";
    case Kind::Map: return "a map";
    case Kind::Record: return "struct " + shape.name;
    case Kind::Nullable: return shape.element ? expecting(*shape.element) : "a value";
    }
    return {};
}

std::string invalid_type(std::string const& found, Shape const& shape) {
    return fmt::format("invalid type: {}, expected {}", found, expecting(shape));
}
std::string invalid_length(std::size_t n, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", n, expected);
}
std::string positional_expecting(Shape const& shape) {
    return fmt::format("struct {} with {} elements", shape.name, shape.fields.size());
}

// Checks a typed number against U32/U64; the error has no position yet.
std::expected<Value, std::string> typed_number(Number const& n, Shape const& shape) {
    std::uint64_t max = shape.kind == Kind::U32 ? 0xFFFFFFFFull : std::numeric_limits<std::uint64_t>::max();
    switch (n.tag) {
    case Number::Tag::Unsigned:
        if (n.u > max) return std::unexpected(fmt::format("invalid value: {}, expected {}", n.describe(), expecting(shape)));
        return Value(n.u);
    case Number::Tag::Signed:
        return std::unexpected(fmt::format("invalid value: {}, expected {}", n.describe(), expecting(shape)));
    case Number::Tag::Float:
        return std::unexpected(invalid_type(n.describe(), shape));
    }
    return std::unexpected(std::string("invalid number"));
}

// An error, with its position once one is known (line 0: not yet).
struct TextError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    std::string text() const {
        if (line == 0) return message;
        return fmt::format("{} at line {} column {}", message, line, column);
    }
};

template <class T>
using R = std::expected<T, TextError>;

// Counts down from one more than the deepest nesting allowed; reaching 0 is one level too deep.
constexpr int kDepthLimit = kMaxNesting + 1;

class TextReader {
public:
    explicit TextReader(std::string_view text) : m_s(text) {}

    R<Value> read(Shape const& shape) {
        switch (shape.kind) {
        case Kind::Any: return read_any();
        case Kind::String: return read_string(shape);
        case Kind::Boolean: return read_boolean(shape);
        case Kind::OptionalBoolean: return read_nullable(shape, *boolean_shape());
        case Kind::Nullable: return read_nullable(shape, *shape.element);
        case Kind::U32:
        case Kind::U64: return read_unsigned(shape);
        case Kind::Sequence:
        case Kind::Map:
        case Kind::Record: return read_container(shape);
        }
        return std::unexpected(error("invalid shape"));
    }

    // The string value of the member `key` of the object the text begins, as far as the text goes.
    std::optional<std::string> leading_string_member(std::string_view key) {
        if (whitespace() != '{') return std::nullopt;
        eat();
        --m_depth;
        for (bool first = true;;) {
            auto name = next_key(first);
            if (!name || !*name || !colon()) return std::nullopt;
            if (**name != key) {
                if (!read_any()) return std::nullopt;
                continue;
            }
            if (whitespace() != '"') return std::nullopt;
            eat();
            auto value = string_body();
            return value ? std::optional<std::string>(std::move(*value)) : std::nullopt;
        }
    }

    // After the value only whitespace may follow.
    R<void> end() {
        if (whitespace()) return std::unexpected(peek_error("trailing characters"));
        return {};
    }

private:
    static ShapePtr const& boolean_shape() {
        static ShapePtr const shape = boolean();
        return shape;
    }

    // -- cursor
    std::optional<unsigned char> peek() const {
        if (m_i < m_s.size()) return static_cast<unsigned char>(m_s[m_i]);
        return std::nullopt;
    }
    void eat() { ++m_i; }
    std::optional<unsigned char> next() {
        auto c = peek();
        if (c) ++m_i;
        return c;
    }
    std::optional<unsigned char> whitespace() {
        while (auto c = peek()) {
            if (*c == ' ' || *c == '\n' || *c == '\t' || *c == '\r') eat();
            else return c;
        }
        return std::nullopt;
    }

    // -- positions: the line from 1, the column = bytes read on that line
    TextError at(std::string message, std::size_t index) const {
        std::string_view before = m_s.substr(0, index);
        auto nl = before.rfind('\n');
        std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
        std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
        return TextError{std::move(message), line, index - start};
    }
    TextError error(std::string message) const { return at(std::move(message), m_i); }
    TextError peek_error(std::string message) const { return at(std::move(message), std::min(m_s.size(), m_i + 1)); }
    TextError fix(TextError e) const {
        if (e.line == 0) return error(std::move(e.message));
        return e;
    }
    static TextError unpositioned(std::string message) { return TextError{std::move(message)}; }

    // -- scalars
    R<void> ident(std::string_view rest) {
        for (char expected : rest) {
            auto c = next();
            if (!c) return std::unexpected(error("EOF while parsing a value"));
            if (*c != static_cast<unsigned char>(expected)) return std::unexpected(error("expected ident"));
        }
        return {};
    }

    static bool is_digit(std::optional<unsigned char> c) { return c && *c >= '0' && *c <= '9'; }

    // The number whose sign (if any) was already eaten.
    R<Number> number(bool positive) {
        std::size_t start = m_i;
        auto c = next();
        if (!c) return std::unexpected(error("EOF while parsing a value"));
        if (*c == '0') {
            if (is_digit(peek())) return std::unexpected(peek_error("invalid number"));
        } else if (*c >= '1' && *c <= '9') {
            while (is_digit(peek())) eat();
        } else {
            return std::unexpected(error("invalid number"));
        }
        bool is_float = false;
        if (peek() == '.') {
            eat();
            is_float = true;
            if (!is_digit(peek())) {
                if (peek()) return std::unexpected(peek_error("invalid number"));
                return std::unexpected(peek_error("EOF while parsing a value"));
            }
            while (is_digit(peek())) eat();
        }
        if (peek() == 'e' || peek() == 'E') {
            eat();
            is_float = true;
            if (peek() == '+' || peek() == '-') eat();
            auto d = next();
            if (!d) return std::unexpected(error("EOF while parsing a value"));
            if (*d < '0' || *d > '9') return std::unexpected(error("invalid number"));
            while (is_digit(peek())) eat();
        }
        std::string token(m_s.substr(start, m_i - start));
        if (!is_float) {
            // Whole numbers: unsigned when positive, signed when negative, else (too large) float.
            std::uint64_t acc = 0;
            bool overflow = false;
            for (char d : token) {
                auto digit = static_cast<std::uint64_t>(d - '0');
                if (acc > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                    overflow = true;
                    break;
                }
                acc = acc * 10 + digit;
            }
            if (!overflow) {
                if (positive) return Number{Number::Tag::Unsigned, acc};
                if (acc == 0) return Number{Number::Tag::Float, 0, 0, -0.0};
                if (acc <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
                    auto neg = acc == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                                   ? std::numeric_limits<std::int64_t>::min()
                                   : -static_cast<std::int64_t>(acc);
                    return Number{Number::Tag::Signed, 0, neg};
                }
            }
        }
        double f = std::strtod(token.c_str(), nullptr);
        if (std::isinf(f)) return std::unexpected(error("number out of range"));
        return Number{Number::Tag::Float, 0, 0, positive ? f : -f};
    }

    R<int> hex4() {
        int n = 0;
        for (int k = 0; k < 4; ++k) {
            auto c = next();
            if (!c) return std::unexpected(error("EOF while parsing a string"));
            int d;
            if (*c >= '0' && *c <= '9') d = *c - '0';
            else if (*c >= 'a' && *c <= 'f') d = *c - 'a' + 10;
            else if (*c >= 'A' && *c <= 'F') d = *c - 'A' + 10;
            else return std::unexpected(error("invalid escape"));
            n = n * 16 + d;
        }
        return n;
    }

    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // The string whose opening quote was already eaten.
    R<std::string> string_body() {
        std::string out;
        std::size_t run_start = m_i;
        auto flush = [&]() -> R<void> {
            std::string_view run = m_s.substr(run_start, m_i - run_start);
            if (!text::is_valid_utf8(run)) return std::unexpected(error("invalid unicode code point"));
            out.append(run);
            return {};
        };
        for (;;) {
            auto c = peek();
            if (!c) return std::unexpected(error("EOF while parsing a string"));
            if (*c == '"') {
                TRY_VOID(flush());
                eat();
                return out;
            }
            if (*c == '\\') {
                TRY_VOID(flush());
                eat();
                auto e = next();
                if (!e) return std::unexpected(error("EOF while parsing a string"));
                switch (*e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    int n1 = TRY(hex4());
                    std::uint32_t cp = static_cast<std::uint32_t>(n1);
                    if (n1 >= 0xDC00 && n1 <= 0xDFFF) {
                        return std::unexpected(error("lone leading surrogate in hex escape"));
                    }
                    if (n1 >= 0xD800 && n1 <= 0xDBFF) {
                        if (next() != '\\') return std::unexpected(error("unexpected end of hex escape"));
                        if (next() != 'u') return std::unexpected(error("unexpected end of hex escape"));
                        int n2 = TRY(hex4());
                        if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
                        cp = 0x10000 + ((static_cast<std::uint32_t>(n1) - 0xD800) << 10) + (static_cast<std::uint32_t>(n2) - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: return std::unexpected(error("invalid escape"));
                }
                run_start = m_i;
                continue;
            }
            if (*c < 0x20) {
                eat();
                return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
            }
            eat();
        }
    }

    // The description of the value at the cursor for "invalid type" (scalars are read past).
    TextError peek_invalid_type(Shape const& shape) {
        auto c = *peek();
        std::string found;
        switch (c) {
        case 'n': {
            eat();
            if (auto r = ident("ull"); !r) return r.error();
            found = "null";
            break;
        }
        case 't': {
            eat();
            if (auto r = ident("rue"); !r) return r.error();
            found = "boolean `true`";
            break;
        }
        case 'f': {
            eat();
            if (auto r = ident("alse"); !r) return r.error();
            found = "boolean `false`";
            break;
        }
        case '-': {
            eat();
            auto n = number(false);
            if (!n) return n.error();
            found = n->describe();
            break;
        }
        case '"': {
            eat();
            auto s = string_body();
            if (!s) return s.error();
            found = "string " + debug_quoted(*s);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (c >= '0' && c <= '9') {
                auto n = number(true);
                if (!n) return n.error();
                found = n->describe();
                break;
            }
            return peek_error("expected value");
        }
        return unpositioned(invalid_type(found, shape));
    }

    R<Value> read_string(Shape const& shape) {
        auto c = whitespace();
        if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
        if (*c == '"') {
            eat();
            auto s = string_body();
            if (!s) return std::unexpected(fix(s.error()));
            return Value(std::move(*s));
        }
        return std::unexpected(fix(peek_invalid_type(shape)));
    }

    R<Value> read_boolean(Shape const& shape) {
        auto c = whitespace();
        if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
        if (*c == 't' || *c == 'f') {
            eat();
            auto r = ident(*c == 't' ? "rue" : "alse");
            if (!r) return std::unexpected(r.error());
            return Value(*c == 't');
        }
        return std::unexpected(fix(peek_invalid_type(shape)));
    }

    R<Value> read_nullable(Shape const&, Shape const& element) {
        if (whitespace() == 'n') {
            eat();
            TRY_VOID(ident("ull"));
            return Value(nullptr);
        }
        return read(element);
    }

    R<Value> read_unsigned(Shape const& shape) {
        auto c = whitespace();
        if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
        R<Value> result;
        if (*c == '-' || (*c >= '0' && *c <= '9')) {
            bool positive = *c != '-';
            if (!positive) eat();
            auto n = number(positive);
            if (!n) return std::unexpected(n.error());
            auto typed = typed_number(*n, shape);
            if (!typed) result = std::unexpected(unpositioned(typed.error()));
            else result = std::move(*typed);
        } else {
            result = std::unexpected(peek_invalid_type(shape));
        }
        if (!result) return std::unexpected(fix(result.error()));
        return result;
    }

    R<Value> read_any() {
        auto c = whitespace();
        if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
        R<Value> result;
        switch (*c) {
        case 'n':
            eat();
            if (auto r = ident("ull"); !r) return std::unexpected(r.error());
            result = Value(nullptr);
            break;
        case 't':
        case 'f':
            eat();
            if (auto r = ident(*c == 't' ? "rue" : "alse"); !r) return std::unexpected(r.error());
            result = Value(*c == 't');
            break;
        case '"': {
            eat();
            auto s = string_body();
            if (!s) return std::unexpected(s.error());
            result = Value(std::move(*s));
            break;
        }
        case '[':
        case '{': {
            static Shape const any_seq{Kind::Sequence, any()};
            static Shape const any_map{Kind::Map, any()};
            return read_container(*c == '[' ? any_seq : any_map);
        }
        default:
            if (*c == '-' || (*c >= '0' && *c <= '9')) {
                bool positive = *c != '-';
                if (!positive) eat();
                auto n = number(positive);
                if (!n) return std::unexpected(n.error());
                result = n->value();
                break;
            }
            return std::unexpected(peek_error("expected value"));
        }
        return result;
    }

    // -- containers: sequence and map access

    // Moves to the next element of an array; false at its end.
    R<bool> next_element(bool& first) {
        auto c = whitespace();
        if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
        if (*c == ']') return false;
        if (*c == ',' && !first) {
            eat();
            c = whitespace();
        } else if (first) {
            first = false;
        } else {
            return std::unexpected(peek_error("expected `,` or `]`"));
        }
        if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
        if (*c == ']') return std::unexpected(peek_error("trailing comma"));
        return true;
    }

    // Moves to the next key of an object and reads it; std::nullopt at its end.
    R<std::optional<std::string>> next_key(bool& first) {
        auto c = whitespace();
        if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
        if (*c == '}') return std::optional<std::string>{};
        if (*c == ',' && !first) {
            eat();
            c = whitespace();
        } else if (first) {
            first = false;
        } else {
            return std::unexpected(peek_error("expected `,` or `}`"));
        }
        if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
        if (*c == '}') return std::unexpected(peek_error("trailing comma"));
        if (*c != '"') return std::unexpected(peek_error("key must be a string"));
        eat();
        auto key = string_body();
        if (!key) return std::unexpected(key.error());
        return std::optional<std::string>{std::move(*key)};
    }

    R<void> colon() {
        auto c = whitespace();
        if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
        if (*c != ':') return std::unexpected(peek_error("expected `:`"));
        eat();
        return {};
    }

    R<void> end_seq() {
        auto c = whitespace();
        if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
        if (*c == ']') {
            eat();
            return {};
        }
        if (*c == ',') {
            eat();
            if (whitespace() == ']') return std::unexpected(peek_error("trailing comma"));
        }
        return std::unexpected(peek_error("trailing characters"));
    }

    R<void> end_map() {
        auto c = whitespace();
        if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
        if (*c == '}') {
            eat();
            return {};
        }
        if (*c == ',') return std::unexpected(peek_error("trailing comma"));
        return std::unexpected(peek_error("trailing characters"));
    }

    R<Value> visit_sequence(Shape const& shape) {
        Value out = Value::array();
        bool first = true;
        for (;;) {
            bool more = TRY(next_element(first));
            if (!more) return out;
            out.push_back(TRY(read(*shape.element)));
        }
    }

    R<Value> visit_map(Shape const& shape) {
        Value out = Value::object();
        bool first = true;
        for (;;) {
            auto key = TRY(next_key(first));
            if (!key) return out;
            TRY_VOID(colon());
            out[*key] = TRY(read(*shape.element));
        }
    }

    R<Value> visit_record_positional(Shape const& shape) {
        Value out = Value::object();
        bool first = true;
        for (std::size_t k = 0; k < shape.fields.size(); ++k) {
            auto const& field = shape.fields[k];
            bool more = TRY(next_element(first));
            if (more) {
                out[field.name] = TRY(read(*field.shape));
            } else if (field.when_missing) {
                out[field.name] = *field.when_missing;
            } else {
                return std::unexpected(unpositioned(invalid_length(k, positional_expecting(shape))));
            }
        }
        return out;
    }

    R<Value> visit_record_keyed(Shape const& shape) {
        std::vector<std::optional<Value>> seen(shape.fields.size());
        bool first = true;
        for (;;) {
            auto key = TRY(next_key(first));
            if (!key) break;
            auto it = std::find_if(shape.fields.begin(), shape.fields.end(),
                                   [&](Field const& f) { return f.name == *key; });
            if (it == shape.fields.end()) {
                TRY_VOID(colon());
                TRY(read_any());
                continue;
            }
            auto k = static_cast<std::size_t>(it - shape.fields.begin());
            if (seen[k]) return std::unexpected(unpositioned(fmt::format("duplicate field `{}`", *key)));
            TRY_VOID(colon());
            seen[k] = TRY(read(*it->shape));
        }
        Value out = Value::object();
        for (std::size_t k = 0; k < shape.fields.size(); ++k) {
            auto const& field = shape.fields[k];
            if (seen[k]) out[field.name] = std::move(*seen[k]);
            else if (field.when_missing) out[field.name] = *field.when_missing;
            else return std::unexpected(unpositioned(fmt::format("missing field `{}`", field.name)));
        }
        return out;
    }

    R<Value> read_container(Shape const& shape) {
        auto c = whitespace();
        if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
        bool array_form = *c == '[' && (shape.kind == Kind::Sequence || (shape.kind == Kind::Record && shape.positional));
        bool object_form = *c == '{' && (shape.kind == Kind::Map || shape.kind == Kind::Record);
        R<Value> result;
        if (array_form || object_form) {
            if (--m_depth == 0) return std::unexpected(peek_error("recursion limit exceeded"));
            eat();
            R<Value> visited;
            if (shape.kind == Kind::Sequence) visited = visit_sequence(shape);
            else if (shape.kind == Kind::Map) visited = visit_map(shape);
            else if (array_form) visited = visit_record_positional(shape);
            else visited = visit_record_keyed(shape);
            ++m_depth;
            auto ended = array_form ? end_seq() : end_map();
            if (!visited) result = std::unexpected(visited.error());
            else if (!ended) result = std::unexpected(ended.error());
            else result = std::move(visited);
        } else {
            result = std::unexpected(peek_invalid_type(shape));
        }
        if (!result) return std::unexpected(fix(result.error()));
        return result;
    }

    std::string_view m_s;
    std::size_t m_i = 0;
    int m_depth = kDepthLimit;
};

std::expected<Value, std::string> read_value(Value const& v, Shape const& shape) {
    using VT = Value::value_t;
    switch (shape.kind) {
    case Kind::Any: return v;
    case Kind::String:
        if (v.is_string()) return v;
        return std::unexpected(invalid_type(describe_value(v), shape));
    case Kind::Boolean:
        if (v.is_boolean()) return v;
        return std::unexpected(invalid_type(describe_value(v), shape));
    case Kind::OptionalBoolean:
        if (v.is_null() || v.is_boolean()) return v;
        return std::unexpected(invalid_type(describe_value(v), shape));
    case Kind::Nullable:
        if (v.is_null()) return v;
        return read_value(v, *shape.element);
    case Kind::U32:
    case Kind::U64: {
        Number n{};
        if (v.type() == VT::number_unsigned) n = Number{Number::Tag::Unsigned, v.get<std::uint64_t>()};
        else if (v.type() == VT::number_integer && v.get<std::int64_t>() >= 0)
            n = Number{Number::Tag::Unsigned, static_cast<std::uint64_t>(v.get<std::int64_t>())};
        else if (v.type() == VT::number_integer) n = Number{Number::Tag::Signed, 0, v.get<std::int64_t>()};
        else if (v.type() == VT::number_float) n = Number{Number::Tag::Float, 0, 0, v.get<double>()};
        else return std::unexpected(invalid_type(describe_value(v), shape));
        return typed_number(n, shape);
    }
    case Kind::Sequence: {
        if (!v.is_array()) return std::unexpected(invalid_type(describe_value(v), shape));
        Value out = Value::array();
        for (auto const& e : v) {
            auto r = read_value(e, *shape.element);
            if (!r) return r;
            out.push_back(std::move(*r));
        }
        return out;
    }
    case Kind::Map: {
        if (!v.is_object()) return std::unexpected(invalid_type(describe_value(v), shape));
        Value out = Value::object();
        for (auto const& [key, e] : v.items()) {
            auto r = read_value(e, *shape.element);
            if (!r) return r;
            out[key] = std::move(*r);
        }
        return out;
    }
    case Kind::Record: {
        Value out = Value::object();
        if (v.is_array() && shape.positional) {
            for (std::size_t k = 0; k < shape.fields.size(); ++k) {
                auto const& field = shape.fields[k];
                if (k < v.size()) {
                    auto r = read_value(v[k], *field.shape);
                    if (!r) return r;
                    out[field.name] = std::move(*r);
                } else if (field.when_missing) {
                    out[field.name] = *field.when_missing;
                } else {
                    return std::unexpected(invalid_length(k, positional_expecting(shape)));
                }
            }
            if (v.size() > shape.fields.size()) return std::unexpected(invalid_length(v.size(), "fewer elements in array"));
            return out;
        }
        if (!v.is_object()) return std::unexpected(invalid_type(describe_value(v), shape));
        for (auto const& field : shape.fields) {
            auto it = v.find(field.name);
            if (it != v.end()) {
                auto r = read_value(*it, *field.shape);
                if (!r) return r;
                out[field.name] = std::move(*r);
            } else if (field.when_missing) {
                out[field.name] = *field.when_missing;
            } else {
                return std::unexpected(fmt::format("missing field `{}`", field.name));
            }
        }
        return out;
    }
    }
    return std::unexpected(std::string("invalid shape"));
}

void write_string(std::string& out, std::string_view raw) {
    std::string repaired;
    if (!text::is_valid_utf8(raw)) {
        repaired = text::decode_utf8_lossy(raw);
        raw = repaired;
    }
    out.push_back('"');
    for (unsigned char c : raw) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) out += fmt::format("\\u{:04x}", c);
            else out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

void write_value(std::string& out, Value const& v, int level, bool pretty) {
    auto newline = [&](int lvl) {
        if (!pretty) return;
        out.push_back('\n');
        out.append(static_cast<std::size_t>(lvl) * 2, ' ');
    };
    switch (v.type()) {
    case Value::value_t::null: out += "null"; break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_unsigned: out += fmt::format("{}", v.get<std::uint64_t>()); break;
    case Value::value_t::number_integer: out += fmt::format("{}", v.get<std::int64_t>()); break;
    case Value::value_t::number_float: out += write_float(v.get<double>()); break;
    case Value::value_t::string: write_string(out, v.get_ref<std::string const&>()); break;
    case Value::value_t::array: {
        if (v.empty()) {
            out += "[]";
            break;
        }
        out.push_back('[');
        bool first = true;
        for (auto const& e : v) {
            if (!first) out.push_back(',');
            first = false;
            newline(level + 1);
            write_value(out, e, level + 1, pretty);
        }
        newline(level);
        out.push_back(']');
        break;
    }
    case Value::value_t::object: {
        if (v.empty()) {
            out += "{}";
            break;
        }
        out.push_back('{');
        bool first = true;
        for (auto const& [key, e] : v.items()) {
            if (!first) out.push_back(',');
            first = false;
            newline(level + 1);
            write_string(out, key);
            out += pretty ? ": " : ":";
            write_value(out, e, level + 1, pretty);
        }
        newline(level);
        out.push_back('}');
        break;
    }
    default: out += "null"; break;
    }
}

// Whether arrays and objects in `text` nest deeper than `limit` (strings skipped). Exact for JSON
// text; for text that is not JSON the answer only says whether a reader may stop early.
bool nests_deeper_than(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

Value parse_or_discarded(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos ||
        nests_deeper_than(text, kMaxNesting))
        return Value(Value::value_t::discarded);
    return Value::parse(text.begin(), text.end(), nullptr, false);
}

std::optional<std::string> leading_string_member(std::string_view start, std::string_view key) {
    return TextReader(start).leading_string_member(key);
}

std::expected<Value, Error> read_strict(std::string_view text) {
    return read_shaped(text, *any());
}

ShapePtr any() {
    static ShapePtr const s = std::make_shared<Shape const>(Shape{Kind::Any});
    return s;
}
ShapePtr string() {
    static ShapePtr const s = std::make_shared<Shape const>(Shape{Kind::String});
    return s;
}
ShapePtr boolean() {
    static ShapePtr const s = std::make_shared<Shape const>(Shape{Kind::Boolean});
    return s;
}
ShapePtr optional_boolean() {
    static ShapePtr const s = std::make_shared<Shape const>(Shape{Kind::OptionalBoolean});
    return s;
}
ShapePtr u32() {
    static ShapePtr const s = std::make_shared<Shape const>(Shape{Kind::U32});
    return s;
}
ShapePtr u64() {
    static ShapePtr const s = std::make_shared<Shape const>(Shape{Kind::U64});
    return s;
}
ShapePtr sequence(ShapePtr element) { return std::make_shared<Shape const>(Shape{Kind::Sequence, std::move(element)}); }
ShapePtr map(ShapePtr element) { return std::make_shared<Shape const>(Shape{Kind::Map, std::move(element)}); }
ShapePtr nullable(ShapePtr element) { return std::make_shared<Shape const>(Shape{Kind::Nullable, std::move(element)}); }
ShapePtr record(std::string name, std::vector<Field> fields, bool positional) {
    return std::make_shared<Shape const>(Shape{Kind::Record, nullptr, std::move(name), std::move(fields), positional});
}
Field required(std::string name, ShapePtr shape) { return Field{std::move(name), std::move(shape), std::nullopt}; }
Field with_default(std::string name, ShapePtr shape, Value when_missing) {
    return Field{std::move(name), std::move(shape), std::move(when_missing)};
}

std::expected<Value, Error> read_shaped(std::string_view text, Shape const& shape) {
    TextReader reader(text);
    auto value = reader.read(shape);
    if (!value) return fail(value.error().text());
    auto ended = reader.end();
    if (!ended) return fail(ended.error().text());
    return std::move(*value);
}

std::expected<Value, Error> read_shaped(Value const& value, Shape const& shape) {
    auto r = read_value(value, shape);
    if (!r) return fail(std::move(r.error()));
    return std::move(*r);
}

std::string string_field(Value const& record, std::string_view key) {
    return record.at(key).get<std::string>();
}

Value strings_value(std::vector<std::string> const& texts) {
    Value out = Value::array();
    for (auto const& t : texts) out.push_back(t);
    return out;
}

std::string write_pretty(Value const& value) {
    std::string out;
    write_value(out, value, 0, true);
    return out;
}

std::string write_compact(Value const& value) {
    std::string out;
    write_value(out, value, 0, false);
    return out;
}

bool swap_remove(Value& object, std::string_view key) {
    if (!object.is_object()) return false;
    auto& members = object.get_ref<Value::object_t&>();
    auto it = std::find_if(members.begin(), members.end(), [&](auto const& m) { return m.first == key; });
    if (it == members.end()) return false;
    auto index = static_cast<std::size_t>(it - members.begin());
    auto last = members.size() - 1;
    if (index == last) {
        members.erase(it);
        return true;
    }
    Value::object_t rebuilt;
    for (std::size_t k = 0; k < last; ++k) {
        auto& source = *(members.begin() + static_cast<std::ptrdiff_t>(k == index ? last : k));
        rebuilt.emplace(source.first, std::move(source.second));
    }
    members = std::move(rebuilt);
    return true;
}

}  // namespace palvenor::json

namespace palvenor::json {

bool is_set(Value const& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<std::string const&>().empty();
    return !v.is_discarded();
}

bool is_set(Value const* v) { return v != nullptr && is_set(*v); }

Value const* member(Value const& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

Value const& member_or_null(Value const& object, std::string_view key) {
    static Value const null_value;
    auto const* v = member(object, key);
    return v != nullptr ? *v : null_value;
}

std::string_view text_or_empty(Value const& object, std::string_view key) {
    auto const* v = member(object, key);
    if (v == nullptr || !v->is_string()) return {};
    return v->get_ref<std::string const&>();
}

std::string string_or_empty(Value const& object, std::string_view key) {
    return std::string(text_or_empty(object, key));
}

std::string trimmed_or_empty(Value const& object, std::string_view key) {
    return std::string(text::trim_white_space(text_or_empty(object, key)));
}

std::optional<double> number(Value const& v) {
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
}

std::uint64_t rounded_u64(double x) {
    if (!(x > 0)) return 0;
    double const r = std::round(x);
    if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(r);
}

std::int64_t rounded_i64(double x) {
    if (std::isnan(x)) return 0;
    double const r = std::round(x);
    if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

std::optional<std::uint64_t> usable_count(Value const& v) {
    auto x = number(v);
    if (!x || !std::isfinite(*x) || *x < 0) return std::nullopt;
    return rounded_u64(*x);
}

}  // namespace palvenor::json
