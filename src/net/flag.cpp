// The command-line flag parser: tokenizing the arguments, the order in which parse outcomes are
// decided, the help text and manual page layouts, and shell completion.
#include "net/flag.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <set>
#include <stdexcept>

namespace kestrane::net {

namespace {

// Forms at least this long get the help text on a line of their own.
constexpr std::size_t kLongForm = 30;
// A help row is kIndent spaces, the option's form, at least kPadding spaces, then the help text.
// kDefaultWidth applies when neither COLUMNS nor a terminal gives a width.
constexpr int kIndent = 2;
constexpr int kPadding = 2;
constexpr int kDefaultWidth = 80;

// Trailing slashes are dropped before the last component is cut out, so "/opt/tool/" gives "tool".
// An empty path gives "." and a path of slashes alone gives "/", so the result is never empty.
std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

// Length in bytes of the UTF-8 sequence that starts with lead (1 for a stray byte).
std::size_t runeLength(unsigned char lead) {
  // The four-byte range is tested first, so a byte from 0xF8 up falls into the next test and
  // counts as stray. Continuation bytes (0x80 to 0xBF) reach the last return and count as 1 too.
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Counts the bytes that are not UTF-8 continuation bytes, which is the number of code points: a
// two-byte "é" adds 1. Nothing is validated.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The spellings are matched exactly: "True" converts, while "tRUE", "yes" and an empty text give
// the error.
Result<bool> parseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (text == t) return true;
  for (auto f : kFalse)
    if (text == f) return false;
  return Error{"strconv.ParseBool: parsing \"" + std::string(text) + "\": invalid syntax"};
}

// A text default as the help shows it: double-quoted, with the usual backslash escapes.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes become a two-digit hex escape, such as \x1b, which fits buf with its
        // terminator. Bytes from 0x80 up are copied as they are, so UTF-8 text stays readable.
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Greedy wrap at spaces: a line takes words while it stays within width; a word longer than the
// width stands alone on its line.
std::vector<std::string> wrap(std::string_view text, int width) {
  std::vector<std::string> lines;
  std::string line;
  // The length of the current line in code points; line.size() would count bytes and wrap
  // non-ASCII text too early.
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // Only trailing whitespace was left, so there is no further word.
    if (start == i) break;
    auto word = text.substr(start, i - start);
    std::size_t w = runeCount(word);
    // The 1 is the joining space: with width 10, a line of 6 and a word of 4 make 11, so the word
    // starts a new line. Testing n > 0 avoids an empty line before an overlong word. The sum is
    // cast to a signed type because width may be negative; each word then gets its own line.
    if (n > 0 && static_cast<long>(n + 1 + w) > width) {
      lines.push_back(std::move(line));
      // A moved-from string has no specified content, so it is cleared before it is reused.
      line.clear();
      n = 0;
    }
    if (n > 0) {
      line += ' ';
      ++n;
    }
    line += word;
    n += w;
  }
  // Text without words leaves the result empty, and the caller has to allow for that.
  if (n > 0) lines.push_back(std::move(line));
  return lines;
}

// What stands after "=" in an option's form: the default if there is one, quoted only for a text
// flag, else the flag's name in upper case. A flag "port" without a default shows as --port=PORT.
std::string placeholder(const Flag& f) {
  if (f.defaultText()) return f.kind() == FlagKind::Text ? quote(*f.defaultText()) : *f.defaultText();
  std::string upper = f.name();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// Escapes text for a troff line: backslashes, and a leading control character.
std::string troff(std::string_view text) {
  std::string out;
  // troff takes a line that starts with one of these characters as a request. The zero-width \& in
  // front makes it ordinary text.
  if (!text.empty() && (text.front() == '.' || text.front() == '\'')) out += "\\&";
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// For Long and Short, value holds the name without its dashes; for End it is empty.
struct Token {
  enum class Type { Long, Short, Arg, End };
  Type type;
  std::string value;

  // The token as the user wrote it, for error messages.
  std::string shown() const {
    switch (type) {
      case Type::Long: return "--" + value;
      case Type::Short: return "-" + value;
      case Type::Arg: return value;
      case Type::End: break;
    }
    return "<EOL>";
  }
};

// Splits arguments into option names and values. Whether "-xVALUE" carries a value or further
// letters depends on whether x is a boolean, so the tokenizer asks the parser's table.
class Tokenizer {
 public:
  // The arguments are copied, because next() consumes them and may put a remainder back. The
  // lookup is kept and called during later next() calls, so what it refers to must outlive the
  // tokenizer. An unknown letter is treated like a boolean one.
  template <class ShortLookup>
  Tokenizer(const std::vector<std::string>& args, ShortLookup lookup) : args_(args.begin(), args.end()) {
    isValueShort_ = [lookup](std::string_view letter) {
      const Flag* f = lookup(letter);
      return f != nullptr && f->kind() != FlagKind::Boolean;
    };
  }

  Token next() {
    // Tokens put back by peek(), or split off an argument already read, come before the remaining
    // arguments.
    if (!pushed_.empty()) {
      Token t = std::move(pushed_.back());
      pushed_.pop_back();
      return t;
    }
    if (args_.empty()) return {Token::Type::End, {}};
    std::string arg = std::move(args_.front());
    args_.pop_front();
    if (argsOnly_) return {Token::Type::Arg, std::move(arg)};
    // The first "--" yields no token itself; it turns all later arguments into plain values. The
    // recursion goes one level deep, since argsOnly_ is now tested before this line.
    if (arg == "--") {
      argsOnly_ = true;
      return next();
    }
    if (arg.starts_with("--")) {
      std::string name = arg.substr(2);
      // The split is at the first "=", so "--host=a=b" gives the name "host" and the value "a=b".
      // "--host=" still pushes an empty value, which keeps it distinct from an option with no
      // value.
      if (auto eq = name.find('='); eq != std::string::npos) {
        pushed_.push_back({Token::Type::Arg, name.substr(eq + 1)});
        name.resize(eq);
      }
      return {Token::Type::Long, std::move(name)};
    }
    if (arg.starts_with("-")) {
      // A lone "-" becomes a short option with an empty letter, which findShort() never matches,
      // so parse() reports it as an unknown flag.
      if (arg.size() == 1) return {Token::Type::Short, {}};
      // A whole UTF-8 character is taken so that an error message shows it intact. The minimum
      // keeps the length inside the argument when the sequence is cut short.
      std::size_t len = std::min(runeLength(static_cast<unsigned char>(arg[1])), arg.size() - 1);
      std::string letter = arg.substr(1, len);
      std::string rest = arg.substr(1 + len);
      // With a value-taking p, "-p80" yields p and then the value "80". A bare "-p" pushes
      // nothing, and the next argument serves as the value. With a boolean a, "-abc" yields a and
      // leaves "-bc" to be read next.
      if (isValueShort_(letter)) {
        if (!rest.empty()) pushed_.push_back({Token::Type::Arg, std::move(rest)});
      } else if (!rest.empty()) {
        // Boolean (or unknown) letters may be followed by more letters: read those as a new
        // short-option argument.
        args_.push_front("-" + rest);
      }
      return {Token::Type::Short, std::move(letter)};
    }
    return {Token::Type::Arg, std::move(arg)};
  }

  // next() may already have pushed the value of a "--name=value" argument. Pushing the name on top
  // of it works because pushed_ is a stack: the name comes out again before its value.
  Token peek() {
    Token t = next();
    pushed_.push_back(t);
    return t;
  }

 private:
  std::deque<std::string> args_;
  std::vector<Token> pushed_;  // a stack: the last one pushed comes out first
  bool argsOnly_ = false;
  std::function<bool(std::string_view)> isValueShort_;
};

// A shell function name made from the program name.
std::string shellName(std::string_view program) {
  // Characters that are not letters or digits become underscores: "my-app" gives "_my_app".
  std::string out = "_";
  for (char c : program) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

// The program name as one single-quoted shell word.
std::string shellWord(std::string_view program) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
  // added and the word opened again: it's becomes 'it'\''s'.
  for (char c : program) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failed write of the help or an error
    }
    // write() may accept only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Flag& Flag::shortName(char letter) {
  short_ = letter;
  return *this;
}

// The default is kept as text and converted by parse(), so a text of the wrong form is noticed
// there and not here.
Flag& Flag::defaultValue(std::string text) {
  default_ = std::move(text);
  return *this;
}

Flag& Flag::hidden() {
  hidden_ = true;
  return *this;
}

// Makes this a text flag and hands out the place where parse() stores its value. The pointer holds
// as long as the Flag does; the parser owns each Flag through its own pointer, so declaring
// further flags does not move it.
const std::string* Flag::text() {
  kind_ = FlagKind::Text;
  return &text_;
}

const bool* Flag::boolean() {
  kind_ = FlagKind::Boolean;
  return &bool_;
}

void Flag::setValue(std::unique_ptr<FlagValue> value) {
  kind_ = FlagKind::Custom;
  custom_ = std::move(value);
}

// Both defaults and given values pass through here. A boolean text that does not convert leaves
// the earlier value in place.
Result<void> Flag::set(std::string_view text) {
  switch (kind_) {
    case FlagKind::Text:
      text_ = std::string(text);
      return {};
    case FlagKind::Boolean: {
      auto b = parseBool(text);
      if (!b) return b.error();
      bool_ = *b;
      return {};
    }
    case FlagKind::Custom:
      if (!custom_) return Error{"flag '" + name_ + "' has no value"};
      return custom_->Set(text);
  }
  return {};
}

// The built-in flags are declared first, so a program that declares one of these names gets the
// exception from flag(). Each must be made boolean, or the tokenizer and parse() would expect a
// value after it.
FlagParser::FlagParser(std::string_view argv0) : name_(baseName(argv0)) {
  Flag& help = flag("help", "Show context-sensitive help (also try --help-long and --help-man).");
  help.boolean();
  help.action_ = Flag::Action::Help;
  Flag& helpLong = flag("help-long", "Generate long help.").hidden();
  helpLong.boolean();
  helpLong.action_ = Flag::Action::HelpLong;
  Flag& helpMan = flag("help-man", "Generate a man page.").hidden();
  helpMan.boolean();
  helpMan.action_ = Flag::Action::HelpMan;
  // Taken out of the arguments before parsing; declared so that it counts as a known name.
  flag("completion-bash", "Output possible completions for the given args.").hidden().boolean();
  Flag& bash = flag("completion-script-bash", "Generate completion script for bash.").hidden();
  bash.boolean();
  bash.action_ = Flag::Action::CompletionScriptBash;
  Flag& zsh = flag("completion-script-zsh", "Generate completion script for ZSH.").hidden();
  zsh.boolean();
  zsh.action_ = Flag::Action::CompletionScriptZsh;
}

void FlagParser::version(std::string text) {
  version_ = std::move(text);
  // The flag is declared once, so a repeated call just replaces the text; without this test flag()
  // would throw. A "version" flag the program declared itself is left as it is.
  if (findLong("version")) return;
  Flag& v = flag("version", "Show application version.");
  v.boolean();
  v.action_ = Flag::Action::Version;
}

// A name declared twice is a programming error and throws. The returned reference stays valid as
// more flags are added, because the vector holds pointers.
Flag& FlagParser::flag(std::string name, std::string help) {
  if (findLong(name)) throw std::logic_error("flag '" + name + "' declared twice");
  flags_.push_back(std::make_unique<Flag>(std::move(name), std::move(help)));
  return *flags_.back();
}

Flag* FlagParser::findLong(std::string_view name) const {
  for (const auto& f : flags_)
    if (f->name() == name) return f.get();
  return nullptr;
}

Flag* FlagParser::findShort(std::string_view letter) const {
  // Short options are single bytes: an empty letter or a multi-byte character matches nothing.
  if (letter.size() != 1) return nullptr;
  for (const auto& f : flags_)
    if (f->shortLetter() != 0 && f->shortLetter() == letter[0]) return f.get();
  return nullptr;
}

std::string FlagParser::failure(std::string_view message) const {
  return name_ + ": error: " + std::string(message) + ", try --help\n";
}

// Options are first only matched; values are set afterwards. The outcomes then rank: a bad
// default, an immediate action, a syntax error, --help, a bad value. So "--version --bogus" prints
// the version, and "--help --bogus" reports the unknown flag. In "--bogus --version" matching
// stops before --version is seen, so the error is reported. Without any of these the outcome has
// no exit status and the program goes on.
ParseOutcome FlagParser::parse(const std::vector<std::string>& args) {
  struct Match {
    Flag* flag;
    std::string value;
  };

  // The words a completion script hands over are a command line still being typed: they are
  // never parsed as one.
  for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] != "--completion-bash") continue;
    std::vector<std::string> words = args;
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(i));
    return {0, completions(words), {}};
  }

  // Matching: options and their values from left to right, up to the first syntax error.
  std::vector<Match> matched;
  std::optional<std::string> syntaxError;
  Tokenizer tokens(args, [this](std::string_view letter) { return findShort(letter); });
  for (;;) {
    Token t = tokens.peek();
    if (t.type == Token::Type::End) break;
    if (t.type == Token::Type::Arg) {
      syntaxError = "unexpected " + t.shown();
      break;
    }
    Flag* f = nullptr;
    bool negated = false;
    if (t.type == Token::Type::Long) {
      // The full name is tried first, so a flag actually named "no-x" wins over the negation of
      // "x".
      f = findLong(t.value);
      if (!f && t.value.starts_with("no-")) {
        f = findLong(std::string_view(t.value).substr(3));
        negated = true;
      }
      if (!f) {
        syntaxError = "unknown long flag '" + t.shown() + "'";
        break;
      }
    } else {
      f = findShort(t.value);
      if (!f) {
        syntaxError = "unknown short flag '" + t.shown() + "'";
        break;
      }
    }
    tokens.next();
    // A boolean never takes a value: "--x=false" leaves "false" behind as an unexpected argument,
    // and "--no-x" is the way to turn x off.
    if (f->kind() == FlagKind::Boolean) {
      matched.push_back({f, negated ? "false" : "true"});
      continue;
    }
    // Only booleans can be negated, so "--no-port" for a flag that takes a value is reported as
    // unknown.
    if (negated) {
      syntaxError = "unknown long flag '" + t.shown() + "'";
      break;
    }
    Token value = tokens.peek();
    // A separate word that starts with a dash is read as an option, so "--host -x" fails here.
    // "--host=-x" works, because the tokenizer has already marked that part as a value.
    if (value.type != Token::Type::Arg) {
      syntaxError = "expected argument for flag '" + t.shown() + "'";
      break;
    }
    tokens.next();
    matched.push_back({f, std::move(value.value)});
  }

  auto error = [this](std::string_view message) { return ParseOutcome{1, {}, failure(message)}; };

  // Defaults, through the same conversion as a given value. A default that does not convert is
  // the program's own fault and stops everything.
  std::set<const Flag*> given;
  // A flag given on the command line skips its default, so a cumulative one does not start with
  // the default among its values.
  for (const auto& m : matched) given.insert(m.flag);
  for (const auto& f : flags_) {
    if (given.contains(f.get()) || !f->defaultText()) continue;
    if (auto r = f->set(*f->defaultText()); !r) return error(r.error().text);
  }

  // Values, in command-line order; only the first failure counts.
  std::optional<std::string> valueError;
  std::set<const Flag*> applied;
  for (const auto& m : matched) {
    // With "--port=1 --port=2" the first value has been stored by the time the repetition is
    // refused. A cumulative flag gets one set() call for each occurrence.
    if (applied.contains(m.flag) && !m.flag->isCumulative()) {
      valueError = "flag '" + m.flag->name() + "' cannot be repeated";
      break;
    }
    if (auto r = m.flag->set(m.value); !r) {
      valueError = r.error().text;
      break;
    }
    applied.insert(m.flag);
  }

  // Immediate actions win over everything reported below.
  for (const auto& m : matched) {
    switch (m.flag->action_) {
      case Flag::Action::Version: return {0, {}, version_ + "\n"};
      // The width is measured on the stream that receives the text: standard output here, standard
      // error for --help below.
      case Flag::Action::HelpLong: return {0, helpText(outputWidth(STDOUT_FILENO)), {}};
      case Flag::Action::HelpMan: return {0, manPage(), {}};
      case Flag::Action::CompletionScriptBash: return {0, bashCompletionScript(), {}};
      case Flag::Action::CompletionScriptZsh: return {0, zshCompletionScript(), {}};
      // --help is left for later because a syntax error takes precedence over it.
      case Flag::Action::Help:
      case Flag::Action::None: break;
    }
  }

  if (syntaxError) return error(*syntaxError);
  for (const auto& m : matched)
    if (m.flag->action_ == Flag::Action::Help) return {0, {}, helpText(outputWidth(STDERR_FILENO))};
  if (valueError) return error(*valueError);
  return {};
}

void FlagParser::parseOrExit(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseOutcome outcome = parse(args);
  // No exit status means the parse succeeded and the caller carries on.
  if (!outcome.exitStatus) return;
  writeAll(STDOUT_FILENO, outcome.out);
  writeAll(STDERR_FILENO, outcome.err);
  // std::exit does not destroy the caller's local objects.
  std::exit(*outcome.exitStatus);
}

std::string FlagParser::helpText(int width) const {
  // When some flag has a short letter, forms without one get four extra spaces, the width of "-x,
  // ", so that the long names line up.
  bool haveShort = false;
  for (const auto& f : flags_) haveShort = haveShort || f->shortLetter() != 0;

  std::vector<std::pair<std::string, const std::string*>> rows;
  for (const auto& f : flags_) {
    if (f->isHidden()) continue;
    std::string form;
    if (f->shortLetter() != 0) {
      form = std::string("-") + f->shortLetter() + ", --" + f->name();
    } else {
      form = (haveShort ? "    --" : "--") + f->name();
    }
    if (f->kind() != FlagKind::Boolean) form += "=" + placeholder(*f);
    if (f->isCumulative()) form += " ...";
    rows.emplace_back(std::move(form), &f->help());
  }

  // The help column is set by the longest form below kLongForm; longer ones would push it too far
  // right. With width 80 and a longest form of 20, the help text gets 80 - 20 - 2 - 2 = 56. A
  // narrow terminal can make this negative, which wrap() accepts.
  std::size_t column = 0;
  for (const auto& row : rows)
    if (row.first.size() < kLongForm) column = std::max(column, row.first.size());
  const int helpWidth = width - static_cast<int>(column) - kPadding - kIndent;
  const std::string indent(kIndent, ' ');
  const std::string helpIndent(kIndent + column + kPadding, ' ');

  std::string out = "usage: " + name_ + " [<flags>]\n\nFlags:\n";
  for (const auto& [form, help] : rows) {
    auto lines = wrap(*help, helpWidth);
    // A flag without help text still needs one line, since lines[0] is read below.
    if (lines.empty()) lines.emplace_back();
    out += indent + form;
    if (form.size() < column) out.append(column - form.size(), ' ');
    out.append(kPadding, ' ');
    // A long form ends its line here, and its help starts on the next one at the common column.
    if (form.size() >= kLongForm) out += "\n" + helpIndent;
    out += lines[0] + "\n";
    for (std::size_t i = 1; i < lines.size(); ++i) out += helpIndent + lines[i] + "\n";
  }
  return out + "\n";
}

std::string FlagParser::manPage() const {
  std::string out = ".TH " + name_ + " 1 " + version_ + " \"\"\n";
  out += ".SH \"NAME\"\n" + name_ + "\n";
  out += ".SH \"SYNOPSIS\"\n.TP\n\\fB" + name_ + " [<flags>]\\fR\n";
  out += ".SH \"DESCRIPTION\"\n\n";
  out += ".SH \"OPTIONS\"\n";
  for (const auto& f : flags_) {
    if (f->isHidden()) continue;
    std::string form;
    if (f->shortLetter() != 0) form = std::string("-") + f->shortLetter() + ", ";
    form += "--" + f->name();
    if (f->kind() != FlagKind::Boolean) form += "=" + placeholder(*f);
    out += ".TP\n\\fB" + troff(form) + "\\fR\n" + troff(f->help()) + "\n";
  }
  return out;
}

// The last word is the one being typed, the others are finished. The result has one option per
// line; an empty result lets the shell scripts fall back to file names.
std::string FlagParser::completions(const std::vector<std::string>& words) const {
  const std::string current = words.empty() ? "" : words.back();
  const std::size_t before = words.empty() ? 0 : words.size() - 1;
  // An option's value is the shell's to complete (files, or nothing). bash splits "--host=x"
  // into "--host", "=" and "x", so a "=" word stands for a value as well.
  if (current == "=" || current.find('=') != std::string::npos) return {};
  if (before > 0) {
    const std::string& prev = words[before - 1];
    if (prev == "=") return {};
    const Flag* f = nullptr;
    // A finished "--host=x" matches no flag here because its "=x" is not cut off. That is right,
    // as its value is already there and the current word is not one.
    if (prev.starts_with("--")) f = findLong(std::string_view(prev).substr(2));
    else if (prev.size() == 2 && prev[0] == '-') f = findShort(std::string_view(prev).substr(1));
    if (f != nullptr && f->kind() != FlagKind::Boolean) return {};
  }
  if (!current.empty() && current.front() != '-') return {};

  std::set<const Flag*> given;
  for (std::size_t i = 0; i < before; ++i) {
    std::string_view w = words[i];
    if (w == "--") return {};  // options ended; the program takes no positional argument
    if (w.starts_with("--")) {
      w.remove_prefix(2);
      // The value is cut off so that "--host=x" counts as host given; "--no-x" counts for x in the
      // same way.
      w = w.substr(0, w.find('='));
      const Flag* f = findLong(w);
      if (f == nullptr && w.starts_with("no-")) f = findLong(w.substr(3));
      if (f != nullptr) given.insert(f);
    } else if (w.size() >= 2 && w[0] == '-') {
      if (const Flag* f = findShort(w.substr(1, 1))) given.insert(f);
    }
  }
  std::string out;
  for (const auto& f : flags_) {
    // Flags already given are not offered again unless they may repeat.
    if (f->isHidden() || (given.contains(f.get()) && !f->isCumulative())) continue;
    std::string form = "--" + f->name();
    if (form.starts_with(current)) out += form + "\n";
  }
  return out;
}

std::string FlagParser::bashCompletionScript() const {
  // The script passes the words after the program name up to the cursor, so the last one is the
  // word completions() takes as current. IFS is a newline to match its one option per line.
  const std::string fn = shellName(name_);
  return "# bash completion for " + name_ + "\n" + fn +
         "() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} IFS=$'\\n'\n"
         "  COMPREPLY=($(compgen -W \"$(\"${COMP_WORDS[0]}\" --completion-bash \"${COMP_WORDS[@]:1:COMP_CWORD}\" "
         "2>/dev/null)\" -- \"$cur\"))\n"
         "}\n"
         // -o default: where no option fits (an option's value), bash completes file names.
         "complete -o default -F " + fn + " " + shellWord(name_) + "\n";
}

// zsh counts words from 1, the program itself, so the arguments start at 2. The (@) flag keeps
// empty words apart, so an empty word at the cursor is still passed, and (f) splits the answer at
// newlines.
std::string FlagParser::zshCompletionScript() const {
  const std::string fn = shellName(name_);
  return "#compdef " + name_ + "\n\n" + fn +
         "() {\n"
         "  local -a opts\n"
         "  opts=(${(f)\"$(${words[1]} --completion-bash \"${(@)words[2,CURRENT]}\" 2>/dev/null)\"})\n"
         "  if (( ${#opts} )); then\n"
         "    compadd -- $opts\n"
         "  else\n"
         "    _files\n"
         "  fi\n"
         "}\n\n"
         // Autoloaded from fpath the file is the function's body; sourced, it registers it.
         "if [[ ${funcstack[1]} == " + fn + " ]]; then\n"
         "  " + fn + " \"$@\"\n"
         "else\n"
         "  compdef " + fn + " " + shellWord(name_) + "\n"
         "fi\n";
}

// COLUMNS comes first, then the terminal behind fd, then the default. A COLUMNS of zero or below
// is returned as it is.
int outputWidth(int fd) {
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr && *columns != '\0') {
    std::string_view text(columns);
    bool negative = false;
    // std::from_chars does not accept a leading "+", so the sign is handled here.
    if (text.front() == '+' || text.front() == '-') {
      negative = text.front() == '-';
      text.remove_prefix(1);
    }
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number that fits an int: "80x", a lone "+" or an overflowing value
    // is ignored, and the terminal is asked instead.
    if (!text.empty() && ec == std::errc{} && end == text.data() + text.size()) return negative ? -value : value;
  }
  winsize size{};
  // A terminal may report zero columns when its size was never set. For a pipe or a file the call
  // fails, and the default applies as well.
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0) return size.ws_col == 0 ? kDefaultWidth : size.ws_col;
  return kDefaultWidth;
}

}  // namespace kestrane::net
