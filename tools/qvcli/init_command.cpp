// init: the settings file and the catalogue, where the library looks for them.
#include "commands.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli_common.h"
#include "embedded_files.h"
#include "qvapi.h"
#include "settings_file.h"

namespace qvcli {

const char kInitHelp[] =
    "usage: qvcli init [options]\n"
    "\n"
    "Writes a commented qvbroker.ini holding every key, and the message\n"
    "catalogue message.cfg, into the settings directory (--dir, else $QVDIR,\n"
    "else the current directory; created when missing): where the library\n"
    "looks for them. Existing files are kept unless --force is given.\n"
    "\n"
    "  --source ID       your source id (default SRC00001)\n"
    "  --password PW     your password (default secret)\n"
    "  --package CODE    your package code (default PKG01)\n"
    "  --address ADDR    the switch's IPv4 address (default 127.0.0.1)\n"
    "  --port N          the switch's TCP port (default 7001)\n"
    "  --force           replace existing files\n";

namespace {

namespace fs = std::filesystem;

bool write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

int cmd_init(const std::vector<std::string>& argv) {
  SettingValues values;
  bool force = false;
  std::string bad;
  std::vector<std::string> rest;
  Args args(argv);
  if (!args.parse({"--force"}, {"--source", "--password", "--package", "--address", "--port"}, &rest,
                  [&](const std::string& name, const std::string& value) {
                    if (name == "--force") {
                      force = true;
                    } else if (name == "--source") {
                      if (value.empty() || value.size() > 8) bad = "--source wants 1 to 8 characters";
                      values["user"]["sourceid"] = value;
                    } else if (name == "--password") {
                      if (value.size() > 8) bad = "--password wants at most 8 characters";
                      values["user"]["password"] = value;
                    } else if (name == "--package") {
                      if (value.empty() || value.size() > 9) bad = "--package wants 1 to 9 characters";
                      values["user"]["SourceType"] = value;
                      values["user"]["packagecode"] = value;
                    } else if (name == "--address") {
                      values["IP"]["address"] = value;
                      values["IP"]["address2"] = value;
                    } else if (name == "--port") {
                      long port = 0;
                      if (!parse_number(value, 1, 65535, &port)) bad = "--port wants a number from 1 to 65535";
                      values["IP"]["port"] = value;
                      values["IP"]["port2"] = value;
                    }
                  }))
    return usage_error(args.error());
  if (!bad.empty()) return usage_error(bad);
  if (!rest.empty()) return usage_error("init takes no arguments");

  const fs::path dir = settings_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir)) return failed(dir.string() + " is not a directory");
  const fs::path settings = dir / "qvbroker.ini";
  const fs::path catalogue = dir / "message.cfg";
  if (!force && fs::exists(settings)) return failed(settings.string() + " exists (--force replaces it)");
  if (!write_file(settings, sample_settings(values))) return failed("cannot write " + settings.string());
  if (force || !fs::exists(catalogue)) {
    if (!write_file(catalogue, kCatalogueText)) return failed("cannot write " + catalogue.string());
  }
  if (verbose()) std::printf("wrote %s and %s\n", settings.string().c_str(), catalogue.string().c_str());
  return kExitOk;
}

}  // namespace qvcli
