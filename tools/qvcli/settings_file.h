// qvcli's own look at qvbroker.ini (to name the caller's mailbox and to show
// where it connects), and the sample file that `init` writes.
#pragma once

#include <map>
#include <string>

namespace qvcli {

// The value of key in section (names compared without regard to case), or
// empty when the file, the section or the key is missing.
std::string read_setting(const std::string& path, const std::string& section, const std::string& key);

// The sample settings with the values given (section -> key -> value) put in
// place of the sample's own.
using SettingValues = std::map<std::string, std::map<std::string, std::string>>;
std::string sample_settings(const SettingValues& values);

}  // namespace qvcli
