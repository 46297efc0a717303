#include "atspi/Atspi.hpp"
#include "loop/Timers.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace pluvo::helper::atspi;
using pluvo::helper::now;

namespace {

std::vector<int> timeouts; // each time-out set for a call, in ms

void noteTimeout(gint milliseconds, gint) {
    timeouts.push_back(milliseconds);
}

} // namespace

// An application that answers every call just within the time-out is never taken to be stuck;
// the reading's deadline still ends it, and the last calls wait no longer than is left.
TEST(AtspiCalls, AReadingOfASlowApplicationEndsAtItsDeadline) {
    AtspiLibrary library;
    library.atspi_set_timeout = &noteTimeout;
    timeouts.clear();
    const double limit = 0.43; // not a whole number of answers
    const double start = now();
    Calls calls(library, limit);
    int answered = 0;
    while (calls.run(elementTimeoutMs, [&](GError**) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        ++answered;
        return true;
    })) {
    }
    const double took = now() - start;
    EXPECT_TRUE(calls.stuck());
    EXPECT_GE(took, limit - 0.07);
    EXPECT_LT(took, limit + 0.15);
    EXPECT_GE(answered, 3);
    ASSERT_FALSE(timeouts.empty());
    EXPECT_EQ(timeouts.front(), elementTimeoutMs);
    EXPECT_LT(timeouts.back(), elementTimeoutMs) << "the last call waits only what is left";
    // Once past the deadline, nothing more is called.
    bool called = false;
    EXPECT_FALSE(calls.run(elementTimeoutMs, [&](GError**) { return called = true; }));
    EXPECT_FALSE(called);
}

// What the toolkit's name and version, and the application's name, tell of its text and tree.
TEST(AtspiToolkit, IsToldByItsNameAndVersion) {
    struct Case {
        const char* name;
        const char* version;
        const char* application;
        TextCounting counting;
        bool showingOnlyOnWindows;
        bool chromium;
    } cases[] = {
        {"GTK", "4.8.3", "gnome-text-editor", TextCounting::codePoints, true, false},
        {"gtk", "3.24.38", "gedit", TextCounting::codePoints, false, false},
        {"gtk", "3.24.38", "soffice", TextCounting::utf16, false, false},
        {"Qt", "5.15.8", "kwrite", TextCounting::utf16, false, false},
        {"Gecko", "115", "Firefox", TextCounting::utf16WithFillers, false, false},
        {"Chromium", "156", "Chromium", TextCounting::codePoints, false, true},
    };
    for (const auto& c : cases) {
        const Toolkit toolkit = toolkitNamed(c.name, c.version, c.application);
        EXPECT_EQ(toolkit.counting, c.counting) << c.application;
        EXPECT_EQ(toolkit.showingOnlyOnWindows, c.showingOnlyOnWindows) << c.application;
        EXPECT_EQ(toolkit.chromium, c.chromium) << c.application;
    }
}
