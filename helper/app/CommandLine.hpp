// The helper's command-line arguments. The host starts the helper without any; a person who
// runs it by hand can ask for its version or a short help text, which are answered on standard
// output without starting anything.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pluvo::helper::app {

struct CommandLineAnswer {
    enum class Action {
        run,    // no arguments: serve the protocol
        print,  // print `text` on standard output and exit with `exitStatus`
        doctor, // report what the session offers each job, and exit
    };
    Action action = Action::run;
    std::string text;
    int exitStatus = 0;
};

// Exit status for arguments the helper does not know, as for other Linux programs.
inline constexpr int usageExitStatus = 2;

// What the arguments (argv without the program name) ask for. The first argument decides:
// `--help` or `-h` give the help text, `--version` the version, `--doctor` the doctor's
// report; anything else gives a usage line and `usageExitStatus`.
CommandLineAnswer answerArguments(std::span<const std::string_view> arguments);

// The answer for main's arguments, printed when there is one (`doctor` runs the doctor and
// gives its exit status): its exit status, or none when the helper shall run.
std::optional<int> answerCommandLine(int argc, char** argv, const std::function<int()>& doctor);

} // namespace pluvo::helper::app
