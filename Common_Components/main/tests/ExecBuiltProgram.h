// Replaces a forked test child with a program of this build. In a cross
// build (ZR5_TEST_EMULATOR: the emulator's path and arguments, separated by
// spaces) the program runs under the emulator: the host cannot run it itself.
#pragma once
#include <unistd.h>
#include <string>
#include <vector>

namespace programtest {

// Returns only when the exec failed.
inline void ExecBuiltProgram(const std::string& program)
{
    std::vector<std::string> words;
#ifdef ZR5_TEST_EMULATOR
    std::string word;
    for (const char* c = ZR5_TEST_EMULATOR;; ++c) {
        if (*c == ' ' || *c == '\0') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
            if (*c == '\0')
                break;
        } else {
            word += *c;
        }
    }
#endif
    words.push_back(program);
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
}

}  // namespace programtest
