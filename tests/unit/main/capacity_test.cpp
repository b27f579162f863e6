/*
 * Tests how the source's used space is shared across the target's disks, and when a disk gets a
 * warning.
 */
#include "main/capacity.h"

#include <gtest/gtest.h>

using namespace lumaport::run;
namespace config = lumaport::config;

TEST(Capacity, WarnsForEachDiskTheSourceWouldOverfill) {
    const std::vector<DiskFit> disks = {
        {"system disk", 30.0 * 1024 * 1024, 20},          // 30 GiB onto 20 GiB
        {"data disk 1 (/data)", 10.0 * 1024 * 1024, 10},  // exactly full: fits
        {"data disk 2 (/srv)", 1536, 0.000001},           // 1.5 MiB onto 1 KiB
    };
    EXPECT_EQ(capacityWarnings(disks),
              (std::vector<std::string>{
                  "The source uses 30.0 GiB but the target's system disk holds 20.0 GiB; the copy may run out of "
                  "space.",
                  "The source uses 1.5 MiB but the target's data disk 2 (/srv) holds 1.0 KiB; the copy may run out "
                  "of space."}));
}

TEST(Capacity, SystemDiskGetsTheRootLessTheDataMountPoints) {
    const config::Tree record = {{"SystemDisk", {{"DiskSize", 20}}}};
    const config::Tree disks = config::Tree::array(
        {{{"Index", 1}, {"Size", 50}, {"MountPoint", "/data"}}, {{"Index", 2}, {"Size", 10}, {"MountPoint", "/srv"}}});
    // The root uses 1000 KiB and the two data mount points use 600 and 100, so the system disk's
    // share is 1000 − 600 − 100 = 300 KiB.
    const auto fits = diskFits(1000, record, disks, {600, 100});
    ASSERT_EQ(fits.size(), 3u);
    EXPECT_EQ(fits[0].name, "system disk");
    EXPECT_DOUBLE_EQ(fits[0].sourceKiB, 300);
    EXPECT_DOUBLE_EQ(fits[0].targetGiB, 20);
    EXPECT_EQ(fits[1].name, "data disk 1 (/data)");
    EXPECT_DOUBLE_EQ(fits[1].sourceKiB, 600);
    EXPECT_DOUBLE_EQ(fits[2].targetGiB, 10);

    // An unmeasured mount point leaves the system disk's share unknown; an
    // unknown root size as well.
    const auto partly = diskFits(1000, record, disks, {std::nullopt, 100});
    ASSERT_EQ(partly.size(), 1u);
    EXPECT_EQ(partly[0].name, "data disk 2 (/srv)");
    // A root size of 0 with no disks gives no fits.
    EXPECT_EQ(diskFits(0, record, config::Tree::array(), {}).size(), 0u);
}
