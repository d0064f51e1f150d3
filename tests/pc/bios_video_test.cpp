#include <gtest/gtest.h>

#include "pc/bios/video.h"
#include "pc/video/video.h"

namespace pc::bios {
namespace {

// Interrupt 10h AX = 1200h, BL = 10h with CX preset to FFFFh, as a program tests for an EGA.
VideoRegisters GetEgaInformation() {
    VideoRegisters in;
    in.ax = 0x1200;
    in.bx = 0x0010;
    in.cx = 0xFFFF;
    in.dx = 0x1234;
    return VideoService(in);
}

TEST(BiosVideo, EgaInformationOnEachAdapter) {
    const struct {
        video::Adapter adapter;
        const char* name;
        bool answers;
    } cases[] = {
        {video::Adapter::kVga, "VGA", true},
        {video::Adapter::kEga, "EGA", true},
        {video::Adapter::kCga, "CGA", false},
        {video::Adapter::kMono, "mono", false},
    };
    for (const auto& c : cases) {
        video::Reset(c.adapter);
        const VideoRegisters out = GetEgaInformation();
        if (c.answers) {
            EXPECT_NE(out.cx, 0xFFFF) << c.name;
            EXPECT_EQ(out.bx, 0x0003) << c.name << ": colour mode, 256 KB";
        } else {
            EXPECT_EQ(out.cx, 0xFFFF) << c.name;
            EXPECT_EQ(out.bx, 0x0010) << c.name;
        }
        EXPECT_EQ(out.ax, 0x1200) << c.name;
        EXPECT_EQ(out.dx, 0x1234) << c.name;
    }
    video::Reset(video::Adapter::kVga);
    video::SetMode(video::kModeMonoText);
    EXPECT_EQ(GetEgaInformation().bx >> 8, 1) << "a VGA in mode 7 reports a monochrome mode";
}

TEST(BiosVideo, OtherCallsLeaveTheRegisters) {
    video::Reset(video::Adapter::kVga);
    const VideoRegisters calls[] = {
        {0x1100, 0x0010, 0xFFFF, 0},  // another function with BL = 10h
        {0x1200, 0x0020, 0xFFFF, 0},  // another alternate-select call
        {0x0F00, 0x0000, 0xFFFF, 0},
    };
    for (const VideoRegisters& in : calls) {
        const VideoRegisters out = VideoService(in);
        EXPECT_EQ(out.ax, in.ax) << std::hex << in.ax << " " << in.bx;
        EXPECT_EQ(out.bx, in.bx) << std::hex << in.ax << " " << in.bx;
        EXPECT_EQ(out.cx, in.cx) << std::hex << in.ax << " " << in.bx;
    }
}

}  // namespace
}  // namespace pc::bios
