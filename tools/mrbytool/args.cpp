/*
 * Turns the words of the command line into an Args, or into an error that names the first mistake
 * found. The first word picks a row of kCommands; the loop then sorts the rest into options,
 * stored by setOption, and paths, kept in order. Checks that need the whole line, the parent pair
 * and the number of paths, wait until the loop is done, and only then are the paths given their
 * fields. No file is opened here.
 */
#include "mrbytool/args.h"

#include <array>

namespace bm::mrbytool {

namespace {

struct CommandInfo {
  std::string_view word;
  mrbytool::Command command;
  std::string_view paths;  // the positional words, as the usage names them
  size_t count;
};

constexpr std::array<CommandInfo, 3> kCommands{{
    {"make", Command::Make, "DISK IMAGE", 2},
    {"verify", Command::Verify, "IMAGE", 1},
    {"vhdx", Command::Vhdx, "IMAGE OUT.vhdx", 2},
}};

bool isHelp(std::string_view w) { return w == "help" || w == "-h" || w == "--help"; }

Error setOption(Args& a, std::string_view name, const std::string& value) {
  // An empty field stands for "not given", so an empty value has to be refused: stored, it would
  // let the option be repeated and would mislead the pair check in ParseArgs.
  auto once = [&](std::string& field) -> Error {
    if (!field.empty()) return Errorf("--{} given twice", name);
    if (value.empty()) return Errorf("--{} needs a path", name);
    field = value;
    return {};
  };
  if (name == "parent") return once(a.ParentImage);
  if (name == "parent-disk") return once(a.ParentDisk);
  // name == "version"
  if (a.FormatVersion) return Errorf("--version given twice");
  if (value != "1" && value != "2")
    return Errorf("format version must be 1 or 2, not \"{}\"", value);
  a.FormatVersion = value == "1" ? 1 : 2;
  return {};
}

}  // namespace

Result<Args> ParseArgs(const std::vector<std::string>& words) {
  if (words.empty()) return Errorf("no command given");
  Args a;
  // The default Command is Help, so an untouched Args is the request for help.
  if (isHelp(words[0])) return a;
  const CommandInfo* info = nullptr;
  for (const auto& c : kCommands)
    if (words[0] == c.word) info = &c;
  if (!info) return Errorf("unknown command \"{}\"", words[0]);
  a.Command = info->command;

  std::vector<std::string> paths;
  bool options = true;
  for (size_t i = 1; i < words.size(); i++) {
    const std::string& w = words[i];
    // A lone "-" is too short to be an option and counts as a path. So does a bare "help" after
    // the command, which makes "verify help" name an image.
    if (!options || w.size() < 2 || w[0] != '-') {
      paths.push_back(w);
      continue;
    }
    if (w == "--") {
      options = false;
      continue;
    }
    // A fresh Args drops the command and options gathered so far, and returning here skips the
    // path count, so "make -h" works.
    if (isHelp(w)) return Args{};
    // One dash serves as well as two: "-version=2" and "--version=2" both give the name "version"
    // and the value "2".
    std::string name = w.substr(w.starts_with("--") ? 2 : 1);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name != "version" && name != "parent" && name != "parent-disk")
      return Errorf("unknown option {}", w);
    if (a.Command != Command::Make) return Errorf("--{} is an option of make only", name);
    if (!value) {
      if (i + 1 == words.size()) return Errorf("--{} needs a value", name);
      // The next word is taken whatever it looks like, even one that starts with a dash, and the
      // loop moves past it.
      value = words[++i];
    }
    if (auto err = setOption(a, name, *value)) return err;
  }
  if (a.ParentImage.empty() != a.ParentDisk.empty())
    return Errorf("--parent and --parent-disk go together");
  // The switch below indexes paths without looking at its size, so the count must be settled
  // first.
  if (paths.size() != info->count)
    return Errorf("{} takes {}, not {} path{}", info->word, info->paths, paths.size(),
                  paths.size() == 1 ? "" : "s");

  switch (a.Command) {
    case Command::Make:
      a.Disk = paths[0];
      a.Image = paths[1];
      break;
    case Command::Verify: a.Image = paths[0]; break;
    case Command::Vhdx:
      a.Image = paths[0];
      a.Vhdx = paths[1];
      break;
    case Command::Help: break;
  }
  return a;
}

std::string_view Usage() {
  return "usage: mrbytool make [--version 1|2] [--parent PARENT.mrby --parent-disk PARENT.raw]\n"
         "                     DISK IMAGE\n"
         "       mrbytool verify IMAGE\n"
         "       mrbytool vhdx IMAGE OUT.vhdx\n"
         "\n"
         "  make    images the raw disk file DISK into IMAGE; with --parent and --parent-disk\n"
         "          it stores only what differs from PARENT.raw, the disk that PARENT.mrby\n"
         "          was made of, as an incremental image\n"
         "  verify  reads IMAGE end to end and checks every record and the file checksum;\n"
         "          the exit code is 0 only when the image is sound\n"
         "  vhdx    verifies IMAGE while turning it into a dynamic VHDX file with new disk\n"
         "          and partition IDs\n"
         "\n"
         "Progress goes to standard error, a summary line to standard output. Ctrl-C stops\n"
         "the command and removes its unfinished output. Exit codes: 0 done, 1 failed,\n"
         "2 wrong command line.\n";
}

}  // namespace bm::mrbytool
