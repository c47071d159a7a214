#pragma once
// The failure reports of the core. Every failure inside the core is thrown as one of these; the client
// session turns them into printable status texts and error types, so the texts are formed by fixed rules:
//   - `Exception` thrown directly carries the bare message;
//   - a named subclass (declared with CRVN_EXCEPTION) reads "<class>: <detail>", or "<class>" alone when
//     made without a detail;
//   - a simple class (CRVN_SIMPLE_EXCEPTION) derives from std::exception and answers only its own name;
//   - `option_error` reads "<label>: option_error: <detail>";
//   - coded exceptions (`ErrorCode`) keep the text bare and carry an `Error::Type` in their code word.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "core/corvane/foundation/error_type.hpp"

namespace corvane {

class Exception : public std::exception {
public:
    explicit Exception(std::string text) noexcept : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& text() const noexcept { return text_; }

    // Replaces the text by "<label>: <old text>".
    void prepend_label(std::string_view label);
    // Removes a leading "<label>: " when present; any other text is left unchanged.
    void remove_label(std::string_view label);

private:
    std::string text_;
};

// Declares a named exception: "name: detail", or the bare name when made without a detail.
#define CRVN_EXCEPTION(C)                                                                                 \
    class C : public ::corvane::Exception {                                                              \
    public:                                                                                               \
        C() : ::corvane::Exception(#C) {}                                                                 \
        explicit C(std::string_view detail) : ::corvane::Exception(::corvane::detail::labelled(#C, detail)) \
        {                                                                                                 \
        }                                                                                                 \
    }

// Declares a simple exception that carries no text and answers its own name.
#define CRVN_SIMPLE_EXCEPTION(C)                                                   \
    class C : public std::exception {                                              \
    public:                                                                        \
        const char* what() const noexcept override { return #C; }                  \
    }

namespace detail {
std::string labelled(std::string_view label, std::string_view detail);
}

enum option_error_code : unsigned int {
    ERR_INVALID_OPTION_DNS = 0,
    ERR_INVALID_OPTION_CRYPTO = 1,
    ERR_INVALID_CONFIG = 2,
    ERR_INVALID_OPTION_PUSHED = 3,
    ERR_INVALID_OPTION_VAL = 4,
};

// Failure of the option model: "<label>: option_error: <detail>", where the label is the code's name,
// a caller's label, or "ERR_PROFILE_OPTION" for subclasses made from a detail alone.
class option_error : public Exception {
public:
    option_error(option_error_code code, std::string_view detail);
    option_error(std::string_view label, std::string_view detail);

    // Name of a code; a value outside the table gives "ERR_UNKNOWN" rather than reading past it.
    static const char* code2string(option_error_code code) noexcept;
    // The detail of one line of option_error text, for people: what follows its last "option_error: ";
    // any other text as it is.
    static std::string_view detail_of(std::string_view text) noexcept;
};

// Declares a subclass of option_error; made from a detail alone it takes the label "ERR_PROFILE_OPTION".
#define CRVN_OPTION_ERROR(C)                                                                           \
    class C : public ::corvane::option_error {                                                         \
    public:                                                                                            \
        C(::corvane::option_error_code code, std::string_view detail) : option_error(code, detail) {}  \
        explicit C(std::string_view detail) : option_error("ERR_PROFILE_OPTION", detail) {}            \
    }

// Exception carrying an error type in bits 0-30 of its code word and a fatal flag in bit 31. A code word
// of 0 carries no error type; readers then fall back to a type of their own.
class ExceptionCode : public std::exception {
public:
    Error::Type code() const noexcept { return static_cast<Error::Type>(code_ & 0x7fffffffu); }
    bool fatal() const noexcept { return (code_ & 0x80000000u) != 0; }
    std::uint32_t code_word() const noexcept { return code_; }

protected:
    ExceptionCode() noexcept = default;
    ExceptionCode(Error::Type code, bool fatal) noexcept { set_code(code, fatal); }
    void set_code(Error::Type code, bool fatal) noexcept
    {
        code_ = (static_cast<std::uint32_t>(code) & 0x7fffffffu) | (fatal ? 0x80000000u : 0u);
    }

private:
    std::uint32_t code_ = 0;
};

class ErrorCode : public ExceptionCode {
public:
    ErrorCode(Error::Type code, bool fatal, std::string text)
        : ExceptionCode(code, fatal), text_(std::move(text))
    {
    }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

}  // namespace corvane
