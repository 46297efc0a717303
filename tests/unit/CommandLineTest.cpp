#include "app/CommandLine.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using pluvo::helper::app::answerArguments;
using pluvo::helper::app::CommandLineAnswer;
using Action = CommandLineAnswer::Action;

TEST(CommandLine, TheFirstArgumentDecides) {
    const std::string usage = "Usage: pluvo-helper [--help | --version | --doctor]\n";
    struct Case {
        std::vector<std::string_view> arguments;
        Action action;
        int exitStatus;
        std::string textStart;
    } cases[] = {
        {{}, Action::run, 0, ""},
        {{"--help"}, Action::print, 0, usage},
        {{"-h"}, Action::print, 0, usage},
        {{"--help", "--bogus"}, Action::print, 0, usage},
        {{"--version"}, Action::print, 0, "pluvo-helper "},
        {{"--version", "--help"}, Action::print, 0, "pluvo-helper "},
        {{"--doctor"}, Action::doctor, 0, ""},
        {{"--bogus", "--help"}, Action::print, 2, "pluvo-helper: unknown argument '--bogus'\n"},
        {{"-"}, Action::print, 2, "pluvo-helper: unknown argument '-'\n"},
        {{""}, Action::print, 2, "pluvo-helper: unknown argument ''\n"},
        {{"--HELP"}, Action::print, 2, "pluvo-helper: unknown argument '--HELP'\n"},
    };
    for (const auto& c : cases) {
        CommandLineAnswer answer = answerArguments(c.arguments);
        std::string shown = c.arguments.empty() ? "(none)" : std::string(c.arguments.front());
        EXPECT_EQ(answer.action, c.action) << shown;
        EXPECT_EQ(answer.exitStatus, c.exitStatus) << shown;
        EXPECT_EQ(answer.text.substr(0, c.textStart.size()), c.textStart) << shown;
        if (c.exitStatus == 2) {
            // An unknown argument also shows how the helper is used.
            EXPECT_TRUE(answer.text.ends_with(usage)) << answer.text;
        }
    }
}

TEST(CommandLine, VersionNamesTheProtocol) {
    std::vector<std::string_view> arguments{"--version"};
    std::string text = answerArguments(arguments).text;
    EXPECT_TRUE(text.ends_with(" (protocol 1)\n")) << text;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
}
