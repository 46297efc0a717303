#include "app/CommandLine.hpp"

#include "pluvo/core/Messages.hpp"

#include <cstdio>
#include <vector>

#ifndef PLUVO_VERSION
#define PLUVO_VERSION "0"
#endif
#ifndef PLUVO_DOC_DIR
#define PLUVO_DOC_DIR "share/doc/pluvo-helper"
#endif

namespace pluvo::helper::app {

namespace {

constexpr std::string_view usageLine = "Usage: pluvo-helper [--help | --version | --doctor]\n";

std::string helpText() {
    std::string text(usageLine);
    text += "\n"
            "The background helper of the Pluvo dictation app. A host starts it with pipes and\n"
            "writes one JSON command per line on its standard input; the helper answers one JSON\n"
            "event per line on its standard output, first {\"event\":\"ready\",\"protocol\":" +
            std::to_string(core::protocolVersion) +
            "}.\n"
            "It exits with status 0 when its input ends or on SIGTERM or SIGINT.\n"
            "\n"
            "Options:\n"
            "  -h, --help     print this help and exit\n"
            "      --version  print the version and exit\n"
            "      --doctor   print how this session serves each job (keys, clipboard, paste\n"
            "                 keystroke, front window, fields), and what would help where\n"
            "                 nothing does; then exit\n"
            "\n"
            "Environment:\n"
            "  PLUVO_HELPER_DIAGNOSTICS=FILE  append one line per decision to FILE (never text\n"
            "                                 or keys)\n"
            "  PLUVO_HELPER_ROUTES=JOB=ROUTE,...\n"
            "                                 force a route per job, e.g. chord=uinput; none\n"
            "                                 turns a job off (see the README)\n"
            "\n"
            "The protocol: " PLUVO_DOC_DIR "/protocol.md\n";
    return text;
}

} // namespace

CommandLineAnswer answerArguments(std::span<const std::string_view> arguments) {
    using Action = CommandLineAnswer::Action;
    if (arguments.empty()) {
        return {};
    }
    const std::string_view first = arguments.front();
    if (first == "--help" || first == "-h") {
        return {Action::print, helpText(), 0};
    }
    if (first == "--doctor") {
        return {Action::doctor, std::string(), 0};
    }
    if (first == "--version") {
        return {Action::print,
                "pluvo-helper " PLUVO_VERSION " (protocol " +
                    std::to_string(core::protocolVersion) + ")\n",
                0};
    }
    std::string text = "pluvo-helper: unknown argument '" + std::string(first) + "'\n";
    text += usageLine;
    return {Action::print, std::move(text), usageExitStatus};
}

std::optional<int> answerCommandLine(int argc, char** argv, const std::function<int()>& doctor) {
    std::vector<std::string_view> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    CommandLineAnswer answer = answerArguments(arguments);
    if (answer.action == CommandLineAnswer::Action::run) {
        return std::nullopt;
    }
    if (answer.action == CommandLineAnswer::Action::doctor) {
        return doctor ? doctor() : 0;
    }
    std::fwrite(answer.text.data(), 1, answer.text.size(), stdout);
    std::fflush(stdout);
    return answer.exitStatus;
}

} // namespace pluvo::helper::app
