#pragma once
// The one error value of the project, and the early-return helper that goes with it.
#include <expected>
#include <string>
#include <utility>

#include "platform/text.h"

namespace palvenor {

// A failure as a whole sentence (or fragment) for people.
struct Error {
    std::string text;
};

// The failure of `text`, kept to one line: what it carries from outside (an address, a name, a
// program's output) cannot start a line of its own, as its control characters are written as escapes.
// The few texts of more than one line are made as an Error directly, their inserted values escaped.
inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{text::escape_controls(text)}); }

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
