// SPDX-License-Identifier: MIT
// The toolkit takes its options from the same command line, so they are listed here:
// anything else is a mistake worth telling. Qt accepts each with one dash or two.
#include "app/CommandLine.h"

#include <array>
#include <string>
#include <string_view>

#include "buildconfig/BuildConfig.h"

namespace {

constexpr int kUsageStatus = 2;

struct ToolkitOption {
  std::string_view name;   // without its dashes
  std::string_view value;  // the next argument, as --help names it; empty: takes none
  std::string_view help;   // empty: accepted, not listed in --help
};

// Qt's options for a widgets program (QGuiApplication, QApplication and the X11
// plug-in).
constexpr std::array<ToolkitOption, 19> kToolkitOptions{{
    {"platform", "NAME", "window system plug-in: xcb, wayland, offscreen, ..."},
    {"platformpluginpath", "DIR", "where to look for window system plug-ins"},
    {"platformtheme", "NAME", "desktop theme plug-in"},
    {"plugin", "NAME", "an input plug-in to load"},
    {"display", "DISPLAY", "the X display to open"},
    {"qwindowgeometry", "GEOMETRY", "the window's size and place"},
    {"qwindowtitle", "TITLE", "the window's title"},
    {"qwindowicon", "FILE", "the window's icon"},
    {"style", "NAME", "widget style: fusion, windows, ..."},
    {"stylesheet", "FILE", "a Qt style sheet"},
    {"reverse", "", "right-to-left layout"},
    {"session", "ID", ""},
    {"geometry", "GEOMETRY", ""},
    {"title", "TITLE", ""},
    {"icon", "FILE", ""},
    {"name", "NAME", ""},
    {"widgetcount", "", ""},
    {"nograb", "", ""},
    {"dograb", "", ""},
}};

// The forms Qt reads with their value after "=".
constexpr std::array<std::string_view, 3> kToolkitValueForms{
    "style=", "stylesheet=", "qmljsdebugger="};

const ToolkitOption* ToolkitOptionNamed(std::string_view name) {
  for (const ToolkitOption& option : kToolkitOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

bool IsToolkitValueForm(std::string_view name) {
  for (std::string_view form : kToolkitValueForms) {
    if (name.substr(0, form.size()) == form) return true;
  }
  return false;
}

void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "Usage: horvane [OPTION]...\n"
               "Sets this device's clock from the time page of http://%s/cgi-bin/timer.pl:\n"
               "one window with SET, GET and SETUP and a log.\n"
               "\n"
               "  -h, --help                 show this help and exit\n"
               "      --version              show the version and exit\n"
               "\n"
               "Options passed on to the toolkit (Qt), with one dash or two:\n",
               kTimeServiceHost);
  for (const ToolkitOption& option : kToolkitOptions) {
    if (option.help.empty()) continue;
    std::string synopsis = "-" + std::string(option.name);
    if (!option.value.empty()) synopsis += " " + std::string(option.value);
    std::fprintf(out, "  %-26s %.*s\n", synopsis.c_str(), static_cast<int>(option.help.size()),
                 option.help.data());
  }
  std::fprintf(out,
               "\n"
               "A second start brings the running window forward and ends.\n"
               "Full documentation: man horvane\n");
}

void PrintVersion(std::FILE* out) {
  std::fprintf(out, "horvane (Horvane) %s\nLicense: MIT\n", kVersion);
}

int Refuse(std::FILE* err, const char* what, std::string_view argument) {
  std::fprintf(err, "horvane: %s '%.*s'; see 'horvane --help'\n", what,
               static_cast<int>(argument.size()), argument.data());
  return kUsageStatus;
}

}  // namespace

std::optional<int> AnswerCommandLine(int argc, const char* const* argv, std::FILE* out,
                                     std::FILE* err) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      PrintUsage(out);
      return 0;
    }
    if (argument == "--version") {
      PrintVersion(out);
      return 0;
    }
    if (argument.size() < 2 || argument[0] != '-')
      return Refuse(err, "unexpected argument", argument);
    std::string_view name = argument.substr(1);
    if (name[0] == '-') name.remove_prefix(1);
    if (const ToolkitOption* option = ToolkitOptionNamed(name)) {
      if (!option->value.empty()) ++i;
      continue;
    }
    if (!IsToolkitValueForm(name)) return Refuse(err, "unknown option", argument);
  }
  return std::nullopt;
}
