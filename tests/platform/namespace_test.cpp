// The object namespace: names of devices, symbolic links and how opens resolve them, the global
// and per-logon-session DOS-devices directories, and the statuses of malformed or missing names.

#include <string>
#include <vector>

#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace {

using vintafs::test::CreateLink;
using vintafs::test::DeleteLink;
using vintafs::test::KernelTest;
using vintafs::test::Program;
using vintafs::test::TestDriver;
using vintafs::test::TookViolation;
using vintafs::test::Unicode;

// Narrows each UTF-16 unit to char by truncation. This is fine for the ASCII names shown in
// traces.
std::string Narrow(std::u16string_view text) {
    return std::string(text.begin(), text.end());
}

// A driver with two devices and a global link to the first; a program of logon session 1.
class NamespaceTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        driver_.Entry = [](PDRIVER_OBJECT) { return CreateLink(u"\\??\\NsLinkA", u"\\Device\\NsA"); };
        ASSERT_EQ(driver_.Load(u"NsDriver", {u"\\Device\\NsA", u"\\Device\\NsB"}), STATUS_SUCCESS);
        a_ = driver_.Device(u"\\Device\\NsA");
        b_ = driver_.Device(u"\\Device\\NsB");
    }
    void TearDown() override {
        EXPECT_TRUE(driver_.Unload());
        KernelTest::TearDown();
    }

    // Opens `name` in `program`; on success returns the device and remaining name the driver saw,
    // and closes the handle.
    struct Reached {
        NTSTATUS Status;
        PDEVICE_OBJECT Device = nullptr;
        std::u16string FileName;
    };
    // Discards earlier traffic first. On success, exactly one create must arrive; the handle is
    // closed and the resulting cleanup and close are dropped. On failure, the driver must have
    // seen nothing.
    Reached Open(Program& program, std::u16string_view name) {
        driver_.Take();
        Program::Opened opened = program.Open(name);
        Reached reached{opened.Status, nullptr, {}};
        if (NT_SUCCESS(opened.Status)) {
            auto seen = driver_.Take();
            EXPECT_EQ(seen.size(), 1u);
            if (!seen.empty()) {
                reached.Device = seen[0].Device;
                reached.FileName = seen[0].FileName;
            }
            EXPECT_EQ(program.Close(opened.Handle), STATUS_SUCCESS);
            driver_.Take();
        } else {
            EXPECT_TRUE(driver_.Seen().empty()) << "a failed lookup reached the driver";
        }
        return reached;
    }

    TestDriver driver_;
    PDEVICE_OBJECT a_ = nullptr;
    PDEVICE_OBJECT b_ = nullptr;
    // The program belongs to logon session 1, the same session as "sibling" in the logon-session
    // test.
    Program app_{"app"};
};

TEST_F(NamespaceTest, OpensFollowLinksToTheDeviceAndHandItTheRestOfTheName) {
    ASSERT_EQ(CreateLink(u"\\GLOBAL??\\NsChain", u"\\??\\NsLinkA"), STATUS_SUCCESS);
    ASSERT_EQ(CreateLink(u"\\GLOBAL??\\NsInside", u"\\Device\\NsB\\sub"), STATUS_SUCCESS);
    struct Case {
        std::u16string_view Name;
        PDEVICE_OBJECT Device;
        std::u16string_view FileName;
    };
    // Device names match in any case. The rest of the name reaches the driver untouched, including
    // "..", stream suffixes and doubled backslashes. A link whose target includes a path, like
    // NsInside, prefixes that path to the rest.
    const Case cases[] = {
        {u"\\Device\\NsA", a_, u""},
        {u"\\DEVICE\\nsa", a_, u""},
        {u"\\Device\\NsA\\", a_, u"\\"},
        {u"\\Device\\NsA\\dir\\..\\f.txt:s", a_, u"\\dir\\..\\f.txt:s"},
        {u"\\Device\\NsA\\\\dir\\\\", a_, u"\\\\dir\\\\"},
        {u"\\??\\NsLinkA", a_, u""},
        {u"\\??\\nslinka\\x\\y", a_, u"\\x\\y"},
        {u"\\DosDevices\\NsLinkA", a_, u""},
        {u"\\GLOBAL??\\NsLinkA\\x", a_, u"\\x"},
        {u"\\??\\Global\\NsLinkA", a_, u""},
        {u"\\DosDevices\\Global\\NsLinkA", a_, u""},
        {u"\\GLOBAL??\\Global\\Global\\NsLinkA", a_, u""},
        {u"\\??\\NsChain\\z", a_, u"\\z"},
        {u"\\??\\NsInside", b_, u"\\sub"},
        {u"\\??\\NsInside\\file", b_, u"\\sub\\file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.Name));
        Reached reached = Open(app_, c.Name);
        EXPECT_EQ(reached.Status, STATUS_SUCCESS);
        EXPECT_EQ(reached.Device, c.Device);
        EXPECT_EQ(Narrow(reached.FileName), Narrow(c.FileName));
    }
    EXPECT_EQ(DeleteLink(u"\\GLOBAL??\\NsChain"), STATUS_SUCCESS);
    EXPECT_EQ(DeleteLink(u"\\GLOBAL??\\NsInside"), STATUS_SUCCESS);
}

TEST_F(NamespaceTest, NamesThatLeadNowhereFailWithTheStatusOfWhereTheyStopped) {
    ASSERT_EQ(CreateLink(u"\\GLOBAL??\\NsDangling", u"\\Device\\NsNotYet"), STATUS_SUCCESS);
    ASSERT_EQ(CreateLink(u"\\GLOBAL??\\NsLoop1", u"\\??\\NsLoop2"), STATUS_SUCCESS);
    ASSERT_EQ(CreateLink(u"\\GLOBAL??\\NsLoop2", u"\\GLOBAL??\\NsLoop1"), STATUS_SUCCESS);
    struct Case {
        std::u16string_view Name;
        NTSTATUS Status;
    };
    // A missing last component gives name-not-found, and a missing earlier one gives
    // path-not-found. A link loop ends as name-not-found. A relative name gives a syntax error, an
    // empty component is invalid, and opening a directory is a type mismatch.
    const Case cases[] = {
        {u"\\Device\\NsMissing", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\Device\\NsMissing\\f", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\NsNoSuchDirectory\\NsA", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\??\\NsNothing", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\??\\NsDangling", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\??\\NsDangling\\f", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\??\\NsLoop1", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"Device\\NsA", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\Device\\\\NsA", STATUS_OBJECT_NAME_INVALID},
        {u"\\Device", STATUS_OBJECT_TYPE_MISMATCH},
        {u"\\GLOBAL??", STATUS_OBJECT_TYPE_MISMATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.Name));
        EXPECT_EQ(Open(app_, c.Name).Status, c.Status);
    }
    for (auto link : {u"\\GLOBAL??\\NsDangling", u"\\GLOBAL??\\NsLoop1", u"\\GLOBAL??\\NsLoop2"}) {
        EXPECT_EQ(DeleteLink(link), STATUS_SUCCESS);
    }
}

TEST_F(NamespaceTest, LinksResolveWhenUsedNotWhenMade) {
    ASSERT_EQ(CreateLink(u"\\??\\NsLater", u"\\Device\\NsLater"), STATUS_SUCCESS);
    // The link exists but its target does not, so the open fails.
    EXPECT_EQ(Open(app_, u"\\??\\NsLater").Status, STATUS_OBJECT_NAME_NOT_FOUND);

    PDEVICE_OBJECT later = vintafs::test::CreateNamedDevice(driver_.Object(), u"\\Device\\NsLater");
    ASSERT_NE(later, nullptr);
    // Clears the initializing flag so the link's target can be opened.
    later->Flags &= ~DO_DEVICE_INITIALIZING;
    EXPECT_EQ(Open(app_, u"\\??\\NsLater").Device, later);

    // Deleting the device removes its name, so the link dangles again.
    IoDeleteDevice(later);
    EXPECT_EQ(Open(app_, u"\\??\\NsLater").Status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Open(app_, u"\\Device\\NsLater").Status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(DeleteLink(u"\\??\\NsLater"), STATUS_SUCCESS);
}

TEST_F(NamespaceTest, NamesAreCreatedOnlyInExistingDirectoriesAndOnlyOnce) {
    struct Case {
        std::u16string_view Name;
        NTSTATUS Status;
    };
    // Creation succeeds only for a new name in an existing directory. A device such as NsA is not
    // a directory, so a name beneath it fails as path-not-found.
    const Case cases[] = {
        {u"\\GLOBAL??\\NsFresh", STATUS_SUCCESS},
        {u"\\GLOBAL??\\NsLinkA", STATUS_OBJECT_NAME_COLLISION},
        {u"\\??\\NSLINKA", STATUS_OBJECT_NAME_COLLISION},
        {u"\\Device\\NsB", STATUS_OBJECT_NAME_COLLISION},
        {u"\\Device", STATUS_OBJECT_NAME_COLLISION},
        {u"\\NsNoSuchDirectory\\X", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\Device\\NsA\\X", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"", STATUS_OBJECT_NAME_INVALID},
        {u"NsRelative", STATUS_OBJECT_NAME_INVALID},
        {u"\\Device\\", STATUS_OBJECT_NAME_INVALID},
        {u"\\Device\\\\NsEmpty", STATUS_OBJECT_NAME_INVALID},
        {u"\\\\Device\\NsEmpty", STATUS_OBJECT_NAME_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.Name));
        EXPECT_EQ(CreateLink(c.Name, u"\\Device\\NsA"), c.Status) << "symbolic link";
        // Devices are created only for the non-empty names.
        if (c.Name.empty()) {
            continue;  // for a device, an empty name is no name
        }
        PDEVICE_OBJECT device = nullptr;
        UNICODE_STRING name = Unicode(c.Name);
        NTSTATUS status =
            IoCreateDevice(driver_.Object(), 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
        // When the link was created, a device of that name now collides with it. Otherwise the
        // device fails with the same status as the link.
        EXPECT_EQ(status, NT_SUCCESS(c.Status) ? STATUS_OBJECT_NAME_COLLISION : c.Status) << "device";
        // A failed creation must leave the output pointer null.
        EXPECT_EQ(device, nullptr);
    }
    EXPECT_EQ(DeleteLink(u"\\GLOBAL??\\NsFresh"), STATUS_SUCCESS);
    // Nothing was left behind by the failed creations: the driver still has its two devices.
    EXPECT_EQ(driver_.Object()->DeviceObject, b_);
    EXPECT_EQ(b_->NextDevice, a_);
    EXPECT_EQ(a_->NextDevice, nullptr);
}

TEST_F(NamespaceTest, DeletingALinkRemovesItsNameAtOnceAndOnlyLinksCanBeDeletedSo) {
    ASSERT_EQ(CreateLink(u"\\GLOBAL??\\NsGone", u"\\Device\\NsB"), STATUS_SUCCESS);
    EXPECT_EQ(Open(app_, u"\\??\\NsGone").Device, b_);
    // Deletion works through another alias and in a different case.
    EXPECT_EQ(DeleteLink(u"\\DosDevices\\nsgone"), STATUS_SUCCESS);
    EXPECT_EQ(Open(app_, u"\\??\\NsGone").Status, STATUS_OBJECT_NAME_NOT_FOUND);

    struct Case {
        std::u16string_view Name;
        NTSTATUS Status;
    };
    // Only symbolic links can be deleted. Devices and directories give a type mismatch.
    const Case cases[] = {
        {u"\\GLOBAL??\\NsGone", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\Device\\NsA", STATUS_OBJECT_TYPE_MISMATCH},
        {u"\\Device", STATUS_OBJECT_TYPE_MISMATCH},
        {u"\\NsNoSuchDirectory\\X", STATUS_OBJECT_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.Name));
        EXPECT_EQ(DeleteLink(c.Name), c.Status);
    }
    EXPECT_EQ(Open(app_, u"\\Device\\NsA").Device, a_);
}

// "\??" is the caller's logon-session directory first, then the global one. Links made from a
// program's context (by a driver handling its request, say) are private to its logon session.
TEST_F(NamespaceTest, LinksMadeInALogonSessionAreSeenOnlyInThatSession) {
    // Sibling shares app's session 1. Stranger is in session 2, and service in session 0.
    Program sibling("sibling", 1);
    Program stranger("stranger", 2);
    Program service("service", 0);
    // Created from the test's context, so it goes into the global directory.
    ASSERT_EQ(CreateLink(u"\\??\\NsDrive", u"\\Device\\NsA"), STATUS_SUCCESS);  // global: DriverEntry's context
    {
        platform::ProcessScope scope(app_.Process());
        // In app's session this shadows the global NsDrive that points to NsA.
        EXPECT_EQ(CreateLink(u"\\??\\NsDrive", u"\\Device\\NsB"), STATUS_SUCCESS);
        EXPECT_EQ(CreateLink(u"\\DosDevices\\NsPrivate", u"\\Device\\NsB"), STATUS_SUCCESS);
        EXPECT_EQ(CreateLink(u"\\??\\NsPrivate", u"\\Device\\NsA"), STATUS_OBJECT_NAME_COLLISION);
        // The "Global" prefix writes into the global directory even from a session context.
        EXPECT_EQ(CreateLink(u"\\DosDevices\\Global\\NsShared", u"\\Device\\NsB"), STATUS_SUCCESS);
    }
    struct Case {
        Program* From;
        std::u16string_view Name;
        PDEVICE_OBJECT Device;  // null: not found
    };
    // Session 1 sees its own links, while sessions 2 and 0 see only the global ones.
    const Case cases[] = {
        {&app_, u"\\??\\NsDrive", b_},
        {&sibling, u"\\DosDevices\\NsDrive", b_},
        {&sibling, u"\\??\\NsPrivate", b_},
        {&app_, u"\\??\\Global\\NsDrive", a_},
        {&app_, u"\\DosDevices\\Global\\NsDrive", a_},
        {&app_, u"\\GLOBAL??\\NsDrive", a_},
        {&stranger, u"\\??\\NsDrive", a_},
        {&stranger, u"\\??\\NsPrivate", nullptr},
        {&service, u"\\??\\NsDrive", a_},
        {&service, u"\\??\\NsPrivate", nullptr},
        {&stranger, u"\\??\\NsShared", b_},
        {&service, u"\\GLOBAL??\\NsShared", b_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.Name));
        Reached reached = Open(*c.From, c.Name);
        if (c.Device == nullptr) {
            EXPECT_EQ(reached.Status, STATUS_OBJECT_NAME_NOT_FOUND);
        } else {
            EXPECT_EQ(reached.Device, c.Device);
        }
    }

    // Deleting from the session removes the session's link first, which uncovers the global one.
    {
        // Deletes are done from sibling to show that they act on the shared session-1 directory.
        platform::ProcessScope scope(sibling.Process());
        EXPECT_EQ(DeleteLink(u"\\??\\NsDrive"), STATUS_SUCCESS);
        EXPECT_EQ(DeleteLink(u"\\??\\NsPrivate"), STATUS_SUCCESS);
    }
    EXPECT_EQ(Open(app_, u"\\??\\NsDrive").Device, a_);
    EXPECT_EQ(Open(app_, u"\\??\\NsPrivate").Status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(DeleteLink(u"\\??\\NsDrive"), STATUS_SUCCESS);
    EXPECT_EQ(DeleteLink(u"\\??\\NsShared"), STATUS_SUCCESS);
}

// Links the driver made to its devices must be gone when it unloads, whatever case or suffix the
// target was written with.
TEST_F(NamespaceTest, LinksToTheDriversDevicesLeftAtUnloadAreReported) {
    struct Case {
        std::u16string_view Link;
        std::u16string_view Target;
    };
    const Case cases[] = {
        {u"\\GLOBAL??\\NsLeft", u"\\Device\\NsC"},
        {u"\\GLOBAL??\\NsLeftCase", u"\\DEVICE\\nsc"},
        {u"\\GLOBAL??\\NsLeftInside", u"\\Device\\NsC\\dir"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.Link));
        TestDriver leaver;
        // Each driver creates its own link in DriverEntry. The lambda captures c by reference for
        // this iteration.
        leaver.Entry = [&](PDRIVER_OBJECT) {
            UNICODE_STRING link = Unicode(c.Link);
            UNICODE_STRING target = Unicode(c.Target);
            return IoCreateSymbolicLink(&link, &target);
        };
        ASSERT_EQ(leaver.Load(u"NsLeaver", {u"\\Device\\NsC"}), STATUS_SUCCESS);
        // A link to the driver's device, in any case or with a path after it, is reported at
        // unload, but the unload still succeeds.
        EXPECT_VIOLATION(EXPECT_TRUE(leaver.Unload()), "driver-link-left");
        // The leftover link is removed by hand so the next case can reuse the device name.
        EXPECT_EQ(DeleteLink(c.Link), STATUS_SUCCESS);
    }
}

}  // namespace
