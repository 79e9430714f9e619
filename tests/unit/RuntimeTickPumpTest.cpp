// The tick pump: order, and listeners that change the listener list while a tick runs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "VireEvents.h"
#include "VireRuntimeObjects.h"

namespace {

struct Listener final : IVireEvents {
    explicit Listener(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
    void OnTick(uint64_t /*timestamp*/) override {
        // The name is logged before the action runs, so a listener that removes itself still
        // appears in that tick.
        log->push_back(name);
        if (action) action();
    }
    std::string name;
    std::vector<std::string>* log;
    std::function<void()> action;
};

class RuntimeTickPump : public ::testing::Test {
protected:
    void SetUp() override { m_before = VireRuntime::ListenerCount(); }
    // Unregisters all four, whether or not the test registered them, since removing an absent
    // listener has no effect. None may stay in the list, because they are members of the fixture
    // and are destroyed with it.
    void TearDown() override {
        for (Listener* listener : {&a, &b, &c, &d}) VeOS->UnregisterEventListener(listener, 0);
        EXPECT_EQ(VireRuntime::ListenerCount(), m_before);
    }
    std::vector<std::string> TickOnce() {
        // Clearing first limits the result to one tick. It is returned as a copy, so the next tick
        // does not change it.
        log.clear();
        VireRuntime::Tick();
        return log;
    }

    // Declared before the listeners, which keep a pointer to it and so must not outlive it.
    std::vector<std::string> log;
    Listener a{"a", &log}, b{"b", &log}, c{"c", &log}, d{"d", &log};
    size_t m_before = 0;
};

using Names = std::vector<std::string>;

TEST_F(RuntimeTickPump, TickWithoutListenersDoesNothing) { EXPECT_EQ(TickOnce(), Names{}); }

TEST_F(RuntimeTickPump, ListenersAreCalledOncePerTickInRegistrationOrder) {
    // b goes in before a, so that registration order cannot be mistaken for the order of names or
    // of members.
    VeOS->RegisterEventListener(&b, 0);
    VeOS->RegisterEventListener(&a, 0);
    VeOS->RegisterEventListener(&b, 0);  // already registered: no second call
    EXPECT_EQ(TickOnce(), (Names{"b", "a"}));
    EXPECT_EQ(TickOnce(), (Names{"b", "a"}));
    VeOS->UnregisterEventListener(&b, 0);
    VeOS->UnregisterEventListener(&c, 0);  // never registered: no effect
    EXPECT_EQ(TickOnce(), (Names{"a"}));
}

TEST_F(RuntimeTickPump, ListenerUnregisteringItselfDoesNotSkipTheNext) {
    for (Listener* listener : {&a, &b, &c}) VeOS->RegisterEventListener(listener, 0);
    // Removing b moves c into its place in the list; a loop that simply stepped on to the next
    // index would miss c.
    b.action = [this] { VeOS->UnregisterEventListener(&b, 0); };
    EXPECT_EQ(TickOnce(), (Names{"a", "b", "c"}));
    EXPECT_EQ(TickOnce(), (Names{"a", "c"}));
}

TEST_F(RuntimeTickPump, ListenerUnregisteringALaterOneStopsItThisTick) {
    for (Listener* listener : {&a, &b, &c}) VeOS->RegisterEventListener(listener, 0);
    // b is removed before its turn comes, so it must not be called even though it was registered
    // when the tick began.
    a.action = [this] { VeOS->UnregisterEventListener(&b, 0); };
    EXPECT_EQ(TickOnce(), (Names{"a", "c"}));
}

TEST_F(RuntimeTickPump, ListenerUnregisteringAnEarlierOneKeepsTheRestInStep) {
    for (Listener* listener : {&a, &b, &c}) VeOS->RegisterEventListener(listener, 0);
    // With a gone, b and c each move one place forward while b is being called. The loop's
    // position has to move back with them, or c would be skipped.
    b.action = [this] { VeOS->UnregisterEventListener(&a, 0); };
    EXPECT_EQ(TickOnce(), (Names{"a", "b", "c"}));
    EXPECT_EQ(TickOnce(), (Names{"b", "c"}));
}

TEST_F(RuntimeTickPump, ListenerRegisteredDuringATickStartsWithTheNext) {
    VeOS->RegisterEventListener(&a, 0);
    VeOS->RegisterEventListener(&b, 0);
    // d is added while the tick is running, so the first tick ends with b and d is first called in
    // the second.
    a.action = [this] {
        VeOS->RegisterEventListener(&d, 0);
        a.action = nullptr;
    };
    EXPECT_EQ(TickOnce(), (Names{"a", "b"}));
    EXPECT_EQ(TickOnce(), (Names{"a", "b", "d"}));
}

TEST_F(RuntimeTickPump, ListenerUnregisteredAndRegisteredAgainDuringATickMovesToTheEnd) {
    for (Listener* listener : {&a, &b, &c}) VeOS->RegisterEventListener(listener, 0);
    // Registering again counts as a new registration: b loses its place before c and, like any
    // listener added during a tick, waits for the next one.
    a.action = [this] {
        VeOS->UnregisterEventListener(&b, 0);
        VeOS->RegisterEventListener(&b, 0);
        a.action = nullptr;
    };
    EXPECT_EQ(TickOnce(), (Names{"a", "c"}));
    EXPECT_EQ(TickOnce(), (Names{"a", "c", "b"}));
}

TEST_F(RuntimeTickPump, NestedTickCallsEveryoneAndKeepsTheOuterTickGoing) {
    VeOS->RegisterEventListener(&a, 0);
    VeOS->RegisterEventListener(&b, 0);
    a.action = [this] {
        a.action = nullptr;
        VeOS->UnregisterEventListener(&a, 0);
        VireRuntime::Tick();
    };
    // a is logged and removes itself, the nested tick calls b, and then the outer tick resumes and
    // calls b again. The removal made inside the outer tick must not end it early.
    EXPECT_EQ(TickOnce(), (Names{"a", "b", "b"}));
    EXPECT_EQ(TickOnce(), (Names{"b"}));
}

}  // namespace
