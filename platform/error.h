#pragma once
// The one error value of the project, and the early-return helper that goes with it.
#include <expected>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "platform/text.h"

namespace palvenor {

// A failure as a whole sentence (or fragment) for people. A caller that acts on what kind of failure
// it is reads its kind, never its words: a value of the enum (`enum class ... : int`, 1-based) of the
// module that made it, with that enum's type, so kinds of two modules never meet; no kind for most.
struct Error {
    std::string text;
    int kind = 0;
    std::type_info const* kind_type = nullptr;
    bool operator==(Error const&) const = default;
};

// The failure of `text`, kept to one line: what it carries from outside (an address, a name, a
// program's output) cannot start a line of its own, as its control characters are written as escapes.
// The few texts of more than one line are made as an Error directly, their inserted values escaped.
inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{text::escape_controls(text)}); }

// The same with a kind.
template <class Kind>
    requires std::is_enum_v<Kind>
std::unexpected<Error> fail(Kind kind, std::string text) {
    return std::unexpected(Error{text::escape_controls(text), static_cast<int>(kind), &typeid(Kind)});
}

// `error` with a kind, its text as it is.
template <class Kind>
    requires std::is_enum_v<Kind>
Error with_kind(Error error, Kind kind) {
    error.kind = static_cast<int>(kind);
    error.kind_type = &typeid(Kind);
    return error;
}

// Whether `error` is of that kind.
template <class Kind>
    requires std::is_enum_v<Kind>
bool is(Error const& error, Kind kind) {
    return error.kind_type && *error.kind_type == typeid(Kind) && error.kind == static_cast<int>(kind);
}

}  // namespace palvenor

// TRY(expr): evaluates an std::expected; returns its error from the enclosing function, else yields
// the value. TRY_VOID for std::expected<void, E>.
#define TRY(...)                                                        \
    __extension__({                                                     \
        auto&& try_result_ = (__VA_ARGS__);                             \
        if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
        std::move(try_result_).value();                                 \
    })
#define TRY_VOID(...)                                                   \
    do {                                                                \
        auto&& try_result_ = (__VA_ARGS__);                             \
        if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    } while (0)
