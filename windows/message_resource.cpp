// message-resource IMAGE SOURCE.mc: checks that a PE image carries the message table compiled from
// SOURCE.mc, and prints it.
//
// The event log renders a source's entries from the RT_MESSAGETABLE resource (type 11) named 1 of
// the image its EventMessageFile names, in the viewer's language. This finds that resource for each
// language of SOURCE.mc through the image's resource directory (data directory 2), reads the table
// from the section holding it, and compares every message's id and text with the source's. Exits 0
// when they all match, 1 otherwise, 2 on a wrong command line.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "message_compiler.h"
#include "platform/message_table.h"

namespace {

constexpr uint32_t kMessageTable = 11;  // RT_MESSAGETABLE
constexpr uint32_t kTableName = 1;
// The high bit of an entry's OffsetToData marks a subdirectory. The remaining 31 bits are its
// offset from the start of the resource directory.
constexpr uint32_t kSubdirectory = 0x80000000;

// Taken from one 40-byte section header. RawSize and RawOffset are the extent of the section's
// data in the file.
struct Section {
    std::string Name;
    uint32_t VirtualAddress;
    uint32_t VirtualSize;
    uint32_t RawSize;
    uint32_t RawOffset;
};

// Owns the file's bytes. Load must succeed before Resource, because Resource needs resources_ and
// sections_.
class Image {
public:
    explicit Image(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

    // Reads the headers; the problem, or "".
    std::string Load() {
        // e_lfanew, the offset of the PE signature, sits at 0x3C. The image must start with "MZ"
        // (0x5A4D) and have "PE\0\0" at that offset.
        auto pe = Read32(0x3C);
        if (Read16(0) != 0x5A4D || !pe || Read32(*pe) != 0x00004550u) {
            return "not a PE image";
        }
        // The file header follows the 4-byte signature. NumberOfSections is at +2,
        // SizeOfOptionalHeader at +16, and the optional header starts 20 bytes in; 0x20B is the
        // PE32+ magic.
        size_t file = *pe + 4;
        auto sections = Read16(file + 2);
        auto optionalSize = Read16(file + 16);
        size_t optional = file + 20;
        if (!sections || !optionalSize || Read16(optional) != 0x20B) {
            return "not a PE32+ image";
        }
        // In PE32+ the NumberOfRvaAndSizes field is at 108, and the 8-byte data directories start
        // at 112. The resource directory is index 2, so at least three directories are needed.
        auto directories = Read32(optional + 108);
        if (!directories || *directories <= 2) {
            return "no resource directory entry in the optional header";
        }
        auto rva = Read32(optional + 112 + 2 * 8);
        auto size = Read32(optional + 112 + 2 * 8 + 4);
        if (!rva || !size || *rva == 0 || *size == 0) {
            return "no resource directory";
        }
        resources_ = *rva;
        // The section table starts right after the optional header, whatever its size, with 40
        // bytes per section.
        size_t table = optional + *optionalSize;
        for (size_t i = 0; i < *sections; i++) {
            size_t at = table + i * 40;
            if (at + 40 > bytes_.size()) {
                return "the section table runs past the end of the file";
            }
            // Names are 8 bytes padded with NULs; a name of exactly 8 characters has no NUL.
            std::string name(reinterpret_cast<const char*>(&bytes_[at]), 8);
            name.resize(name.find('\0') == std::string::npos ? 8 : name.find('\0'));
            // VirtualAddress is at 12, VirtualSize at 8, SizeOfRawData at 16 and PointerToRawData
            // at 20. The dereferences cannot fail, because the whole header was bounds-checked
            // above.
            sections_.push_back({name, *Read32(at + 12), *Read32(at + 8), *Read32(at + 16), *Read32(at + 20)});
        }
        return "";
    }

    // The data of resource type/name/language, and the section holding it.
    std::optional<std::span<const uint8_t>> Resource(uint32_t type, uint32_t name, uint32_t language,
                                                     std::string* section, std::string* problem) {
        // Walks type, then name, then language. The first two entries must point to subdirectories
        // and the third to a data entry; `(bit set) == last` catches either mismatch.
        static constexpr const char* kLevels[] = {"type", "name", "language"};
        const uint32_t ids[] = {type, name, language};
        uint32_t directory = 0;
        for (size_t level = 0; level < 3; level++) {
            auto entry = Find(directory, ids[level]);
            if (!entry) {
                *problem = std::string("no resource of ") + kLevels[level] + " " + std::to_string(ids[level]);
                return std::nullopt;
            }
            bool last = level == 2;
            if (((*entry & kSubdirectory) != 0) == last) {
                *problem = "the resource directory does not have the three levels of type, name and language";
                return std::nullopt;
            }
            // With the flag cleared, `directory` is an offset from the start of the resource
            // directory. After the third level it is the data entry's offset.
            directory = *entry & ~kSubdirectory;
        }
        // A data entry holds OffsetToData, which is an RVA and not relative to the directory,
        // followed by Size.
        auto dataRva = ReadRva(resources_ + directory);
        auto dataSize = ReadRva(resources_ + directory + 4);
        if (!dataRva || !dataSize) {
            *problem = "the resource's data entry lies outside the image";
            return std::nullopt;
        }
        auto offset = FileOffset(*dataRva, *dataSize, section);
        if (!offset) {
            *problem = "the resource's data lies outside the sections of the image";
            return std::nullopt;
        }
        // In bounds, because FileOffset only accepts a range lying inside a section's raw data
        // within the file.
        return std::span<const uint8_t>(bytes_).subspan(*offset, *dataSize);
    }

private:
    // Little-endian. It returns nullopt instead of reading past the end.
    std::optional<uint32_t> Read16(size_t at) const {
        if (at + 2 > bytes_.size()) {
            return std::nullopt;
        }
        return uint32_t(bytes_[at]) | uint32_t(bytes_[at + 1]) << 8;
    }

    std::optional<uint32_t> Read32(size_t at) const {
        auto low = Read16(at);
        auto high = Read16(at + 2);
        if (!low || !high) {
            return std::nullopt;
        }
        return *low | *high << 16;
    }

    // Where `size` bytes at `rva` are in the file, when a section holds them all.
    std::optional<size_t> FileOffset(uint32_t rva, uint32_t size, std::string* name = nullptr) const {
        for (const auto& s : sections_) {
            uint64_t start = s.VirtualAddress;
            if (rva >= start && uint64_t(rva) + size <= start + std::min(s.VirtualSize, s.RawSize) &&
                uint64_t(s.RawOffset) + s.RawSize <= bytes_.size()) {
                if (name != nullptr) {
                    *name = s.Name;
                }
                return s.RawOffset + (rva - start);
            }
        }
        return std::nullopt;
    }

    // Reads 4 bytes at an RVA through the section map. Sums such as resources_ plus an offset are
    // formed in 64 bits, so anything past 32 bits is rejected instead of wrapping.
    std::optional<uint32_t> ReadRva(uint64_t rva) const {
        if (rva > UINT32_MAX) {
            return std::nullopt;
        }
        auto at = FileOffset(static_cast<uint32_t>(rva), 4);
        return at ? Read32(*at) : std::nullopt;
    }

    // The OffsetToData of the id entry `id` in the directory at `directory` (from the resource
    // directory's start).
    std::optional<uint32_t> Find(uint32_t directory, uint32_t id) const {
        // A directory has a 16-byte header with NumberOfNamedEntries at 12 and NumberOfIdEntries
        // at 14, read here as one 32-bit value. Its 8-byte entries follow, named ones first, so
        // the id entries start at index namedCount.
        uint64_t base = uint64_t(resources_) + directory;
        auto named = ReadRva(base + 12);
        if (!named) {
            return std::nullopt;
        }
        uint32_t namedCount = *named & 0xFFFF;
        uint32_t idCount = *named >> 16;
        for (uint32_t i = namedCount; i < namedCount + idCount; i++) {
            auto entryName = ReadRva(base + 16 + uint64_t(i) * 8);
            auto entryData = ReadRva(base + 16 + uint64_t(i) * 8 + 4);
            if (!entryName || !entryData) {
                return std::nullopt;
            }
            if (*entryName == id) {
                return entryData;
            }
        }
        return std::nullopt;
    }

    std::vector<uint8_t> bytes_;
    uint32_t resources_ = 0;
    std::vector<Section> sections_;
};

std::string Quoted(const std::u16string& text) {
    std::string out = "\"";
    for (char16_t c : text) {
        char escaped[16];
        if (c == u'\r') {
            out += "\\r";
        } else if (c == u'\n') {
            out += "\\n";
        } else if (c == u'"' || c == u'\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(escaped, sizeof(escaped), "\\u%04X", static_cast<unsigned>(c));
            out += escaped;
        }
    }
    return out + "\"";
}

// `ok` reports only whether the file opened; the bytes are whatever could be read.
std::vector<uint8_t> ReadFile(const char* path, bool* ok) {
    std::ifstream in(path, std::ios::binary);
    *ok = static_cast<bool>(in);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: message-resource IMAGE SOURCE.mc\n");
        return 2;
    }
    bool ok = false;
    auto sourceBytes = ReadFile(argv[2], &ok);
    if (!ok) {
        std::fprintf(stderr, "message-resource: cannot read %s\n", argv[2]);
        return 1;
    }
    // The source text is parsed with its path, which Parse receives alongside it.
    auto parsed = platform::mc::Parse(std::string(sourceBytes.begin(), sourceBytes.end()), argv[2]);
    if (!parsed.Error.empty()) {
        std::fprintf(stderr, "message-resource: %s\n", parsed.Error.c_str());
        return 1;
    }
    // `ok` is reused for the image. If the file could not be opened, "cannot be read" is reported
    // and Load is not called.
    Image image(ReadFile(argv[1], &ok));
    std::string problem = ok ? image.Load() : "cannot be read";
    if (!problem.empty()) {
        std::fprintf(stderr, "message-resource: %s: %s\n", argv[1], problem.c_str());
        return 1;
    }
    int failures = 0;
    // One resource per language the source uses. Each missing, malformed or different table counts
    // as one failure, and checking moves on to the next language.
    for (uint16_t language : platform::mc::LanguagesUsed(parsed.File)) {
        std::string section;
        auto data = image.Resource(kMessageTable, kTableName, language, &section, &problem);
        std::printf("== message table of %s: type %u, name %u, language 0x%04X", argv[1], kMessageTable, kTableName,
                    language);
        if (!data) {
            std::printf(": missing\n");
            std::fprintf(stderr, "error: %s has no message table in language 0x%04X: %s\n", argv[1], language,
                        problem.c_str());
            failures++;
            continue;
        }
        std::printf(", %zu bytes in %s\n", data->size(), section.c_str());
        auto decoded = platform::messages::Decode(*data);
        if (!decoded.Problem.empty()) {
            std::fprintf(stderr, "error: the message table is malformed: %s\n", decoded.Problem.c_str());
            failures++;
            continue;
        }
        // Keyed by id, so if the table repeats an id, the last text is kept for the comparison.
        std::map<uint32_t, std::u16string> found;
        for (const auto& entry : decoded.Entries) {
            std::printf("    0x%08X %s\n", entry.Id, Quoted(entry.Text).c_str());
            found[entry.Id] = entry.Text;
        }
        auto expected = platform::mc::Texts(parsed.File, language);
        // The whole map is compared, including ids and texts. On a difference, the expected list
        // is printed in full after the found list printed above.
        if (found != expected) {
            std::fprintf(stderr, "error: the image's message table differs from what %s compiles to:\n", argv[2]);
            for (const auto& [id, text] : expected) {
                std::fprintf(stderr, "    0x%08X %s\n", id, Quoted(text).c_str());
            }
            failures++;
        }
    }
    return failures == 0 ? 0 : 1;
}
