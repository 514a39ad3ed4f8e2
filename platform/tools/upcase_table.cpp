// vintafs-upcase-table: builds the kernel's upper-case table from the Unicode character database.
//
// Usage: vintafs-upcase-table UnicodeData.txt OUTPUT.inc
//
// Reads the simple uppercase mapping (the thirteenth field) of every character of the Basic
// Multilingual Plane and writes C++ declarations of a two-level table of 16-bit deltas:
//
//   kUpcaseShift     log2 of the block size
//   kUpcaseIndex[]   for each block of code units, the block of deltas that serves it
//   kUpcaseDelta[]   the distinct blocks of deltas, end to end
//
// so that the upper case of code unit C is
//   (C + kUpcaseDelta[(kUpcaseIndex[C >> kUpcaseShift] << kUpcaseShift) | (C & mask)]) mod 0x10000.
// A character whose upper case lies outside the plane, and every code unit without a mapping
// (surrogate halves among them), maps to itself. The block size is the one that makes the table
// smallest. The output is checked against the mapping before it is written, and is written whole
// or not at all. Exits 1 on errors, 2 on a wrong command line.

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kUnits = 0x10000;
constexpr size_t kFields = 15;
constexpr size_t kCodeField = 0;
constexpr size_t kUppercaseField = 12;

// The upper-case delta of every code unit, modulo 0x10000.
using Deltas = std::array<uint16_t, kUnits>;

int Error(const std::string& problem) {
    std::fprintf(stderr, "vintafs-upcase-table: error: %s\n", problem.c_str());
    return 1;
}

// A code point written as hexadecimal digits, as the database writes them, or nothing.
std::optional<uint32_t> ParseCodePoint(std::string_view text) {
    uint32_t value = 0;
    if (text.empty() || text.size() > 6) {
        return std::nullopt;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size() || value > 0x10FFFF) {
        return std::nullopt;
    }
    return value;
}

// Reads the database into `deltas`; returns an error message, empty on success.
std::string ReadMappings(std::istream& in, Deltas& deltas, size_t& mapped) {
    deltas.fill(0);
    mapped = 0;
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
        number++;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        std::vector<std::string_view> fields;
        std::string_view rest(line);
        for (;;) {
            size_t semicolon = rest.find(';');
            fields.push_back(rest.substr(0, semicolon));
            if (semicolon == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(semicolon + 1);
        }
        std::string where = "line " + std::to_string(number) + ": ";
        if (fields.size() != kFields) {
            return where + "expected " + std::to_string(kFields) + " fields, found " + std::to_string(fields.size());
        }
        std::optional<uint32_t> code = ParseCodePoint(fields[kCodeField]);
        if (!code) {
            return where + "bad code point '" + std::string(fields[kCodeField]) + "'";
        }
        if (fields[kUppercaseField].empty()) {
            continue;
        }
        std::optional<uint32_t> upper = ParseCodePoint(fields[kUppercaseField]);
        if (!upper) {
            return where + "bad uppercase mapping '" + std::string(fields[kUppercaseField]) + "'";
        }
        if (*code >= kUnits || *upper >= kUnits || *upper == *code) {
            continue;  // outside the plane, or into another plane: the unit maps to itself
        }
        deltas[*code] = static_cast<uint16_t>(*upper - *code);
        mapped++;
    }
    if (in.bad()) {
        return "read failed";
    }
    return {};
}

// The two-level form of the deltas for one block size.
struct Table {
    unsigned Shift = 0;
    std::vector<uint32_t> Index;   // block number of each block of code units
    std::vector<uint16_t> Blocks;  // distinct blocks of deltas, end to end
    size_t IndexUnitBytes() const { return Blocks.size() >> Shift <= 0x100 ? 1 : 2; }
    size_t Bytes() const { return Index.size() * IndexUnitBytes() + Blocks.size() * sizeof(uint16_t); }
    uint16_t Delta(uint32_t c) const {
        uint32_t mask = (1u << Shift) - 1;
        return Blocks[(Index[c >> Shift] << Shift) | (c & mask)];
    }
};

Table Pack(const Deltas& deltas, unsigned shift) {
    Table table;
    table.Shift = shift;
    size_t size = size_t{1} << shift;
    std::map<std::vector<uint16_t>, uint32_t> seen;
    for (size_t start = 0; start < kUnits; start += size) {
        std::vector<uint16_t> block(deltas.begin() + static_cast<std::ptrdiff_t>(start),
                                    deltas.begin() + static_cast<std::ptrdiff_t>(start + size));
        auto [at, fresh] = seen.try_emplace(block, static_cast<uint32_t>(seen.size()));
        if (fresh) {
            table.Blocks.insert(table.Blocks.end(), block.begin(), block.end());
        }
        table.Index.push_back(at->second);
    }
    return table;
}

std::string Render(const Table& table, const std::string& source, size_t mapped) {
    std::ostringstream out;
    size_t blocks = table.Blocks.size() >> table.Shift;
    out << "// Generated by vintafs-upcase-table from " << std::filesystem::path(source).filename().string()
        << ": do not edit.\n"
        << "// The simple upper case of the Basic Multilingual Plane (" << mapped << " mapped code units) as\n"
        << "// a two-level table of 16-bit deltas: " << table.Index.size() << " blocks of " << (size_t{1} << table.Shift)
        << " code units share " << blocks << " distinct blocks, " << table.Bytes() << " bytes.\n\n"
        << "constexpr unsigned kUpcaseShift = " << table.Shift << ";\n\n"
        << "constexpr " << (table.IndexUnitBytes() == 1 ? "unsigned char" : "unsigned short") << " kUpcaseIndex["
        << table.Index.size() << "] = {";
    for (size_t i = 0; i < table.Index.size(); i++) {
        out << (i % 16 == 0 ? "\n    " : " ") << table.Index[i] << ",";
    }
    out << "\n};\n\nconstexpr unsigned short kUpcaseDelta[" << table.Blocks.size() << "] = {";
    for (size_t i = 0; i < table.Blocks.size(); i++) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%04X", table.Blocks[i]);
        out << (i % 12 == 0 ? "\n    " : " ") << hex << ",";
    }
    out << "\n};\n";
    return out.str();
}

// Writes `text` to `path` through a temporary file, so that a failure leaves no partial output.
bool WriteWhole(const std::string& path, const std::string& text) {
    std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            std::filesystem::remove(temporary);
            return false;
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vintafs-upcase-table UnicodeData.txt OUTPUT.inc\n");
        return 2;
    }
    std::string source = argv[1];
    std::string output = argv[2];
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        return Error("cannot open " + source);
    }
    static Deltas deltas;
    size_t mapped = 0;
    std::string problem = ReadMappings(in, deltas, mapped);
    if (!problem.empty()) {
        return Error(source + ": " + problem);
    }
    if (mapped == 0 || deltas['a'] != static_cast<uint16_t>('A' - 'a')) {
        return Error(source + ": no case mappings found; is it the Unicode character database?");
    }

    std::optional<Table> best;
    for (unsigned shift = 3; shift <= 10; shift++) {
        Table table = Pack(deltas, shift);
        if (!best || table.Bytes() < best->Bytes()) {
            best = std::move(table);
        }
    }
    for (uint32_t c = 0; c < kUnits; c++) {
        if (best->Delta(c) != deltas[c]) {
            char unit[8];
            std::snprintf(unit, sizeof unit, "%04X", static_cast<unsigned>(c));
            return Error(std::string("packed table disagrees with the mapping at U+") + unit);
        }
    }
    if (!WriteWhole(output, Render(*best, source, mapped))) {
        return Error("cannot write " + output);
    }
    return 0;
}
