// The command line: options that build a list of commands, or a script.
#pragma once

#include <string>
#include <vector>

#include "run.h"
#include "script.h"

namespace slitalk {

struct Options {
    Settings run;
    std::vector<Command> commands;
    bool flow = false;          // print the flow lines
    std::string ladder;         // write the ladder diagram here
    std::string hostFile;       // describe the standard host with this file
    bool help = false;
    bool interactive = false;   // commands from standard input, line by line
    size_t bytes = 32;          // bytes of each RU in the flow lines and the ladder, 0 = all
    ParseOptions parse;
    // Set with a parse error that is no misuse of the options (a file that
    // cannot be read): the reason says it all, the usage text would hide it.
    bool plainError = false;
};

// False with a reason. stdinText gives the text of standard input when an
// option reads it (--stdin, --script -); it is called at most once.
bool parseOptions(int argc, char** argv, Options& o, std::string& err, std::string (*stdinText)());

const char* usageText();

}  // namespace slitalk
