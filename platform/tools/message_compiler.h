// The message compiler: reads message source text (.mc) and writes what an image or a host build
// needs from it: the binary message table, a resource file holding it, or C++ source embedding it.
//
// The source it reads:
//
//   ; a comment (a line starting with ';', outside message text)
//   MessageIdTypedef=NTSTATUS
//   SeverityNames=(Success=0x0:STATUS_SEVERITY_SUCCESS
//                  Informational=0x1:STATUS_SEVERITY_INFORMATIONAL
//                  Warning=0x2:STATUS_SEVERITY_WARNING
//                  Error=0x3:STATUS_SEVERITY_ERROR)
//   FacilityNames=(Pivra=0x6:FACILITY_PIVRA)
//   LanguageNames=(English=0x409:MSG00409)
//
//   MessageId=0x1
//   Severity=Informational
//   Facility=Pivra
//   SymbolicName=PIVRA_INFO_MESSAGE
//   Language=English
//   %2
//   .
//
// Keywords are matched without regard to case and may have blanks around '='. A name list may span
// lines; each of its items is Name=number or Name=number:Symbol, numbers decimal or 0x-hexadecimal.
// A list replaces the default names of its kind: severities Success=0, Informational=1, Warning=2,
// Error=3; facilities System=0xFF, Application=0xFFF; language English=0x409.
//
// A message starts at MessageId=: a number, +N for the previous message's code plus N, or nothing
// for the previous code plus one (the code before the first message is 0). Severity=, Facility=
// and SymbolicName= follow it, before its first Language=; a severity or facility not given is the
// previous message's (0 for the first message). Each Language=Name is followed by the text lines,
// ended by a line holding only '.'. The text is kept as written (escapes such as %1, %n or %0 are
// the formatter's business) with CR LF after every line, so the single line "%2" compiles to
// "%2\r\n". The message id is severity << 30 | facility << 16 | code (the customer bit stays 0).
// Anything else is an error naming its line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::mc {

struct Language {
    std::string Name;
    uint16_t Id = 0;
    std::string FileName;  // the symbol after ':', if any
};

struct Message {
    uint32_t Id = 0;
    std::string SymbolicName;
    size_t Line = 0;                           // the line of its MessageId=
    std::map<uint16_t, std::u16string> Texts;  // by language id
};

struct MessageFile {
    std::string IdTypedef;
    std::vector<Language> Languages;  // the language names in force at the end
    std::vector<Message> Messages;    // in source order
};

struct Parsed {
    MessageFile File;
    std::string Error;  // "<name>:<line>: <what>"; empty when the source was read
};

// Reads message source; `name` is what errors call the source.
Parsed Parse(std::string_view source, std::string_view name);

// The ids of the languages that some message has text in, ascending.
std::vector<uint16_t> LanguagesUsed(const MessageFile& file);

// The texts of the messages that have one in `language`, by message id.
std::map<uint32_t, std::u16string> Texts(const MessageFile& file, uint16_t language);

// A 32-bit resource file (.res): the leading empty entry, then for each (language, table) pair a
// resource of type RT_MESSAGETABLE (11) named 1 in that language whose data is the table.
std::vector<uint8_t> ResourceFile(const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& tables);

// C++ source defining `symbol` (a name, possibly qualified by namespaces as in "a::b::kTable") as
// a const unsigned char array of the table's bytes and `symbol`Size as its size, both with external
// linkage. Nothing when `symbol` is not such a name. `origin` is named in the leading comment.
std::optional<std::string> EmbeddedSource(std::span<const uint8_t> table, std::string_view symbol,
                                          std::string_view origin);

}  // namespace platform::mc
