// Host files for kit tests: a drop file and a configuration written into the test's
// directory, with every byte the kit does not know filled with a pattern, so that a
// write-back that touches one of them shows.
#pragma once

#include <cstdlib>
#include <string>

#include "kit/lifecycle/host_records.h"
#include "tests/kit/kit_fixture.h"

namespace kittest {

template <std::size_t N>
pc::Record<N> Patterned(std::uint8_t seed) {
    pc::Record<N> r;
    for (std::size_t i = 0; i < N; ++i) r.bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return r;
}

inline kit::DropFileRecord SampleDrop() {
    auto d = Patterned<kit::DropFileRecord::kSize>(3);
    pc::Set(d, kit::drop::UserName, "Mira Halvorsen");
    pc::Set(d, kit::drop::TimeLeft, std::int16_t{30});
    pc::Set(d, kit::drop::LocalLogon, true);
    pc::Set(d, kit::drop::AnsiGraphics, true);
    return d;
}

// The sample drop file of a caller on COM1, through the UART layer.
inline kit::DropFileRecord RemoteDrop() {
    auto d = SampleDrop();
    pc::Set(d, kit::drop::LocalLogon, false);
    pc::Set(d, kit::drop::ComPort, std::uint8_t{1});
    pc::Set(d, kit::drop::CommType, std::uint8_t{0});
    return d;
}

class HostTest : public KitTest {
  protected:
    void SetUp() override {
        KitTest::SetUp();
        unsetenv("PCEXPRESS");
    }
    void TearDown() override {
        unsetenv("PCEXPRESS");
        KitTest::TearDown();
    }
    template <std::size_t N>
    void Put(const std::string& name, const pc::Record<N>& r) {
        testsupport::WriteBytes(dir / name, r.bytes);
    }
    std::vector<unsigned char> Bytes(const std::string& name) {
        return testsupport::ReadBytes(dir / name);
    }
};

}  // namespace kittest
