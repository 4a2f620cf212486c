// The commands of qvcli and their help texts.
#pragma once

#include <string>
#include <vector>

namespace qvcli {

// Each takes the arguments after the command's name and returns the exit status.
int cmd_send(const std::vector<std::string>& args);
int cmd_fetch(const std::vector<std::string>& args);
int cmd_inbox(const std::vector<std::string>& args);
int cmd_status(const std::vector<std::string>& args);
int cmd_init(const std::vector<std::string>& args);

extern const char kSendHelp[];
extern const char kFetchHelp[];
extern const char kInboxHelp[];
extern const char kStatusHelp[];
extern const char kInitHelp[];

}  // namespace qvcli
