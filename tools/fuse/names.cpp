// Conversions between the kernel's UTF-8 names and the volume's UTF-16 names.

#include "tools/fuse/names.h"

#include "vintafs/file_system.h"

#include <cerrno>
#include <cstdint>

namespace vintafs::fuse {
namespace {

// True for a character that no volume of the system holds in a name.
bool Refused(char32_t c) {
    if (c < 0x20) {
        return true;
    }
    switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
        return true;
    default:
        return false;
    }
}

// Decodes the code point at `at`, advancing it; false for bytes that are not UTF-8. Overlong forms
// and values past U+10FFFF are refused; surrogate code points are taken (see AppendVolumeName).
bool Decode(std::string_view text, size_t& at, char32_t& c) {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    uint8_t lead = byte(at);
    size_t length;
    char32_t minimum;
    if (lead < 0x80) {
        c = lead;
        at += 1;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        c = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        c = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        c = lead & 0x07;
        minimum = 0x10000;
    } else {
        return false;
    }
    if (text.size() - at < length) {
        return false;
    }
    for (size_t i = 1; i < length; ++i) {
        uint8_t next = byte(at + i);
        if ((next & 0xC0) != 0x80) {
            return false;
        }
        c = (c << 6) | (next & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF) {
        return false;
    }
    at += length;
    return true;
}

bool IsLetter(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

}  // namespace

int AppendVolumeName(std::string_view name, std::u16string& out) {
    if (name.empty() || name == "." || name == "..") {
        return EINVAL;
    }
    const size_t start = out.size();
    int refusal = 0;
    for (size_t at = 0; at < name.size();) {
        char32_t c;
        if (!Decode(name, at, c)) {
            refusal = EILSEQ;
            break;
        }
        if (Refused(c)) {
            refusal = EINVAL;
            break;
        }
        if (c >= 0xDC00 && c < 0xE000 && out.size() > start && out.back() >= 0xD800 && out.back() < 0xDC00) {
            // Two halves written one by one would spell a character that has a UTF-8 form of its
            // own: only a lone half is taken.
            refusal = EILSEQ;
            break;
        }
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    if (refusal == 0 && out.size() - start > kMaxComponentLength) {
        refusal = ENAMETOOLONG;
    }
    if (refusal != 0) {
        out.resize(start);
    }
    return refusal;
}

void NameToHost(std::u16string_view name, std::string& out) {
    out.clear();
    for (size_t i = 0; i < name.size(); ++i) {
        char32_t c = name[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00);
            ++i;
        }
        vintafs::AppendUtf8(out, c);
    }
}

bool VolumePrefix(std::u16string_view volume, std::u16string& prefix) {
    prefix.clear();
    auto trimmed = [](std::u16string_view text) {
        while (!text.empty() && text.back() == u'\\') {
            text.remove_suffix(1);
        }
        return text;
    };
    if (volume.starts_with(u"\\\\?\\") || volume.starts_with(u"\\\\.\\")) {
        std::u16string_view rest = trimmed(volume.substr(4));
        if (rest.empty()) {
            return false;
        }
        prefix = u"\\\\?\\";
        prefix += rest;
        return true;
    }
    if (volume.starts_with(u"\\\\")) {
        std::u16string_view rest = trimmed(volume.substr(2));
        if (rest.empty()) {
            return false;
        }
        prefix = u"\\\\?\\UNC\\";
        prefix += rest;
        return true;
    }
    if (volume.size() == 1 && IsLetter(volume[0])) {
        prefix = u"\\\\?\\";
        prefix += volume;
        prefix += u':';
        return true;
    }
    if (volume.size() >= 2 && IsLetter(volume[0]) && volume[1] == u':') {
        if (volume.size() > 2 && volume[2] != u'\\') {
            return false;  // "M:name" is relative to a current directory
        }
        prefix = u"\\\\?\\";
        prefix += trimmed(volume);
        return true;
    }
    return false;
}

}  // namespace vintafs::fuse
