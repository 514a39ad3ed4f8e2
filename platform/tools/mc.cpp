// vintafs-mc: compiles message source (.mc) into a message table, for a Windows image (a .res file
// that the linker takes as an input) or for a host build (C++ source embedding the table).
//
// Usage: vintafs-mc INPUT.mc [--language ID] [--table FILE] [--res FILE] [--source FILE --symbol NAME]
//   --table FILE    the binary message table (MESSAGE_RESOURCE_DATA) of one language
//   --res FILE      a resource file with one message-table resource (type 11, name 1) per language
//   --source FILE   C++ source defining NAME and NAMESize as the table of one language
//   --language ID   the language of --table and --source (decimal or 0x-hexadecimal); needed only
//                   when the messages have text in more than one language
// Writes nothing when the source has an error; exits 1 on errors, 2 on a wrong command line.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "message_compiler.h"
#include "platform/message_table.h"

namespace {

constexpr const char* kUsage =
    "usage: vintafs-mc INPUT.mc [--language ID] [--table FILE] [--res FILE] [--source FILE --symbol NAME]\n";

int Usage(const std::string& problem) {
    std::fprintf(stderr, "vintafs-mc: %s\n%s", problem.c_str(), kUsage);
    return 2;
}

int Error(const std::string& problem) {
    std::fprintf(stderr, "vintafs-mc: error: %s\n", problem.c_str());
    return 1;
}

bool WriteFile(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    return static_cast<bool>(out);
}

std::optional<uint16_t> ParseLanguage(const std::string& text) {
    try {
        size_t used = 0;
        unsigned long value = std::stoul(text, &used, 0);
        if (used == text.size() && value <= 0xFFFF) {
            return static_cast<uint16_t>(value);
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    std::string input, table, res, source, symbol;
    std::optional<uint16_t> language;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "--table" || arg == "--res" || arg == "--source" || arg == "--symbol" || arg == "--language") {
            if (!value(&text)) {
                return Usage(arg + " needs a value");
            }
            if (arg == "--table") {
                table = text;
            } else if (arg == "--res") {
                res = text;
            } else if (arg == "--source") {
                source = text;
            } else if (arg == "--symbol") {
                symbol = text;
            } else if (!(language = ParseLanguage(text))) {
                return Usage("--language takes a number from 0 to 0xFFFF, not '" + text + "'");
            }
        } else if (!arg.empty() && arg[0] == '-') {
            return Usage("unknown option " + arg);
        } else if (input.empty()) {
            input = arg;
        } else {
            return Usage("one input only");
        }
    }
    if (input.empty()) {
        return Usage("no input");
    }
    if (table.empty() && res.empty() && source.empty()) {
        return Usage("nothing to write: give --table, --res or --source");
    }
    if (source.empty() != symbol.empty()) {
        return Usage("--source and --symbol go together");
    }

    std::ifstream in(input, std::ios::binary);
    if (!in) {
        return Error("cannot read " + input);
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = platform::mc::Parse(text, input);
    if (!parsed.Error.empty()) {
        return Error(parsed.Error);
    }
    const auto& file = parsed.File;
    auto languages = platform::mc::LanguagesUsed(file);
    if (languages.empty()) {
        return Error(input + ": no messages");
    }

    // Every language's table first, so that nothing is written when one cannot be made.
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> tables;
    for (uint16_t id : languages) {
        auto encoded = platform::messages::Encode(platform::mc::Texts(file, id));
        if (!encoded) {
            return Error(input + ": a text is too long for a message-table entry");
        }
        tables.emplace_back(id, std::move(*encoded));
    }
    const std::vector<uint8_t>* chosen = nullptr;
    if (!table.empty() || !source.empty()) {
        if (!language && tables.size() > 1) {
            return Error(input + " has text in " + std::to_string(tables.size()) +
                         " languages: choose one with --language");
        }
        for (const auto& [id, bytes] : tables) {
            if (!language || *language == id) {
                chosen = &bytes;
            }
        }
        if (chosen == nullptr) {
            return Error(input + ": no message has text in language " + std::to_string(*language));
        }
    }
    std::string embedded;
    if (!source.empty()) {
        std::string origin = input.substr(input.find_last_of('/') + 1);
        auto generated = platform::mc::EmbeddedSource(*chosen, symbol, origin);
        if (!generated) {
            return Usage("--symbol takes a C++ name, possibly qualified (a::b::name), not '" + symbol + "'");
        }
        embedded = std::move(*generated);
    }
    if (!table.empty() && !WriteFile(table, chosen->data(), chosen->size())) {
        return Error("cannot write " + table);
    }
    if (!res.empty()) {
        auto bytes = platform::mc::ResourceFile(tables);
        if (!WriteFile(res, bytes.data(), bytes.size())) {
            return Error("cannot write " + res);
        }
    }
    if (!source.empty() && !WriteFile(source, embedded.data(), embedded.size())) {
        return Error("cannot write " + source);
    }
    return 0;
}
