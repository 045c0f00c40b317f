#pragma once
// What `demo --help` and `demo COMMAND --help` print: the synopsis of every command, and
// for one command its synopsis, what it does, each of its options with its default, and
// its exit statuses.
#include <string>

namespace vh {
namespace demo {

// Every command's synopsis and the options all of them take.
std::string UsageText();
// The help of `command` (one of the commands UsageText names); UsageText for any other.
std::string CommandHelpText(const std::string& command);
// The synopsis of `command` (its usage lines) and where its help is, told after a mistake
// in its command line; UsageText for a command that is none of them.
std::string CommandSynopsis(const std::string& command);

}  // namespace demo
}  // namespace vh
