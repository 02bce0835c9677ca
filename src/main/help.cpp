/*
 * Derives usage and help texts from the CLI11 definition itself, so a new word or option shows up
 * without a change here. help_text gathers the rows of each section and append_section aligns
 * them, while usage_line condenses the same definition into one line. Both ask listed_options, so
 * "[OPTIONS]" appears exactly when the Options section has entries.
 */
#include "main/help.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace velnor::main {

namespace {

using Entry = std::pair<std::string, std::string>;  // left column, help text

// Recurses to the root and adds names on the way back, giving "velnor-sync-server restore" for a
// word.
std::string command_path(const CLI::App& app) {
  const CLI::App* parent = app.get_parent();
  return parent == nullptr ? app.get_name() : command_path(*parent) + " " + app.get_name();
}

// Required positionals read <FILE>, optional ones [COMMAND].
std::string positional_name(const CLI::Option& opt) {
  const std::string name = "<" + opt.get_type_name() + ">";
  return opt.get_required() ? name : "[" + opt.get_type_name() + "]";
}

// Needs at least one long name, since front() is taken unchecked. The four spaces are as wide as
// "-h, ", which lines up the long names.
std::string option_left(const CLI::Option& opt) {
  std::string left;
  const auto& shorts = opt.get_snames();
  left += shorts.empty() ? "    " : "-" + shorts.front() + ", ";
  left += "--" + opt.get_lnames().front();
  if (!opt.get_type_name().empty()) left += " <" + opt.get_type_name() + ">";  // flags have none
  return left;
}

std::string option_help(const CLI::Option& opt) {
  std::string text = opt.get_description();
  if (!opt.get_default_str().empty()) {
    if (!text.empty()) text += " ";
    text += "[default: " + opt.get_default_str() + "]";
  }
  return text;
}

// The options listed for `app`: its own, then the program's that it inherits, then help and
// version last.
std::vector<const CLI::Option*> listed_options(const CLI::App& app) {
  std::vector<const CLI::Option*> out;
  // Help and version are held back here so that they can be appended last.
  const auto plain = [](const CLI::App& owner) {
    return owner.get_options([&owner](const CLI::Option* opt) {
      return !opt->get_positional() && !opt->get_group().empty() &&
             opt != owner.get_help_ptr() && opt != owner.get_version_ptr();
    });
  };
  for (const CLI::Option* opt : plain(app)) out.push_back(opt);
  // The filter drops each parent's own help and version flags, so a command word lists its own
  // --help once and does not list the program's --version.
  for (const CLI::App* up = app.get_parent(); up != nullptr; up = up->get_parent()) {
    for (const CLI::Option* opt : plain(*up)) out.push_back(opt);
  }
  if (app.get_help_ptr() != nullptr) out.push_back(app.get_help_ptr());
  if (app.get_version_ptr() != nullptr) out.push_back(app.get_version_ptr());
  return out;
}

void append_section(std::string& out, const char* title, const std::vector<Entry>& entries) {
  // An empty section leaves no title behind, so callers need not check first.
  if (entries.empty()) return;
  std::size_t width = 0;
  for (const auto& [left, text] : entries) width = std::max(width, left.size());
  out += "\n";
  out += title;
  out += ":\n";
  for (const auto& [left, text] : entries) {
    std::string line = "  " + left;
    // Pads to the widest left column plus two: with a width of 10, "run" gets 10 - 3 + 2 = 9
    // spaces. An entry without text gets no trailing blanks.
    if (!text.empty()) line += std::string(width - left.size() + 2, ' ') + text;
    out += line + "\n";
  }
}

}  // namespace

std::string usage_line(const CLI::App& app) {
  std::string line = "Usage: " + command_path(app);
  if (!listed_options(app).empty()) line += " [OPTIONS]";
  for (const CLI::Option* opt : app.get_options([](const CLI::Option* o) {
         return o->get_positional();
       })) {
    line += " " + positional_name(*opt);
  }
  if (!app.get_subcommands({}).empty()) line += " [COMMAND]";
  return line;
}

std::string help_text(const CLI::App& app) {
  std::string out;
  if (!app.get_description().empty()) out += app.get_description() + "\n\n";
  out += usage_line(app) + "\n";

  std::vector<Entry> commands;
  for (const CLI::App* sub : app.get_subcommands({})) {
    commands.emplace_back(sub->get_name(), sub->get_description());
  }
  append_section(out, "Commands", commands);

  std::vector<Entry> arguments;
  for (const CLI::Option* opt : app.get_options([](const CLI::Option* o) {
         return o->get_positional();
       })) {
    arguments.emplace_back(positional_name(*opt), opt->get_description());
  }
  append_section(out, "Arguments", arguments);

  std::vector<Entry> options;
  for (const CLI::Option* opt : listed_options(app)) {
    options.emplace_back(option_left(*opt), option_help(*opt));
  }
  append_section(out, "Options", options);
  return out;
}

}  // namespace velnor::main
