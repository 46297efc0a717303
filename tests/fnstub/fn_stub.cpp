// A stand-in for the library that offers the desktop's Fn-key action, for tests. Its state
// lives in the file that PLUVO_FN_STUB_STATE names, one "name=value" per line:
//
//     action=2     the user's explicit action
//     chosen=1     whether the user has an explicit action
//     default=1    the action in force without an explicit one
//
// Every call is appended to the file's name + ".calls", one line each, so that tests can see
// what the helper asked and in which order. Without the variable the state is kept in memory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

struct State {
    std::int32_t action = 2;
    bool chosen = true;
    std::int32_t fallback = 1;
};

State memory;

const char* statePath() {
    return std::getenv("PLUVO_FN_STUB_STATE");
}

State load() {
    const char* path = statePath();
    if (!path) {
        return memory;
    }
    State state;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, eq);
        long value = std::strtol(line.c_str() + eq + 1, nullptr, 10);
        if (name == "action") {
            state.action = static_cast<std::int32_t>(value);
        } else if (name == "chosen") {
            state.chosen = value != 0;
        } else if (name == "default") {
            state.fallback = static_cast<std::int32_t>(value);
        }
    }
    return state;
}

void save(const State& state) {
    const char* path = statePath();
    if (!path) {
        memory = state;
        return;
    }
    std::string temporary = std::string(path) + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "action=" << state.action << "\nchosen=" << (state.chosen ? 1 : 0)
            << "\ndefault=" << state.fallback << "\n";
    }
    std::rename(temporary.c_str(), path);
}

void note(const std::string& call) {
    if (const char* path = statePath()) {
        std::ofstream(std::string(path) + ".calls", std::ios::app) << call << "\n";
    }
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) std::int32_t TISGetFnUsageType() {
    note("get");
    State state = load();
    return state.chosen ? state.action : state.fallback;
}

__attribute__((visibility("default"))) void TISUpdateFnUsageType(std::int32_t action) {
    note("update " + std::to_string(action));
    State state = load();
    state.action = action;
    state.chosen = true;
    save(state);
}

__attribute__((visibility("default"))) int PluvoPreferencesSynchronize(const char* domain) {
    note(std::string("synchronize ") + domain);
    return 1;
}

__attribute__((visibility("default"))) int PluvoPreferencesHasValue(const char* key,
                                                                    const char* domain) {
    note(std::string("has ") + key + " " + domain);
    return load().chosen ? 1 : 0;
}

__attribute__((visibility("default"))) void PluvoPreferencesRemoveValue(const char* key,
                                                                        const char* domain) {
    note(std::string("remove ") + key + " " + domain);
    State state = load();
    state.chosen = false;
    save(state);
}
}
