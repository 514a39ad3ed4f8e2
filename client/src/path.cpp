// Win32 names to system names, as Windows turns the names programs pass into the names it opens.

#include "client/src/internal.h"

namespace vintafs::client {
namespace {

bool IsSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

bool IsDriveLetter(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// Writes a system name into a caller's buffer of kMaxNameChars units, refusing to go past it.
class NameWriter {
public:
    explicit NameWriter(char16_t* out) : out_(out) {}

    bool Append(std::u16string_view text) {
        if (text.size() > kMaxNameChars - length_) {
            tooLong_ = true;
            return false;
        }
        for (char16_t c : text) {
            out_[length_++] = c;
        }
        return true;
    }
    size_t Length() const { return length_; }
    void Truncate(size_t length) { length_ = length; }
    char16_t At(size_t index) const { return out_[index]; }
    bool TooLong() const { return tooLong_; }

private:
    char16_t* out_;
    size_t length_ = 0;
    bool tooLong_ = false;
};

// Appends the components of `rest` below the root already written (which ends at `rootLength`,
// without a trailing separator): separators of either kind, repeated ones as one, "." dropped,
// ".." taking back the component before it (never the root), the last component without its
// trailing dots and spaces, and a trailing separator kept. `emptyRoot` is what the root gets when
// no component is left and the name does not end with a separator (for a drive, its backslash).
bool AppendComponents(NameWriter& writer, std::u16string_view rest, std::u16string_view emptyRoot) {
    const size_t rootLength = writer.Length();
    size_t at = 0;
    bool trailingSeparator = false;
    while (at < rest.size()) {
        if (IsSeparator(rest[at])) {
            trailingSeparator = true;
            at++;
            continue;
        }
        size_t end = at;
        while (end < rest.size() && !IsSeparator(rest[end])) {
            end++;
        }
        std::u16string_view component = rest.substr(at, end - at);
        at = end;
        trailingSeparator = false;
        if (component == u".") {
            continue;
        }
        if (component == u"..") {
            size_t back = writer.Length();
            while (back > rootLength && writer.At(back - 1) != u'\\') {
                back--;
            }
            writer.Truncate(back > rootLength ? back - 1 : rootLength);
            continue;
        }
        if (end == rest.size()) {
            // The last component loses its trailing dots and spaces.
            while (!component.empty() && (component.back() == u'.' || component.back() == u' ')) {
                component.remove_suffix(1);
            }
            if (component.empty()) {
                continue;
            }
        }
        if (!writer.Append(u"\\") || !writer.Append(component)) {
            return false;
        }
    }
    if (writer.Length() == rootLength) {
        return writer.Append(trailingSeparator ? u"\\" : emptyRoot);
    }
    if (trailingSeparator) {
        return writer.Append(u"\\");
    }
    return true;
}

}  // namespace

size_t TextLength(LPCWSTR text, size_t limit) {
    size_t length = 0;
    while (length <= limit && text[length] != 0) {
        length++;
    }
    return length;
}

NTSTATUS ToNtName(std::u16string_view name, char16_t* out, size_t* length) {
    *length = 0;
    if (name.empty()) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    if (name.find(u'\0') != std::u16string_view::npos) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    NameWriter writer(out);
    bool written = false;
    if (name.starts_with(u"\\\\?\\") || name.starts_with(u"\\??\\")) {
        // "\\?\" names and system names under "\??\" go as they are.
        written = writer.Append(u"\\??\\") && writer.Append(name.substr(4));
    } else if (name.size() >= 2 && IsSeparator(name[0]) && IsSeparator(name[1])) {
        if (name.size() >= 3 && (name[2] == u'.' || name[2] == u'?') && (name.size() == 3 || IsSeparator(name[3]))) {
            // A device: "\\.\name".
            written = writer.Append(u"\\??") && AppendComponents(writer, name.substr(3), u"\\");
        } else {
            // A network name: "\\server\share\rest", whose root is the server and the share.
            std::u16string_view rest = name.substr(2);
            size_t rootEnd = 0;
            for (int part = 0; part < 2 && rootEnd < rest.size(); part++) {
                if (part == 1) {
                    rootEnd++;  // the separator between server and share
                }
                while (rootEnd < rest.size() && !IsSeparator(rest[rootEnd])) {
                    rootEnd++;
                }
            }
            std::u16string_view server = rest.substr(0, rootEnd);
            if (server.empty() || IsSeparator(server[0])) {
                return STATUS_OBJECT_NAME_INVALID;
            }
            written = writer.Append(u"\\??\\UNC\\");
            for (char16_t c : server) {
                written = written && writer.Append(IsSeparator(c) ? u"\\" : std::u16string_view(&c, 1));
            }
            written = written && AppendComponents(writer, rest.substr(rootEnd), u"");
        }
    } else if (name.size() >= 2 && IsDriveLetter(name[0]) && name[1] == u':') {
        // "X:\rest", or "X:rest" from the root of X: (no current directory is recorded).
        written = writer.Append(u"\\??\\") && writer.Append(name.substr(0, 2)) &&
                  AppendComponents(writer, name.substr(2), u"\\");
    } else {
        // Relative to a current directory or a current drive, which the client does not keep.
        return STATUS_OBJECT_NAME_INVALID;
    }
    if (!written) {
        return writer.TooLong() ? STATUS_NAME_TOO_LONG : STATUS_OBJECT_NAME_INVALID;
    }
    *length = writer.Length();
    return STATUS_SUCCESS;
}

}  // namespace vintafs::client
