// The message compiler's reader and writers (see message_compiler.h).

#include "message_compiler.h"

#include <cstdio>
#include <set>

#include "platform/message_table.h"

namespace platform::mc {
namespace {

struct Name {
    std::string Text;
    uint32_t Value = 0;
    std::string Symbol;
};

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsIdentifierStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IsIdentifierChar(char c) {
    return IsIdentifierStart(c) || (c >= '0' && c <= '9');
}

bool SameWord(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); i++) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", value);
    return text;
}

// UTF-8 to UTF-16; false on a malformed sequence, an overlong form or a surrogate code point.
bool FromUtf8(std::string_view text, std::u16string* out) {
    for (size_t i = 0; i < text.size();) {
        auto byte = static_cast<uint8_t>(text[i]);
        uint32_t code;
        size_t more;
        if (byte < 0x80) {
            code = byte;
            more = 0;
        } else if (byte >= 0xC2 && byte < 0xE0) {
            code = byte & 0x1F;
            more = 1;
        } else if (byte >= 0xE0 && byte < 0xF0) {
            code = byte & 0x0F;
            more = 2;
        } else if (byte >= 0xF0 && byte < 0xF5) {
            code = byte & 0x07;
            more = 3;
        } else {
            return false;
        }
        if (text.size() - i - 1 < more) {
            return false;
        }
        for (size_t k = 1; k <= more; k++) {
            auto next = static_cast<uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = code << 6 | (next & 0x3F);
        }
        static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[more] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            *out += static_cast<char16_t>(0xD800 + (code >> 10));
            *out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            *out += static_cast<char16_t>(code);
        }
        i += 1 + more;
    }
    return true;
}

class Reader {
public:
    Reader(std::string_view source, std::string_view name) : text_(source), name_(name) {
        severities_ = {{"Success", 0, ""}, {"Informational", 1, ""}, {"Warning", 2, ""}, {"Error", 3, ""}};
        facilities_ = {{"System", 0xFF, ""}, {"Application", 0xFFF, ""}};
        languages_ = {{"English", 0x409, ""}};
    }

    Parsed Run() {
        Parsed parsed;
        if (!ReadAll()) {
            parsed.Error = error_;
            return parsed;
        }
        for (const auto& language : languages_) {
            file_.Languages.push_back({language.Text, static_cast<uint16_t>(language.Value), language.Symbol});
        }
        parsed.File = std::move(file_);
        return parsed;
    }

private:
    bool Fail(size_t line, const std::string& what) {
        error_ = std::string(name_) + ":" + std::to_string(line) + ": " + what;
        return false;
    }

    bool AtEnd() const { return pos_ >= text_.size(); }

    void SkipBlanks() {
        while (!AtEnd() && IsBlank(text_[pos_])) {
            pos_++;
        }
    }

    // Whitespace including line ends, for name lists.
    void SkipSpace() {
        while (!AtEnd() && (IsBlank(text_[pos_]) || text_[pos_] == '\r' || text_[pos_] == '\n')) {
            if (text_[pos_] == '\n') {
                line_++;
            }
            pos_++;
        }
    }

    // The rest of the current line without its line end; moves to the next line.
    std::string_view TakeLine() {
        size_t end = text_.find('\n', pos_);
        std::string_view rest = text_.substr(pos_, end == std::string_view::npos ? std::string_view::npos : end - pos_);
        pos_ = end == std::string_view::npos ? text_.size() : end + 1;
        line_++;
        if (!rest.empty() && rest.back() == '\r') {
            rest.remove_suffix(1);
        }
        return rest;
    }

    std::string_view Identifier() {
        size_t start = pos_;
        if (!AtEnd() && IsIdentifierStart(text_[pos_])) {
            while (!AtEnd() && IsIdentifierChar(text_[pos_])) {
                pos_++;
            }
        }
        return text_.substr(start, pos_ - start);
    }

    std::optional<uint32_t> Number() {
        uint64_t value = 0;
        unsigned base = 10;
        if (text_.substr(pos_, 2) == "0x" || text_.substr(pos_, 2) == "0X") {
            base = 16;
            pos_ += 2;
        }
        size_t digits = 0;
        for (; !AtEnd(); pos_++, digits++) {
            char c = text_[pos_];
            unsigned digit;
            if (c >= '0' && c <= '9') {
                digit = static_cast<unsigned>(c - '0');
            } else if (base == 16 && c >= 'a' && c <= 'f') {
                digit = static_cast<unsigned>(c - 'a' + 10);
            } else if (base == 16 && c >= 'A' && c <= 'F') {
                digit = static_cast<unsigned>(c - 'A' + 10);
            } else if (IsIdentifierChar(c)) {
                return std::nullopt;
            } else {
                break;
            }
            value = value * base + digit;
            if (value > UINT32_MAX) {
                return std::nullopt;
            }
        }
        if (digits == 0) {
            return std::nullopt;
        }
        return static_cast<uint32_t>(value);
    }

    // The end of a statement: nothing but blanks up to the line end.
    bool EndOfLine(std::string_view after) {
        SkipBlanks();
        size_t line = line_;
        std::string_view rest = TakeLine();
        if (!rest.empty()) {
            return Fail(line, "unexpected '" + std::string(rest) + "' after " + std::string(after));
        }
        return true;
    }

    // Keyword=(Name=number[:Symbol] ...), from the '('.
    bool NameList(std::string_view keyword, uint32_t limit, std::vector<Name>* names) {
        size_t start = line_;
        if (AtEnd() || text_[pos_] != '(') {
            return Fail(line_, std::string(keyword) + "= takes a parenthesised list of Name=number items");
        }
        pos_++;
        std::vector<Name> list;
        for (;;) {
            SkipSpace();
            if (AtEnd()) {
                return Fail(start, "the list of " + std::string(keyword) + " has no closing ')'");
            }
            if (text_[pos_] == ')') {
                pos_++;
                break;
            }
            size_t line = line_;
            Name item;
            item.Text = Identifier();
            if (item.Text.empty()) {
                return Fail(line, "expected a name in the list of " + std::string(keyword) + ", found '" +
                                      std::string(text_.substr(pos_, 1)) + "'");
            }
            SkipBlanks();
            if (AtEnd() || text_[pos_] != '=') {
                return Fail(line, "expected '=' and a number after " + item.Text);
            }
            pos_++;
            SkipBlanks();
            auto value = Number();
            if (!value || *value > limit) {
                return Fail(line, "the value of " + item.Text + " is not a number from 0 to " + std::to_string(limit));
            }
            item.Value = *value;
            SkipBlanks();
            if (!AtEnd() && text_[pos_] == ':') {
                pos_++;
                SkipBlanks();
                item.Symbol = Identifier();
                if (item.Symbol.empty()) {
                    return Fail(line, "expected a symbol after '" + item.Text + "=...:'");
                }
            }
            for (const auto& other : list) {
                if (SameWord(other.Text, item.Text)) {
                    return Fail(line, item.Text + " is named twice in the list of " + std::string(keyword));
                }
            }
            list.push_back(std::move(item));
        }
        if (list.empty()) {
            return Fail(start, "the list of " + std::string(keyword) + " is empty");
        }
        *names = std::move(list);
        return EndOfLine("the list of " + std::string(keyword));
    }

    // A name from one of the lists, as the value of `keyword`.
    bool NamedValue(std::string_view keyword, const std::vector<Name>& names, const char* kind, const Name** found) {
        size_t line = line_;
        std::string_view word = Identifier();
        if (word.empty()) {
            return Fail(line, std::string(keyword) + "= takes a " + kind + " name");
        }
        for (const auto& name : names) {
            if (name.Text == word) {
                *found = &name;
                return EndOfLine(std::string(keyword) + "=" + std::string(word));
            }
        }
        std::string known;
        for (const auto& name : names) {
            known += (known.empty() ? "" : ", ") + name.Text;
        }
        return Fail(line, "unknown " + std::string(kind) + " '" + std::string(word) + "' (known: " + known + ")");
    }

    // Closes the current message's header: its id is known from here on.
    bool FinishHeader() {
        Message& message = file_.Messages.back();
        message.Id = severity_ << 30 | facility_ << 16 | code_;
        auto [at, added] = ids_.emplace(message.Id, message.Line);
        if (!added) {
            return Fail(message.Line, "message id " + Hex(message.Id) + " is already defined at line " +
                                          std::to_string(at->second));
        }
        headerOpen_ = false;
        return true;
    }

    bool EndMessage() {
        if (file_.Messages.empty()) {
            return true;
        }
        const Message& message = file_.Messages.back();
        if (message.Texts.empty()) {
            return Fail(message.Line, "the message has no text: Language=Name, its lines and a line holding only '.'");
        }
        return true;
    }

    bool Text(size_t line) {
        const Name* language = nullptr;
        if (!NamedValue("Language", languages_, "language", &language)) {
            return false;
        }
        if (headerOpen_ && !FinishHeader()) {
            return false;
        }
        Message& message = file_.Messages.back();
        auto language_id = static_cast<uint16_t>(language->Value);
        if (message.Texts.count(language_id) != 0) {
            return Fail(line, "the message already has text in " + language->Text);
        }
        std::u16string text;
        for (;;) {
            if (AtEnd()) {
                return Fail(line, "the text of message " + Hex(message.Id) + " in " + language->Text +
                                      " is not ended by a line holding only '.'");
            }
            size_t textLine = line_;
            std::string_view content = TakeLine();
            if (content == ".") {
                break;
            }
            if (!FromUtf8(content, &text)) {
                return Fail(textLine, "the text is not valid UTF-8");
            }
            text += u"\r\n";
            if (text.size() > messages::kMaxTextLength) {
                return Fail(textLine, "the text of message " + Hex(message.Id) + " is longer than " +
                                          std::to_string(messages::kMaxTextLength) + " UTF-16 characters");
            }
        }
        message.Texts.emplace(language_id, std::move(text));
        return true;
    }

    bool Statement() {
        size_t line = line_;
        std::string_view keyword = Identifier();
        if (keyword.empty()) {
            return Fail(line, "expected Keyword=value, found '" + std::string(TakeLine()) + "'");
        }
        SkipBlanks();
        if (AtEnd() || text_[pos_] != '=') {
            return Fail(line, "expected '=' after " + std::string(keyword));
        }
        pos_++;
        SkipBlanks();
        bool inMessage = !file_.Messages.empty();
        auto headerKeyword = [&](const char* what) {
            if (!inMessage) {
                return Fail(line, std::string(what) + "= outside a message: a message starts with MessageId=");
            }
            if (!headerOpen_) {
                return Fail(line, std::string(what) + "= after the message's text: it belongs before its first Language=");
            }
            return true;
        };
        if (SameWord(keyword, "MessageIdTypedef")) {
            file_.IdTypedef = Identifier();
            if (file_.IdTypedef.empty()) {
                return Fail(line, "MessageIdTypedef= takes a type name");
            }
            return EndOfLine("MessageIdTypedef=" + file_.IdTypedef);
        }
        if (SameWord(keyword, "SeverityNames")) {
            return NameList("SeverityNames", 3, &severities_);
        }
        if (SameWord(keyword, "FacilityNames")) {
            return NameList("FacilityNames", 0xFFF, &facilities_);
        }
        if (SameWord(keyword, "LanguageNames")) {
            return NameList("LanguageNames", 0xFFFF, &languages_);
        }
        if (SameWord(keyword, "MessageId")) {
            if (!EndMessage()) {
                return false;
            }
            uint64_t code = uint64_t{code_} + 1;
            if (!AtEnd() && text_[pos_] != '\r' && text_[pos_] != '\n') {
                bool relative = text_[pos_] == '+';
                pos_ += relative ? 1 : 0;
                auto value = Number();
                if (!value) {
                    return Fail(line, "MessageId= takes a number, +number or nothing");
                }
                code = relative ? uint64_t{code_} + *value : *value;
            }
            if (code > 0xFFFF) {
                return Fail(line, "message code " + std::to_string(code) + " is above 0xFFFF (65535)");
            }
            code_ = static_cast<uint32_t>(code);
            file_.Messages.push_back(Message{});
            file_.Messages.back().Line = line;
            headerOpen_ = true;
            seen_.clear();
            return EndOfLine("MessageId=");
        }
        for (const char* once : {"Severity", "Facility", "SymbolicName"}) {
            if (SameWord(keyword, once) && !seen_.insert(once).second && inMessage && headerOpen_) {
                return Fail(line, std::string(once) + "= given twice for the message");
            }
        }
        if (SameWord(keyword, "Severity")) {
            const Name* found = nullptr;
            if (!headerKeyword("Severity") || !NamedValue("Severity", severities_, "severity", &found)) {
                return false;
            }
            severity_ = found->Value;
            return true;
        }
        if (SameWord(keyword, "Facility")) {
            const Name* found = nullptr;
            if (!headerKeyword("Facility") || !NamedValue("Facility", facilities_, "facility", &found)) {
                return false;
            }
            facility_ = found->Value;
            return true;
        }
        if (SameWord(keyword, "SymbolicName")) {
            if (!headerKeyword("SymbolicName")) {
                return false;
            }
            std::string symbol(Identifier());
            if (symbol.empty()) {
                return Fail(line, "SymbolicName= takes an identifier");
            }
            auto [at, added] = symbols_.emplace(symbol, line);
            if (!added) {
                return Fail(line, "symbolic name " + symbol + " is already used at line " + std::to_string(at->second));
            }
            file_.Messages.back().SymbolicName = symbol;
            return EndOfLine("SymbolicName=" + symbol);
        }
        if (SameWord(keyword, "Language")) {
            if (!inMessage) {
                return Fail(line, "Language= outside a message: a message starts with MessageId=");
            }
            return Text(line);
        }
        return Fail(line, "unknown keyword '" + std::string(keyword) + "'");
    }

    bool ReadAll() {
        while (!AtEnd()) {
            SkipBlanks();
            if (AtEnd()) {
                break;
            }
            char c = text_[pos_];
            if (c == '\r' || c == '\n' || c == ';') {
                (void)TakeLine();
                continue;
            }
            if (!Statement()) {
                return false;
            }
        }
        return EndMessage();
    }

    std::string_view text_;
    std::string_view name_;
    size_t pos_ = 0;
    size_t line_ = 1;
    std::vector<Name> severities_;
    std::vector<Name> facilities_;
    std::vector<Name> languages_;
    MessageFile file_;
    std::string error_;
    uint32_t severity_ = 0;
    uint32_t facility_ = 0;
    uint32_t code_ = 0;
    bool headerOpen_ = false;
    std::set<std::string> seen_;  // header keywords of the current message
    std::map<uint32_t, size_t> ids_;
    std::map<std::string, size_t> symbols_;
};

void Write16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void Write32(std::vector<uint8_t>& out, uint32_t value) {
    Write16(out, static_cast<uint16_t>(value));
    Write16(out, static_cast<uint16_t>(value >> 16));
}

// One entry of a resource file with an ordinal type and name.
void WriteResource(std::vector<uint8_t>& out, uint16_t type, uint16_t name, uint16_t language, uint16_t memoryFlags,
                   std::span<const uint8_t> data) {
    constexpr uint32_t kHeaderSize = 32;
    Write32(out, static_cast<uint32_t>(data.size()));
    Write32(out, kHeaderSize);
    Write16(out, 0xFFFF);  // an ordinal type
    Write16(out, type);
    Write16(out, 0xFFFF);  // an ordinal name
    Write16(out, name);
    Write32(out, 0);  // DataVersion
    Write16(out, memoryFlags);
    Write16(out, language);
    Write32(out, 0);  // Version
    Write32(out, 0);  // Characteristics
    out.insert(out.end(), data.begin(), data.end());
    out.resize((out.size() + 3) / 4 * 4, 0);
}

}  // namespace

Parsed Parse(std::string_view source, std::string_view name) {
    return Reader(source, name).Run();
}

std::vector<uint16_t> LanguagesUsed(const MessageFile& file) {
    std::set<uint16_t> used;
    for (const auto& message : file.Messages) {
        for (const auto& [language, text] : message.Texts) {
            used.insert(language);
        }
    }
    return {used.begin(), used.end()};
}

std::map<uint32_t, std::u16string> Texts(const MessageFile& file, uint16_t language) {
    std::map<uint32_t, std::u16string> texts;
    for (const auto& message : file.Messages) {
        auto found = message.Texts.find(language);
        if (found != message.Texts.end()) {
            texts.emplace(message.Id, found->second);
        }
    }
    return texts;
}

std::vector<uint8_t> ResourceFile(const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& tables) {
    constexpr uint16_t kMessageTable = 11;                  // RT_MESSAGETABLE
    constexpr uint16_t kMoveablePureDiscardable = 0x1030;  // the memory flags resource compilers write
    std::vector<uint8_t> out;
    WriteResource(out, 0, 0, 0, 0, {});  // the empty entry that marks a 32-bit resource file
    for (const auto& [language, table] : tables) {
        WriteResource(out, kMessageTable, 1, language, kMoveablePureDiscardable, table);
    }
    return out;
}

std::optional<std::string> EmbeddedSource(std::span<const uint8_t> table, std::string_view symbol,
                                          std::string_view origin) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        size_t cut = symbol.find("::", start);
        std::string_view part = symbol.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
        if (part.empty() || !IsIdentifierStart(part[0])) {
            return std::nullopt;
        }
        for (char c : part) {
            if (!IsIdentifierChar(c)) {
                return std::nullopt;
            }
        }
        parts.push_back(part);
        if (cut == std::string_view::npos) {
            break;
        }
        start = cut + 2;
    }
    std::string name(parts.back());
    parts.pop_back();
    std::string space;
    for (auto part : parts) {
        space += (space.empty() ? "" : "::") + std::string(part);
    }
    std::string out = "// Generated by vintafs-mc from " + std::string(origin) +
                      ": its message table (MESSAGE_RESOURCE_DATA). Do not edit.\n\n#include <cstddef>\n\n";
    if (!space.empty()) {
        out += "namespace " + space + " {\n\n";
    }
    out += "extern const unsigned char " + name + "[];\nextern const std::size_t " + name + "Size;\n\n";
    out += "const unsigned char " + name + "[] = {";
    for (size_t i = 0; i < table.size(); i++) {
        char byte[8];
        std::snprintf(byte, sizeof(byte), "0x%02X,", table[i]);
        out += (i % 16 == 0 ? "\n    " : " ") + std::string(byte);
    }
    if (table.empty()) {
        out += "0";  // an array cannot be empty; the size below stays 0
    }
    out += "\n};\nconst std::size_t " + name + "Size = " + (table.empty() ? std::string("0") : "sizeof(" + name + ")") +
           ";\n";
    if (!space.empty()) {
        out += "\n}  // namespace " + space + "\n";
    }
    return out;
}

}  // namespace platform::mc
