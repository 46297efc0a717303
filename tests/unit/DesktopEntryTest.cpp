// Finding a desktop entry by the command a process runs.
#include "apps/DesktopEntry.hpp"

#include <gtest/gtest.h>

using pluvo::helper::apps::commandOf;
using pluvo::helper::apps::runsCommand;

TEST(DesktopEntryCommand, DropsTheFieldCodesOfExec) {
    using Words = std::vector<std::string>;
    EXPECT_EQ(commandOf("/usr/lib/firefox-esr/firefox-esr %u"),
              Words{"/usr/lib/firefox-esr/firefox-esr"});
    EXPECT_EQ(commandOf("libreoffice --writer %U"), (Words{"libreoffice", "--writer"}));
    EXPECT_EQ(commandOf("python3 \"/opt/my app/run.py\" --file=%f --percent=100%%"),
              (Words{"python3", "/opt/my app/run.py", "--percent=100%"}));
    EXPECT_EQ(commandOf(""), std::nullopt);
    EXPECT_EQ(commandOf("\"unclosed"), std::nullopt);
}

TEST(DesktopEntryCommand, NamesOnlyTheProcessesThatRunIt) {
    // Real paths on every Debian machine: /bin is /usr/bin, and sh is found on the PATH.
    const std::vector<std::string> sh{"/usr/bin/dash"};
    struct Case {
        const char* name;
        std::string executable;
        std::vector<std::string> argv;
        std::vector<std::string> programs;
        std::vector<std::string> arguments;
        bool runs;
    } cases[] = {
        {"its program", "/usr/bin/dash", {"/usr/bin/dash", "-c", "true"}, sh, {}, true},
        {"argv[0] on the PATH", "/somewhere/else", {"sh", "x"}, sh, {}, true},
        {"the entry's arguments first",
         "/usr/bin/dash",
         {"sh", "/opt/a.sh", "-v"},
         sh,
         {"/opt/a.sh"},
         true},
        {"another script", "/usr/bin/dash", {"sh", "/opt/b.sh"}, sh, {"/opt/a.sh"}, false},
        {"fewer arguments", "/usr/bin/dash", {"sh"}, sh, {"/opt/a.sh"}, false},
        {"another program", "/usr/bin/python3.11", {"python3"}, sh, {}, false},
        {"no program", "/usr/bin/dash", {"sh"}, {}, {}, false},
        {"no command line", "/usr/bin/dash", {}, sh, {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runsCommand(c.executable, c.argv, c.programs, c.arguments), c.runs) << c.name;
    }
}
