// hello: the smallest complete file system, a read-only volume holding one file.
#pragma once

#include <string_view>

#include "vintafs/file_system.h"

// Serves a volume whose root directory holds one read-only file, hello.txt, whose bytes are kText;
// any other path is not found.
class HelloFs : public vintafs::FileSystem {
public:
    static constexpr std::string_view kText = "Hello from a file system in user mode!\r\n";

    NTSTATUS Open(const vintafs::OpenRequest& request, vintafs::OpenResult& result) override {
        bool root = request.Path == u"\\";
        if (!root && !vintafs::NameEquals(request.Path, u"\\hello.txt")) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        // Every disposition but Open (create, overwrite, supersede) is refused, so nothing is ever
        // created or replaced on this volume.
        if (request.CreateDisposition != vintafs::Disposition::Open) {
            return STATUS_MEDIA_WRITE_PROTECTED;
        }
        result.Directory = root;
        return STATUS_SUCCESS;
    }

    NTSTATUS GetFileInformation(const vintafs::FileRequest& request, vintafs::FileContext&,
                                vintafs::FileInfo& info) override {
        // Any path but the root is described as the file, which relies on Open having turned away
        // every other name.
        info = Describe(request.Path != u"\\");
        return STATUS_SUCCESS;
    }

    NTSTATUS Read(const vintafs::ReadRequest& request, vintafs::FileContext&, std::span<uint8_t> buffer,
                  uint32_t& bytesRead) override {
        if (request.Offset >= kText.size()) {
            return STATUS_END_OF_FILE;
        }
        // copy stops at the shorter of the buffer and the text left: kText is 40 bytes, so offset
        // 30 with a 100-byte buffer yields 10.
        bytesRead = static_cast<uint32_t>(kText.copy(reinterpret_cast<char*>(buffer.data()), buffer.size(),
                                                     static_cast<size_t>(request.Offset)));
        return STATUS_SUCCESS;
    }

    NTSTATUS ListDirectory(const vintafs::DirectoryRequest& request, vintafs::FileContext&,
                           vintafs::DirectoryFiller& entries) override {
        // Only a listing with no marker gets the single entry; a call that continues after a
        // marker finds nothing more.
        if (request.Marker.empty()) {
            entries.Add(u"hello.txt", Describe(true));
        }
        return STATUS_SUCCESS;
    }

private:
    static vintafs::FileInfo Describe(bool file) {
        vintafs::FileInfo info;
        info.FileAttributes = file ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_DIRECTORY;
        info.EndOfFile = info.AllocationSize = file ? kText.size() : 0;
        // Fixed index numbers keep the root (1) and the file (2) distinct.
        info.IndexNumber = file ? 2 : 1;
        return info;
    }
};
