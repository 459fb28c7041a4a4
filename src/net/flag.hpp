#pragma once
// A command-line flag parser: long and short options, defaults, boolean negation, repeatable
// custom value kinds, and its own help, manual page, version and shell completion output.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/error.hpp"

namespace kestrane::net {

// A custom value kind, as the parser calls it.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Result<void> Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  virtual bool IsCumulative() const { return false; }
};

enum class FlagKind { Text, Boolean, Custom };

// One declared option. Declare it through FlagParser::flag, refine it with the chained setters,
// then choose its kind with text(), boolean() or setValue(); the returned pointers stay valid for
// the life of the parser and hold the parsed value afterwards.
class Flag {
 public:
  Flag(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}
  Flag(const Flag&) = delete;
  Flag& operator=(const Flag&) = delete;

  Flag& shortName(char letter);
  // Given as text, converted like a value from the command line when the option is not given.
  Flag& defaultValue(std::string text);
  // Accepted but not listed in the help text or the manual page.
  Flag& hidden();

  // Takes exactly one argument.
  const std::string* text();
  // Takes no argument: --name sets it true, --no-name false.
  const bool* boolean();
  // A value kind of the caller's; a cumulative one makes the option repeatable.
  void setValue(std::unique_ptr<FlagValue> value);

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  char shortLetter() const { return short_; }
  const std::optional<std::string>& defaultText() const { return default_; }
  bool isHidden() const { return hidden_; }
  FlagKind kind() const { return kind_; }
  bool isCumulative() const { return kind_ == FlagKind::Custom && custom_ && custom_->IsCumulative(); }

  // Converts one argument into the option's value.
  Result<void> set(std::string_view text);

 private:
  friend class FlagParser;
  enum class Action { None, Help, HelpLong, HelpMan, Version, CompletionScriptBash, CompletionScriptZsh };

  std::string name_;
  std::string help_;
  char short_ = 0;
  std::optional<std::string> default_;
  bool hidden_ = false;
  FlagKind kind_ = FlagKind::Text;
  Action action_ = Action::None;
  std::string text_;
  bool bool_ = false;
  std::unique_ptr<FlagValue> custom_;
};

// How parsing ends. An empty exitStatus means the program goes on with the parsed values;
// otherwise it writes out to standard output and err to standard error and ends with the status.
struct ParseOutcome {
  std::optional<int> exitStatus;
  std::string out;
  std::string err;
};

// The options of one program. It provides --help (help text to standard error) and the hidden
// --help-long (help text to standard output) and --help-man (manual page to standard output);
// version() adds --version. For shell completion it has the hidden --completion-script-bash and
// --completion-script-zsh, which print a script for the shell, and --completion-bash, which the
// scripts call with the words typed so far and which prints the candidates for the last one.
// Every command-line error reads "<prog>: error: <message>, try --help".
class FlagParser {
 public:
  // The program name is the last path component of argv0.
  explicit FlagParser(std::string_view argv0);
  FlagParser(const FlagParser&) = delete;
  FlagParser& operator=(const FlagParser&) = delete;

  void version(std::string text);
  // Declares an option; the order of declaration is the order of the help listing.
  Flag& flag(std::string name, std::string help);

  // Parses the arguments (without the program path) into the declared options; never exits.
  ParseOutcome parse(const std::vector<std::string>& args);
  // Parses argv[1..]; on help, version or an error writes the output and ends the process.
  void parseOrExit(int argc, char** argv);

  // The help text laid out for an output of the given width in columns.
  std::string helpText(int width) const;
  std::string manPage() const;
  // Candidates for the last of `words` (the word being typed, possibly empty), one per line:
  // the visible long options that fit it, none where an option's value is expected.
  std::string completions(const std::vector<std::string>& words) const;
  std::string bashCompletionScript() const;
  std::string zshCompletionScript() const;
  const std::string& programName() const { return name_; }

 private:
  Flag* findLong(std::string_view name) const;
  Flag* findShort(std::string_view letter) const;
  std::string failure(std::string_view message) const;

  std::string name_;
  std::string version_;
  std::vector<std::unique_ptr<Flag>> flags_;
};

// The width that help text written to fd should fit: $COLUMNS if it is a whole number, else the
// width of the terminal on fd, else 80.
int outputWidth(int fd);

}  // namespace kestrane::net
