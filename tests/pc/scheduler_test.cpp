#include "pc/scheduler/scheduler.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include "pc/bios/keyboard.h"
#include "pc/machine/machine.h"

namespace pc::scheduler {
namespace {

// A machine on a virtual clock, with nothing that could wake it but its deadlines: a wait
// that sleeps moves the clock to the next one, a wait that returns at once leaves it.
class Scheduler : public ::testing::Test {
  protected:
    void SetUp() override {
        machine::Settings s;
        s.console = false;
        s.clockStart = clock::Compose(1996, 1, 5, 23, 59, 0);
        machine::PowerOn(s);
        bios::SetKeySource(-1);
    }
    void TearDown() override { machine::PowerOff(); }
};

TEST_F(Scheduler, IdleOnAVirtualClockJumpsToTheWakeup) {
    AddWakeup(clock::Now() + 120 * clock::kSecond);
    AddWakeup(clock::Now() + 60 * clock::kSecond);
    Idle();
    EXPECT_EQ(clock::Local().day, 6) << "the earliest wakeup, a minute on";
    EXPECT_EQ(clock::Local().minute, 0);
    Idle();
    EXPECT_EQ(clock::Local().minute, 1);
    Delay(250);
    EXPECT_EQ(clock::Local().hundredths, 25);
}

// Something the program has to do now never waits for a later deadline.
TEST_F(Scheduler, IdleReturnsAtOnceWhenTheProgramHasSomethingToDo) {
    const struct {
        const char* what;
        void (*arrange)();
    } cases[] = {
        {"input taken since the last wait", [] { NoteActivity(); }},
        {"a deadline that is due now", [] { AddWakeup(clock::Now()); }},
        {"a deadline that passed", [] { AddWakeup(clock::Now() - clock::kSecond); }},
    };
    for (const auto& c : cases) {
        AddWakeup(clock::Now() + 60 * clock::kSecond);
        c.arrange();
        const clock::Micros before = clock::Now();
        Idle();
        EXPECT_EQ(clock::Now(), before) << c.what;
        Idle();
        EXPECT_EQ(clock::Now(), before + 60 * clock::kSecond) << c.what << ": then it sleeps";
    }
}

// The key wait arms its deadlines for every key: a caller who pastes a long text must not
// make them pile up until they pass.
TEST_F(Scheduler, ADeadlineArmedAgainIsHeldOnce) {
    const clock::Micros at = clock::Now() + 180 * clock::kSecond;
    AddWakeup(at);
    const std::size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 100000; ++i) AddWakeup(at);
    EXPECT_LT(mallinfo2().uordblks, before + 4096);
}

}  // namespace
}  // namespace pc::scheduler
