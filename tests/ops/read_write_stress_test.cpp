// Several threads of the application read and write files of their own, small writes and large
// ones (a notice and a fetch), while the test answers the service's messages in the order they
// come: every read receives the data answered for it, every write's full message carries its own
// data, and the volume is left as it was (the fixture checks pool and verifier).

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/volume_fixture.h"

namespace {

using namespace vintafs::test;

constexpr ULONG kLargeWrite = 40000;
constexpr ULONG kSmallWrite = 100;
constexpr ULONG kRead = 64;

class ReadWriteConcurrencyTest : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        mount_->Volume->Flags |= DO_DIRECT_IO;  // as the volume mount makes it
        ServiceReady();  // opens before it are the volume's own, without the service
    }

    // Answers every message that has reached a wait, until `done` says the work has ended;
    // bounded. A read gets bytes that are its offset's low byte; a write is checked: all its data
    // bytes are its first one (a large write's fetched first).
    template <typename Done>
    void Serve(Done done) {
        constexpr size_t kWaits = 8;
        for (int round = 0; round < 100000 && !done(); round++) {
            while (waits_.size() < kWaits) {
                waits_.push_back(service_side_->Wait(8192));
            }
            Settle();
            // Every thread is blocked now: the waits done are collected before any answer wakes
            // one, so that no wait completes while they are looked at.
            std::vector<std::string> messages;
            for (auto it = waits_.begin(); it != waits_.end();) {
                if (!(*it)->Done()) {
                    ++it;
                    continue;
                }
                messages.push_back((*it)->Output());
                it = waits_.erase(it);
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
        std::string reply(EVENT_INFORMATION_FIXED_LENGTH, '\0');
        EventInformation info{};
        info.SerialNumber = header.SerialNumber;
        info.Status = STATUS_SUCCESS;
        info.Operation.Create.Information = FILE_OPENED;
        if (header.MajorFunction == IRP_MJ_READ) {
            EventRead read{};
            std::memcpy(&read, message.data() + 40, 16);
            info.BufferLength = read.BufferLength;
            reply.resize(std::max<size_t>(reply.size(), EVENT_INFORMATION_HEADER_LENGTH + read.BufferLength));
            for (ULONG i = 0; i < read.BufferLength; i++) {
                reply[EVENT_INFORMATION_HEADER_LENGTH + i] = static_cast<char>(read.ByteOffset + i);
            }
        } else if (header.MajorFunction == IRP_MJ_WRITE) {
            EventWrite write{};
            std::memcpy(&write, message.data() + 40, 24);
            std::string full = message;
            if (write.RequestLength != 0) {
                std::string serial(4, '\0');
                std::memcpy(serial.data(), &header.SerialNumber, 4);
                auto [status, output] = service_side_->Control(IOCTL_EVENT_FETCH_WRITE, serial, write.RequestLength);
                EXPECT_EQ(status, STATUS_SUCCESS);
                full = output;
            }
            std::string data = full.size() >= write.BufferOffset + write.BufferLength
                                   ? full.substr(write.BufferOffset, write.BufferLength)
                                   : std::string();
            EXPECT_EQ(data.size(), write.BufferLength);
            EXPECT_EQ(data, std::string(write.BufferLength, data.empty() ? '\0' : data[0]))
                << "a write's data is its own";
            info.BufferLength = write.BufferLength;
        }
        std::memcpy(reply.data(), &info, EVENT_INFORMATION_HEADER_LENGTH);
        EXPECT_EQ(service_side_->Reply(reply), STATUS_SUCCESS);
    }
};

TEST_F(ReadWriteConcurrencyTest, ReadsAndWritesOfSeveralThreadsEachGetTheirOwnAnswers) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 8;
    auto failures = std::make_shared<std::atomic<int>>(0);
    std::vector<std::unique_ptr<Actor>> workers;
    for (int t = 0; t < kThreads; t++) {
        workers.push_back(std::make_unique<Actor>("worker", app_->Process()));
        Program* app = app_.get();
        std::u16string name = mount_->DiskName + u"\\rw" + static_cast<char16_t>(u'0' + t);
        workers.back()->Do([app, name, t, failures] {
            Program::Opened opened = app->Open(name, Program::OpenArgs{});
            if (!NT_SUCCESS(opened.Status)) {
                (*failures)++;
                return;
            }
            auto* buffer = static_cast<char*>(app->Memory(kLargeWrite));
            auto* iosb = static_cast<PIO_STATUS_BLOCK>(app->Memory(sizeof(IO_STATUS_BLOCK)));
            auto* offset = static_cast<PLARGE_INTEGER>(app->Memory(sizeof(LARGE_INTEGER)));
            for (int round = 0; round < kRounds; round++) {
                std::memset(buffer, 'A' + t * kRounds + round, kLargeWrite);
                offset->QuadPart = 0;
                for (ULONG length : {kLargeWrite, kSmallWrite}) {
                    NTSTATUS status =
                        NtWriteFile(opened.Handle, nullptr, nullptr, nullptr, iosb, buffer, length, offset, nullptr);
                    if (status != STATUS_SUCCESS || iosb->Information != length) {
                        (*failures)++;
                    }
                }
                offset->QuadPart = round * 7 + t;
                NTSTATUS status =
                    NtReadFile(opened.Handle, nullptr, nullptr, nullptr, iosb, buffer, kRead, offset, nullptr);
                if (status != STATUS_SUCCESS || iosb->Information != kRead) {
                    (*failures)++;
                }
                for (ULONG i = 0; i < kRead; i++) {
                    if (buffer[i] != static_cast<char>(offset->QuadPart + i)) {
                        (*failures)++;
                        break;
                    }
                }
            }
            app->Close(opened.Handle);
        });
    }
    Serve([&] {
        for (auto& worker : workers) {
            if (worker->Waiting()) {
                return false;
            }
        }
        return true;
    });
    for (auto& worker : workers) {
        EXPECT_FALSE(worker->Waiting());
    }
    EXPECT_EQ(failures->load(), 0);
    EXPECT_TRUE(IsListEmpty(&mount_->Vcb->FcbList)) << "every FCB went with its last handle";
}

}  // namespace
