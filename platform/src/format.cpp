// Formatted text as the kernel's C run-time writes it, narrow and wide: _vsnprintf, _vsnwprintf and
// _snwprintf, and through _vsnprintf the debugger output of DbgPrint and DbgPrintEx.
//
// A directive is %[flags][width][.precision][size]type:
//   flags      -  left-justify;  +  sign on positive numbers;  space  a blank in place of a +;
//              0  pad with zeros (text too, as the run-time does);  #  0x or 0X before a non-zero
//              hex number, a leading 0 on an octal one
//   width      digits, or * for an int argument (a negative one means left-justified)
//   precision  .digits, or .* (a negative argument means none): the least number of digits of an
//              integer (the 0 flag then no longer pads), the most characters taken from a string
//   size       h: short, or narrow text;  l: 32-bit long, or wide text;  w: wide text;
//              ll, I64: 64-bit;  I32: 32-bit;  I: pointer-sized (64-bit)
//   type       d i u o x X: integers;  p: a pointer as 16 upper-case hex digits;  c C: a character;
//              s S: a terminated string;  Z: a counted string;  %: a percent sign
//
// Text follows the run-time's rule: s and c are text of the format's own width, S and C of the
// other width; h makes any of them narrow, l and w wide (so %ws and %hs mean the same in both).
// %Z takes an ANSI_STRING, or a UNICODE_STRING with w or l (%wZ). A null string pointer, a null
// counted-string pointer and a counted string with a null buffer all print "(null)", the run-time's
// text for a null %s; an empty counted string prints nothing. Precision counts the characters
// taken from the argument, width the characters written.
//
// The platform's multibyte code page is UTF-8: wide text in narrow output is encoded as UTF-8 (a
// lone surrogate becomes U+FFFD) and narrow text in wide output is decoded from it (a byte that
// starts no valid sequence becomes U+FFFD). Wide text in narrow output needs the conversion
// tables, which are pageable: the verifier reports it above PASSIVE_LEVEL.
//
// Floating point (kernel code cannot format it without saving the floating-point state) and %n
// are not supported: the verifier reports them and the directive prints its letter without taking
// an argument. Any other letter after a directive's prefix prints as it is, as the run-time does;
// an incomplete directive at the end of the format prints nothing.
//
// At most Count characters are written. When the text fits, the number of characters is returned
// and a terminator follows if there is room for one; when it does not, the buffer holds the first
// Count characters, no terminator, and -1 is returned.

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "iop.h"
#include "nt/kernel.h"
#include "platform/verifier.h"

namespace platform::format {
namespace {

constexpr ULONG kIrqlNotLessOrEqual = 0x0A;
constexpr char16_t kReplacement = 0xFFFD;

enum : unsigned {
    kLeft = 1,
    kSign = 2,
    kBlank = 4,
    kZero = 8,
    kAlternate = 16,
};

// What a directive says before its type letter.
struct Options {
    unsigned flags = 0;
    size_t width = 0;
    int precision = -1;  // none
    bool shortSize = false;
    bool longSize = false;
    bool wideSize = false;
    bool size64 = false;
};

// The caller's buffer: takes characters until it is full, then notes that the text did not fit.
template <class C>
class Output {
public:
    Output(C* buffer, size_t count) : buffer_(buffer), count_(count) {}

    void Put(C c) {
        if (written_ < count_) {
            buffer_[written_++] = c;
        } else {
            overflow_ = true;
        }
    }
    void Repeat(C c, size_t n) {
        for (; n > 0 && !overflow_; n--) {
            Put(c);
        }
    }
    void Append(std::basic_string_view<C> text) {
        for (C c : text) {
            if (overflow_) {
                return;
            }
            Put(c);
        }
    }
    size_t Written() const { return written_; }
    bool Overflow() const { return overflow_; }

private:
    C* buffer_;
    size_t count_;
    size_t written_ = 0;
    bool overflow_ = false;
};

void EncodeUtf8(std::string& out, char32_t c) {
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

bool IsHighSurrogate(char32_t c) {
    return c >= 0xD800 && c < 0xDC00;
}

bool IsLowSurrogate(char32_t c) {
    return c >= 0xDC00 && c < 0xE000;
}

// Wide text into output of either width.
void AppendWide(std::u16string& out, const char16_t* text, size_t length) {
    out.append(text, length);
}

void AppendWide(std::string& out, const char16_t* text, size_t length) {
    for (size_t i = 0; i < length; i++) {
        char32_t c = text[i];
        if (IsHighSurrogate(c) && i + 1 < length && IsLowSurrogate(text[i + 1])) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            i++;
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            c = kReplacement;
        }
        EncodeUtf8(out, c);
    }
}

// Narrow text into output of either width.
void AppendNarrow(std::string& out, const char* text, size_t length) {
    out.append(text, length);
}

void AppendNarrow(std::u16string& out, const char* text, size_t length) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < length;) {
        unsigned char lead = bytes[i];
        size_t extra = lead < 0x80            ? 0
                       : (lead & 0xE0) == 0xC0 ? 1
                       : (lead & 0xF0) == 0xE0 ? 2
                       : (lead & 0xF8) == 0xF0 ? 3
                                               : 4;  // not a lead byte
        char32_t c = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
        bool valid = extra < 4 && i + extra < length;
        for (size_t k = 1; valid && k <= extra; k++) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                valid = false;
            } else {
                c = (c << 6) | (bytes[i + k] & 0x3F);
            }
        }
        // Shortest form only, no surrogates, nothing past the last code point.
        static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (valid && extra > 0 && (c < kLeast[extra] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))) {
            valid = false;
        }
        if (!valid) {
            out += kReplacement;
            i++;
            continue;
        }
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += extra + 1;
    }
}

// One pass over a format. C is the width of both the format and the output.
template <class C>
class Formatter {
public:
    using Text = std::basic_string<C>;

    Formatter(Output<C>& out, va_list& args) : out_(out), args_(args) {}

    void Run(const C* p) {
        while (*p != 0 && !out_.Overflow()) {
            if (*p != '%') {
                out_.Put(*p++);
                continue;
            }
            const C* start = p++;
            Options options;
            p = ParseOptions(p, &options);
            C type = *p;
            if (type == 0) {
                return;
            }
            p++;
            Directive(options, type, start, p);
        }
    }

    // The first directive that converted wide text into narrow output, and the first unsupported
    // one, as written in the format (empty when there was none).
    std::string WideDirective;
    std::string UnsupportedDirective;

private:
    static constexpr bool kNarrow = sizeof(C) == 1;

    static std::string Spelling(const C* start, const C* end) {
        std::string text;
        for (const C* c = start; c != end; c++) {
            text += static_cast<char>(*c);
        }
        return text;
    }

    // Digits, clamped at INT_MAX.
    static const C* ParseNumber(const C* p, int* value) {
        long long n = 0;
        for (; *p >= '0' && *p <= '9'; p++) {
            n = n * 10 + (*p - '0');
            if (n > INT_MAX) {
                n = INT_MAX;
            }
        }
        *value = static_cast<int>(n);
        return p;
    }

    const C* ParseOptions(const C* p, Options* options) {
        for (bool more = true; more;) {
            switch (*p) {
            case '-':
                options->flags |= kLeft;
                break;
            case '+':
                options->flags |= kSign;
                break;
            case ' ':
                options->flags |= kBlank;
                break;
            case '0':
                options->flags |= kZero;
                break;
            case '#':
                options->flags |= kAlternate;
                break;
            default:
                more = false;
                continue;
            }
            p++;
        }
        int width = 0;
        if (*p == '*') {
            p++;
            width = va_arg(args_, int);
            if (width < 0) {
                options->flags |= kLeft;
                width = width == INT_MIN ? INT_MAX : -width;
            }
        } else {
            p = ParseNumber(p, &width);
        }
        options->width = static_cast<size_t>(width);
        if (*p == '.') {
            p++;
            if (*p == '*') {
                p++;
                int precision = va_arg(args_, int);
                options->precision = precision < 0 ? -1 : precision;
            } else {
                p = ParseNumber(p, &options->precision);
            }
        }
        for (bool more = true; more;) {
            switch (*p) {
            case 'h':
                options->shortSize = true;
                p++;
                break;
            case 'l':
                if (p[1] == 'l') {
                    options->size64 = true;
                    p += 2;
                } else {
                    options->longSize = true;
                    p++;
                }
                break;
            case 'w':
                options->wideSize = true;
                p++;
                break;
            case 'I':
                if (p[1] == '6' && p[2] == '4') {
                    options->size64 = true;
                    p += 3;
                } else if (p[1] == '3' && p[2] == '2') {
                    options->size64 = false;
                    p += 3;
                } else {
                    options->size64 = true;  // pointer-sized
                    p++;
                }
                break;
            default:
                more = false;
                break;
            }
        }
        return p;
    }

    // True when a text directive takes narrow text: h says narrow, l and w wide; otherwise the
    // lower-case letter means the format's own width and the capital the other one.
    bool NarrowText(const Options& options, bool lowerCase) const {
        if (options.shortSize) {
            return true;
        }
        if (options.longSize || options.wideSize) {
            return false;
        }
        return lowerCase ? kNarrow : !kNarrow;
    }

    void Directive(const Options& options, C type, const C* start, const C* end) {
        switch (type) {
        case 'd':
        case 'i':
            Integer(options, true, 10, false);
            return;
        case 'u':
            Integer(options, false, 10, false);
            return;
        case 'o':
            Integer(options, false, 8, false);
            return;
        case 'x':
            Integer(options, false, 16, false);
            return;
        case 'X':
            Integer(options, false, 16, true);
            return;
        case 'p': {
            Options pointer = options;
            pointer.precision = 2 * sizeof(void*);
            auto value = reinterpret_cast<uintptr_t>(va_arg(args_, void*));
            FormatInteger(pointer, value, false, false, 16, true);
            return;
        }
        case 'c':
        case 'C':
            Character(options, NarrowText(options, type == 'c'), start, end);
            return;
        case 's':
        case 'S':
            String(options, NarrowText(options, type == 's'), start, end);
            return;
        case 'Z':
            CountedString(options, !(options.wideSize || options.longSize), start, end);
            return;
        case '%':
            out_.Put('%');
            return;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
        case 'n':
            if (UnsupportedDirective.empty()) {
                UnsupportedDirective = Spelling(start, end);
            }
            out_.Put(type);
            return;
        default:
            out_.Put(type);
            return;
        }
    }

    void Integer(const Options& options, bool isSigned, unsigned radix, bool upper) {
        uint64_t magnitude = 0;
        bool negative = false;
        if (options.size64) {
            long long value = va_arg(args_, long long);
            negative = isSigned && value < 0;
            magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        } else {
            int value = va_arg(args_, int);
            if (options.shortSize) {
                value = isSigned ? static_cast<short>(value) : static_cast<unsigned short>(value);
            }
            negative = isSigned && value < 0;
            magnitude = negative ? 0 - static_cast<uint64_t>(static_cast<int64_t>(value))
                                 : static_cast<uint64_t>(static_cast<unsigned>(value));
        }
        FormatInteger(options, magnitude, negative, isSigned, radix, upper);
    }

    void FormatInteger(const Options& options, uint64_t magnitude, bool negative, bool isSigned, unsigned radix,
                       bool upper) {
        unsigned flags = options.flags;
        size_t precision = 1;
        if (options.precision >= 0) {
            precision = static_cast<size_t>(options.precision);
            flags &= ~kZero;
        }
        Text digits;
        for (uint64_t rest = magnitude; rest != 0; rest /= radix) {
            unsigned digit = static_cast<unsigned>(rest % radix);
            digits.insert(digits.begin(), static_cast<C>(digit < 10 ? '0' + digit : (upper ? 'A' : 'a') + digit - 10));
        }
        size_t zeros = precision > digits.size() ? precision - digits.size() : 0;
        if (radix == 8 && (flags & kAlternate) != 0 && zeros == 0 && (digits.empty() || digits[0] != '0')) {
            digits.insert(digits.begin(), C('0'));
        }
        Text prefix;
        if (isSigned) {
            if (negative) {
                prefix = C('-');
            } else if ((flags & kSign) != 0) {
                prefix = C('+');
            } else if ((flags & kBlank) != 0) {
                prefix = C(' ');
            }
        }
        if (radix == 16 && (flags & kAlternate) != 0 && magnitude != 0) {
            prefix += C('0');
            prefix += C(upper ? 'X' : 'x');
        }
        Emit(flags, options.width, prefix, zeros, digits);
    }

    void Character(const Options& options, bool narrow, const C* start, const C* end) {
        int value = va_arg(args_, int);
        Text body;
        if (narrow) {
            char c = static_cast<char>(value);
            AppendNarrow(body, &c, 1);
        } else {
            char16_t c = static_cast<char16_t>(value);
            AppendWide(body, &c, 1);
            NoteWide(start, end);
        }
        Emit(options.flags, options.width, {}, 0, body);
    }

    void String(const Options& options, bool narrow, const C* start, const C* end) {
        const void* argument = va_arg(args_, const void*);
        size_t limit = options.precision < 0 ? SIZE_MAX : static_cast<size_t>(options.precision);
        Text body;
        if (argument == nullptr) {
            Null(&body, limit);
        } else if (narrow) {
            const char* text = static_cast<const char*>(argument);
            size_t length = 0;
            while (length < limit && text[length] != 0) {
                length++;
            }
            AppendNarrow(body, text, length);
        } else {
            const char16_t* text = static_cast<const char16_t*>(argument);
            size_t length = 0;
            while (length < limit && text[length] != 0) {
                length++;
            }
            AppendWide(body, text, length);
            NoteWide(start, end);
        }
        Emit(options.flags, options.width, {}, 0, body);
    }

    void CountedString(const Options& options, bool narrow, const C* start, const C* end) {
        const void* argument = va_arg(args_, const void*);
        size_t limit = options.precision < 0 ? SIZE_MAX : static_cast<size_t>(options.precision);
        Text body;
        if (narrow) {
            const auto* string = static_cast<const ANSI_STRING*>(argument);
            if (string == nullptr || string->Buffer == nullptr) {
                Null(&body, limit);
            } else {
                AppendNarrow(body, string->Buffer, std::min<size_t>(string->Length, limit));
            }
        } else {
            const auto* string = static_cast<const UNICODE_STRING*>(argument);
            if (string == nullptr || string->Buffer == nullptr) {
                Null(&body, limit);
            } else {
                AppendWide(body, reinterpret_cast<const char16_t*>(string->Buffer),
                           std::min<size_t>(string->Length / sizeof(WCHAR), limit));
                NoteWide(start, end);
            }
        }
        Emit(options.flags, options.width, {}, 0, body);
    }

    static void Null(Text* body, size_t limit) {
        static constexpr char kNull[] = "(null)";
        AppendNarrow(*body, kNull, std::min(sizeof(kNull) - 1, limit));
    }

    void NoteWide(const C* start, const C* end) {
        if (kNarrow && WideDirective.empty()) {
            WideDirective = Spelling(start, end);
        }
    }

    // Writes prefix (sign, 0x), leading zeros and body, padded to the width.
    void Emit(unsigned flags, size_t width, std::basic_string_view<C> prefix, size_t zeros,
              std::basic_string_view<C> body) {
        size_t length = prefix.size() + zeros + body.size();
        size_t pad = width > length ? width - length : 0;
        if ((flags & kLeft) != 0) {
            out_.Append(prefix);
            out_.Repeat('0', zeros);
            out_.Append(body);
            out_.Repeat(' ', pad);
        } else if ((flags & kZero) != 0) {
            out_.Append(prefix);
            out_.Repeat('0', pad);
            out_.Repeat('0', zeros);
            out_.Append(body);
        } else {
            out_.Repeat(' ', pad);
            out_.Append(prefix);
            out_.Repeat('0', zeros);
            out_.Append(body);
        }
    }

    Output<C>& out_;
    va_list& args_;
};

template <class C>
int Format(C* buffer, size_t count, const C* format, va_list arguments, const char* routine) {
    if (format == nullptr || (buffer == nullptr && count != 0)) {
        verifier::Report(0, "format-null", std::string(routine) + " called with a null " +
                                               (format == nullptr ? "format" : "buffer"));
        return -1;
    }
    va_list args;
    va_copy(args, arguments);
    Output<C> out(buffer, count);
    Formatter<C> formatter(out, args);
    formatter.Run(format);
    va_end(args);
    if (!formatter.UnsupportedDirective.empty()) {
        verifier::Report(0, "format-unsupported",
                         std::string(routine) + ": directive " + formatter.UnsupportedDirective +
                             " is not supported in kernel formatted text (no floating point, no %n)");
    }
    KIRQL irql = KeGetCurrentIrql();
    if (!formatter.WideDirective.empty() && irql > PASSIVE_LEVEL) {
        verifier::Report(kIrqlNotLessOrEqual, "format-unicode-irql",
                         std::string(routine) + ": directive " + formatter.WideDirective + " at IRQL " +
                             std::to_string(irql) +
                             ": converting wide text to narrow uses pageable tables, so %C %S %lc %ls %wc %ws "
                             "%wZ are allowed only at PASSIVE_LEVEL");
    }
    if (out.Overflow() || out.Written() > static_cast<size_t>(INT_MAX)) {
        return -1;
    }
    if (out.Written() < count) {
        buffer[out.Written()] = 0;
    }
    return static_cast<int>(out.Written());
}

}  // namespace
}  // namespace platform::format

extern "C" int __cdecl _vsnprintf(char* Buffer, size_t Count, const char* Format, va_list Arguments) {
    return platform::format::Format(Buffer, Count, Format, Arguments, "_vsnprintf");
}

extern "C" int __cdecl _vsnwprintf(wchar_t* Buffer, size_t Count, const wchar_t* Format, va_list Arguments) {
    return platform::format::Format(reinterpret_cast<char16_t*>(Buffer), Count,
                                    reinterpret_cast<const char16_t*>(Format), Arguments, "_vsnwprintf");
}

extern "C" int __cdecl _snwprintf(wchar_t* Buffer, size_t Count, const wchar_t* Format, ...) {
    va_list args;
    va_start(args, Format);
    int result = platform::format::Format(reinterpret_cast<char16_t*>(Buffer), Count,
                                          reinterpret_cast<const char16_t*>(Format), args, "_snwprintf");
    va_end(args);
    return result;
}

namespace platform::io {

// UTF-16 text as UTF-8, for names and messages shown by tools and tests.
std::string ToUtf8(std::u16string_view text) {
    std::string out;
    format::AppendWide(out, text.data(), text.size());
    return out;
}

}  // namespace platform::io
