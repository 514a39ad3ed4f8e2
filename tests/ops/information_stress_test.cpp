// A directory renamed back and forth while other threads of the application set and query
// information on files open below it, as the test answers the service: every call ends, and the
// open files below the directory end up named below its last name.

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/volume_fixture.h"

namespace {

using namespace vintafs::test;

std::u16string Text16(const std::string& bytes, size_t offset, size_t length) {
    std::u16string text(length / 2, u'\0');
    std::memcpy(text.data(), bytes.data() + offset, length);
    return text;
}

class InformationConcurrencyTest : public VolumeTest {
protected:
    // Answers every message that has reached a wait, and parks waits again, until `done` says the
    // work has ended; bounded. The messages are all taken while the other threads are idle, before
    // any answer lets them go on. A rename (a bare name) is answered with the path it asks for.
    template <typename Done>
    void Serve(Done done) {
        constexpr size_t kWaits = 8;
        for (int round = 0; round < 100000 && !done(); round++) {
            while (waits_.size() < kWaits) {
                waits_.push_back(service_side_->Wait(8192));
            }
            Settle();
            std::vector<std::string> messages;
            for (auto it = waits_.begin(); it != waits_.end();) {
                if ((*it)->Done()) {
                    messages.push_back((*it)->Output());
                    it = waits_.erase(it);
                } else {
                    ++it;
                }
            }
            for (const std::string& message : messages) {
                Answer(message);
            }
        }
    }

    void Answer(const std::string& message) {
        EventContext header = HeaderOf(message);
        if (header.MajorFunction == IRP_MJ_CLOSE) {
            return;
        }
        std::string data;
        uint32_t setClass = 0;
        uint32_t offset = 0;
        if (header.MajorFunction == IRP_MJ_SET_INFORMATION) {
            std::memcpy(&setClass, message.data() + 40, sizeof(setClass));
            std::memcpy(&offset, message.data() + 48, sizeof(offset));
        }
        if (setClass == FileRenameInformation) {
            uint32_t length = 0;
            std::memcpy(&length, message.data() + offset + 4, sizeof(length));
            std::u16string newPath = u"\\" + Text16(message, offset + EVENT_SET_TARGET_NAME_OFFSET, length);
            data.assign(reinterpret_cast<const char*>(newPath.data()), newPath.size() * 2);
        }
        std::string reply(
            std::max<size_t>(EVENT_INFORMATION_HEADER_LENGTH + data.size(), EVENT_INFORMATION_FIXED_LENGTH), '\0');
        EventInformation answer{};
        answer.SerialNumber = header.SerialNumber;
        answer.Status = STATUS_SUCCESS;
        answer.Operation.Create.Information = FILE_OPENED;
        answer.BufferLength = static_cast<uint32_t>(data.size());
        std::memcpy(reply.data(), &answer, EVENT_INFORMATION_HEADER_LENGTH);
        std::memcpy(reply.data() + EVENT_INFORMATION_HEADER_LENGTH, data.data(), data.size());
        EXPECT_EQ(service_side_->Reply(reply), STATUS_SUCCESS);
    }

    // Opens `name` served by the test, outside the concurrent part.
    HANDLE OpenShared(std::u16string_view name, ULONG options = FILE_SYNCHRONOUS_IO_NONALERT) {
        Program::OpenArgs args;
        args.Access = GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE;
        args.Share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        args.Options = options;
        Program::Opened opened = OpenServed(name, args, STATUS_SUCCESS, FILE_OPENED);
        EXPECT_EQ(opened.Status, STATUS_SUCCESS);
        return opened.Handle;
    }
};

TEST_F(InformationConcurrencyTest, RenamesOfADirectoryWhileFilesBelowItAreUsed) {
    constexpr int kRenames = 12;
    constexpr int kRounds = 24;
    ServiceReady();
    HANDLE directory = OpenShared(u"\\d", FILE_SYNCHRONOUS_IO_NONALERT | FILE_DIRECTORY_FILE);
    std::vector<HANDLE> below = {OpenShared(u"\\d\\f"), OpenShared(u"\\d\\sub\\g")};

    auto failures = std::make_shared<std::atomic<int>>(0);
    std::vector<std::unique_ptr<Actor>> actors;
    actors.push_back(std::make_unique<Actor>("renamer", app_->Process()));
    actors.back()->Do([directory, failures] {
        for (int i = 0; i < kRenames; i++) {
            std::u16string name = i % 2 == 0 ? u"e" : u"d";
            ULONG length = static_cast<ULONG>(offsetof(FILE_RENAME_INFORMATION, FileName) + name.size() * 2 + 2);
            auto* info = static_cast<PFILE_RENAME_INFORMATION>(platform::AllocateUserMemory(length));
            info->FileNameLength = static_cast<ULONG>(name.size() * 2);
            std::memcpy(info->FileName, name.data(), name.size() * 2);
            auto* io = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
            if (!NT_SUCCESS(NtSetInformationFile(directory, io, info, length, FileRenameInformation))) {
                (*failures)++;
            }
        }
    });
    for (HANDLE handle : below) {
        actors.push_back(std::make_unique<Actor>("user", app_->Process()));
        actors.back()->Do([handle, failures] {
            for (int i = 0; i < kRounds; i++) {
                auto* io = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
                auto* buffer = static_cast<char*>(platform::AllocateUserMemory(512));
                NTSTATUS status = i % 2 == 0
                                      ? NtSetInformationFile(handle, io, buffer, sizeof(FILE_BASIC_INFORMATION),
                                                             FileBasicInformation)
                                      : NtQueryInformationFile(handle, io, buffer, 512, FileNameInformation);
                if (!NT_SUCCESS(status)) {
                    (*failures)++;
                }
            }
        });
    }
    // A third thread asks the service about the files, as a program listing them would.
    actors.push_back(std::make_unique<Actor>("asker", app_->Process()));
    actors.back()->Do([below, failures] {
        for (int i = 0; i < kRounds; i++) {
            auto* io = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
            auto* buffer = static_cast<char*>(platform::AllocateUserMemory(sizeof(FILE_STANDARD_INFORMATION)));
            if (!NT_SUCCESS(NtQueryInformationFile(below[i % below.size()], io, buffer,
                                                   sizeof(FILE_STANDARD_INFORMATION), FileStandardInformation))) {
                (*failures)++;
            }
        }
    });

    Serve([&] {
        for (auto& actor : actors) {
            if (actor->Waiting()) {
                return false;
            }
        }
        return true;
    });
    for (auto& actor : actors) {
        EXPECT_FALSE(actor->Waiting());
    }
    EXPECT_EQ(failures->load(), 0);
    // kRenames is even: the directory has its first name again, and so have the files below it.
    EXPECT_NE(FindFcb(u"\\d"), nullptr);
    EXPECT_NE(FindFcb(u"\\d\\f"), nullptr);
    EXPECT_NE(FindFcb(u"\\d\\sub\\g"), nullptr);
    EXPECT_EQ(FindFcb(u"\\e\\f"), nullptr);
}

}  // namespace
