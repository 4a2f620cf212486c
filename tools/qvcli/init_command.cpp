// init: the settings file and the catalogue, where the library looks for them.
#include "commands.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli_common.h"
#include "embedded_files.h"
#include "host_system.h"
#include "settings_file.h"

namespace qvcli {

const char kInitHelp[] =
    "usage: qvcli init [options]\n"
    "\n"
    "Writes a commented qvbroker.ini holding every key, and the message\n"
    "catalogue message.cfg, into the settings directory (--dir, else $QVDIR,\n"
    "else the current directory; created when missing): where the library\n"
    "looks for them. qvbroker.ini holds your password, so only you may read it\n"
    "(mode 0600). Existing files are kept unless --force is given.\n"
    "\n"
    "  --source ID       your source id (default SRC00001)\n"
    "  --password PW     your password (default secret)\n"
    "  --package CODE    your package code (default PKG01)\n"
    "  --profile NAME    how to reach the switch: IP (default), dialup (a modem),\n"
    "                    radiopad (a radio PAD) or x25 (an X.25 PAD behind a modem)\n"
    "  --address ADDR    IP: the switch's address (default 127.0.0.1)\n"
    "  --port N          IP: the switch's TCP port (default 7001)\n"
    "  --device PATH     dialup, radiopad, x25: the serial device (default\n"
    "                    /dev/ttyS0)\n"
    "  --number NUMBER   dialup, x25: the number to dial; give it twice for a\n"
    "                    second number, tried when the first fails\n"
    "  --dte ADDRESS     radiopad, x25: the PAD address to call; twice for a\n"
    "                    second one\n"
    "  --nui NUI         x25: the network user identification\n"
    "  --force           replace existing files\n";

namespace {

namespace fs = std::filesystem;

// The spellings that are stored as connectiontype and used as the name of the profile's section.
const char* const kProfiles[] = {"IP", "dialup", "radiopad", "x25"};
constexpr std::size_t kSourceIdLength = 8;  // characters of a source id the transfer key is made from

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A value must read back as written: the settings reader trims blanks and
// reads one line.
bool fits_a_line(const std::string& value) {
  // Refuses an empty value, a leading or trailing space, and any control character such as tab or
  // newline: "a b" passes, while " ab" and "ab\t" do not.
  if (value.empty() || value.front() == ' ' || value.back() == ' ') return false;
  return std::none_of(value.begin(), value.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// The stream's state after close also reflects a failed open or write, so any of the three gives
// false.
bool write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// The options that describe one profile, and the profiles they belong to.
struct ProfileOption {
  const char* name;
  std::vector<std::string> profiles;
};
// Decides which options belong to which profile; after parsing, an option missing from the chosen
// profile's list is refused.
const ProfileOption kProfileOptions[] = {
    {"--address", {"IP"}},
    {"--port", {"IP"}},
    {"--device", {"dialup", "radiopad", "x25"}},
    {"--number", {"dialup", "x25"}},
    {"--dte", {"radiopad", "x25"}},
    {"--nui", {"x25"}},
};

}  // namespace

// Works in three passes. The callback checks each value and files it into values or given. The
// loop over given then checks each profile option against the final profile. Only after that are
// files written, so a bad option returns kExitUsage with nothing on disk.
int cmd_init(const std::vector<std::string>& argv) {
  bool force = false;
  std::string bad;
  std::string profile = "IP";
  // Held back in their given order until the whole command line is read, since --profile may come
  // after them.
  std::vector<std::pair<std::string, std::string>> given;  // profile options in order
  SettingValues values;
  std::string source;  // as given with --source
  std::vector<std::string> rest;
  Args args(argv);
  if (!args.parse({"--force"},
                  {"--source", "--password", "--package", "--address", "--port", "--profile", "--device", "--number",
                   "--dte", "--nui"},
                  &rest, [&](const std::string& name, const std::string& value) {
                    if (name == "--force") {
                      force = true;
                      return;
                    }
                    // Every value except the password must be non-empty and fit a line. bad keeps
                    // only the last complaint, and parsing goes on.
                    if (name != "--password" && !fits_a_line(value)) {
                      bad = name + " wants a value on one line, without blanks around it";
                      return;
                    }
                    if (name == "--source") {
                      // An empty id was refused above, so 1 to 8 characters remain; a longer value
                      // is still stored, but bad stops init.
                      if (value.size() > 8) bad = "--source wants 1 to 8 characters";
                      values["user"]["sourceid"] = value;
                      source = value;
                    } else if (name == "--password") {
                      // The password may be empty; a non-empty one must fit a line, so "" passes
                      // and " pw" is refused.
                      if (value.size() > 8 || (!value.empty() && !fits_a_line(value)))
                        bad = "--password wants at most 8 characters, without blanks around them";
                      values["user"]["password"] = value;
                    } else if (name == "--package") {
                      if (value.size() > 9) bad = "--package wants 1 to 9 characters";
                      // The one package code fills two keys of the user section.
                      values["user"]["SourceType"] = value;
                      values["user"]["packagecode"] = value;
                    } else if (name == "--profile") {
                      // Matched without regard to case, but the table's spelling is kept:
                      // --profile X25 stores "x25", which names the section filled below.
                      const auto* known = std::find_if(std::begin(kProfiles), std::end(kProfiles),
                                                       [&](const char* p) { return lower(p) == lower(value); });
                      if (known == std::end(kProfiles))
                        bad = "--profile wants IP, dialup, radiopad or x25";
                      else
                        profile = *known;
                    } else {
                      // The port's range is checked here, but the port still goes into given so
                      // that its profile is checked with the rest.
                      if (name == "--port") {
                        long long port = 0;
                        if (!parse_number(value, 1, 65535, &port)) bad = "--port wants a number from 1 to 65535";
                      }
                      given.emplace_back(name, value);
                    }
                  }))
    return usage_error(args.error());
  // The callback's complaint is reported only after args.parse has succeeded; the parser's own
  // error comes first.
  if (!bad.empty()) return usage_error(bad);
  if (!rest.empty()) return usage_error("init takes no arguments");

  values["settings"]["connectiontype"] = profile;
  int numbers = 0, dtes = 0;
  for (const auto& entry : given) {
    const std::string& name = entry.first;
    const std::string& value = entry.second;
    // Every name that reaches given has a row in kProfileOptions, so this dereference needs no end
    // check; a new profile option needs its row there.
    const auto& option = *std::find_if(std::begin(kProfileOptions), std::end(kProfileOptions),
                                       [&](const ProfileOption& o) { return name == o.name; });
    // For example, --nui with the profile dialup is refused here, since --nui belongs only to x25.
    if (std::find(option.profiles.begin(), option.profiles.end(), profile) == option.profiles.end())
      return usage_error(name + " does not belong to the profile " + profile);
    auto& section = values[profile];
    if (name == "--address") {
      // One address and one port serve as both the first and the second entry of the IP profile.
      section["address"] = section["address2"] = value;
    } else if (name == "--port") {
      section["port"] = section["port2"] = value;
    } else if (name == "--device") {
      section["port"] = value;
    } else if (name == "--nui") {
      section["nui"] = value;
    } else {
      // The first value serves as the second too until a second is given.
      const bool number = name == "--number";
      // Trace: --number 111 --number 222 sets number=111 and number2=111 on the first, then
      // number2=222 on the second; a third makes count 3 and a usage error.
      int& count = number ? numbers : dtes;
      const std::string key = number ? "number" : "DTE";
      if (++count > 2) return usage_error(name + " is given at most twice");
      if (count == 1) section[key] = value;
      section[key + "2"] = value;
    }
  }

  const fs::path dir = settings_dir();
  std::error_code ec;
  // An error here is ignored; the is_directory test decides whether init can go on.
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir)) return failed(dir.string() + " is not a directory");
  const fs::path settings = dir / "qvbroker.ini";
  const fs::path catalogue = dir / "message.cfg";
  // replace follows --force: without it an existing qvbroker.ini gives Exists, and init stops
  // before touching message.cfg.
  switch (write_private_file(settings.string(), sample_settings(values), force)) {
    case WriteOutcome::Written:
      break;
    case WriteOutcome::Exists:
      return failed(settings.string() + " exists (--force replaces it)");
    case WriteOutcome::Failed:
      return failed("cannot write " + settings.string());
  }
  // Reached without --force only after qvbroker.ini was just created; an existing catalogue is
  // then kept. It is written with the ordinary mode, not 0600.
  if (force || !fs::exists(catalogue)) {
    if (!write_file(catalogue, kCatalogueText)) return failed("cannot write " + catalogue.string());
  }
  if (verbose()) std::printf("wrote %s and %s\n", settings.string().c_str(), catalogue.string().c_str());
  // The transfer key is made from 8 characters of the source id: a shorter
  // id gets the key 0, which the switch refuses ("unknown user").
  if (!source.empty() && source.size() < kSourceIdLength)
    std::fprintf(stderr,
                 "qvcli: init: warning: the source id %s is shorter than %zu characters: its requests carry "
                 "transfer key 0, which qvswitch refuses as an unknown user; a source id has 8 characters\n",
                 source.c_str(), kSourceIdLength);
  // The short-id warning leaves the exit status at success, since the files were written.
  return kExitOk;
}

}  // namespace qvcli
