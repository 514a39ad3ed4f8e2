// Opening a file of a network mount by its UNC name: the multiple-UNC provider asks the mounted
// redirector, which claims its share, and the create reaches the volume with the whole path.

#include <cstring>
#include <memory>
#include <string>

#include "base/control_blocks.h"
#include "support/actor.h"
#include "support/service.h"
#include "support/start_fixture.h"
#include "support/volume_fixture.h"

namespace {

using namespace vintafs::test;

class CreateNetworkTest : public StartTest {};

TEST_F(CreateNetworkTest, AUncNameReachesTheNetworkVolumeThroughItsProvider) {
    EventStart request = StartRequest(u"", 0, PIVRA_DEVICE_KIND_NETWORK);
    const char16_t unc[] = u"\\server\\share";
    std::memcpy(request.UNCName, unc, sizeof(unc));
    StartResult result = Start(request);
    ASSERT_EQ(result.Info.Status, PIVRA_START_STATUS_MOUNTED);
    std::vector<MountData> mounts = Mounts();
    ASSERT_EQ(mounts.size(), 1u);
    auto* dcb = reinterpret_cast<DCB*>(mounts[0].Dcb);

    TestMount volume;
    volume.DiskName = std::u16string(reinterpret_cast<const char16_t*>(dcb->DiskDeviceName->Buffer),
                                     dcb->DiskDeviceName->Length / 2);
    {
        ScriptedService service(*service_, volume);
        auto wait = service.Wait(8192);
        platform::clock::WaitForIdle();

        PendingOpen open(*app_, u"\\??\\UNC\\server\\share\\dir\\file", {});
        platform::clock::WaitForIdle();
        ASSERT_TRUE(wait->Done()) << "the create reached the service";
        CreateMessage message = ParseCreate(wait->Output());
        EXPECT_EQ(message.Path(), u"\\server\\share\\dir\\file");
        EXPECT_EQ(service.Reply(CreateReply(message, STATUS_OBJECT_NAME_NOT_FOUND, 0)), STATUS_SUCCESS);
        platform::clock::WaitForIdle();
        ASSERT_TRUE(open.Done());
        EXPECT_EQ(open.Result().Status, STATUS_OBJECT_NAME_NOT_FOUND);

        // Another share of the same server is not this mount's.
        EXPECT_EQ(app_->Open(u"\\??\\UNC\\server\\other\\file").Status, STATUS_BAD_NETWORK_NAME);
    }
    ASSERT_EQ(Release(result.Info), STATUS_SUCCESS);
}

}  // namespace
