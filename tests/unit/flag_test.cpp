// The command-line flag parser: argument syntax, the order in which outcomes are decided, the
// help layout and width, and the NAME=VALUE list kind built on it.
#include "net/flag.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "flags.hpp"

namespace kestrane::net {
namespace {

// Sets or clears COLUMNS for one test and puts the old value back.
class ColumnsGuard {
 public:
  // A null value unsets COLUMNS, while an empty string sets it to empty; the width tests rely on
  // that difference. The old value is copied into old_ first, because setenv and unsetenv may
  // invalidate the pointer from getenv.
  explicit ColumnsGuard(const char* value) {
    if (const char* old = std::getenv("COLUMNS")) old_ = old;
    if (value) {
      ::setenv("COLUMNS", value, 1);
    } else {
      ::unsetenv("COLUMNS");
    }
  }
  ~ColumnsGuard() {
    if (old_) {
      ::setenv("COLUMNS", old_->c_str(), 1);
    } else {
      ::unsetenv("COLUMNS");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A repeatable value that refuses the word "bad".
class listValue : public FlagValue {
 public:
  // Checks before it appends, so a refused word leaves items as it was. The parser wraps the error
  // text in its own message: "prog: error: list refuses 'bad', try --help".
  Result<void> Set(std::string_view text) override {
    if (text == "bad") return Error{"list refuses '" + std::string(text) + "'"};
    items.emplace_back(text);
    return {};
  }
  std::string String() const override { return {}; }
  bool IsCumulative() const override { return true; }
  std::vector<std::string> items;
};

// A parser with one option of each kind, shaped like a server's command line.
struct TestCli {
  FlagParser parser{"/usr/local/bin/prog"};
  // These pointers are handed out while the flags are being declared; the tests read through them
  // after parse() has stored given values or defaults.
  const std::string* host;
  const std::string* bind;
  const std::string* name;
  const bool* verify;
  const bool* swarm;
  listValue* list;

  TestCli() {
    parser.version("9.9");
    // shortName() and defaultValue() come before the closing call, because text() and boolean()
    // fix the kind of value and return the pointer to read, not the flag.
    host = parser.flag("host", "Dockerd endpoint").shortName('H').defaultValue("unix:///x.sock").text();
    bind = parser.flag("bind", "Address").shortName('p').defaultValue(":9000").text();
    name = parser.flag("name", "Name").text();
    verify = parser.flag("tlsverify", "TLS support").defaultValue("false").boolean();
    swarm = parser.flag("swarm", "Swarm").shortName('s').defaultValue("false").boolean();
    auto value = std::make_unique<listValue>();
    // Taken before the move, which leaves the local unique_ptr null; the test reaches the
    // handed-over object through this pointer.
    list = value.get();
    parser.flag("list", "List").shortName('l').setValue(std::move(value));
  }
};

std::string failure(std::string_view message) { return "prog: error: " + std::string(message) + ", try --help\n"; }

// The rows imply this order. A syntax error (unknown flag, missing value, stray word) beats a
// value failure even when it comes later, so "-l bad --bogus" reports "--bogus". --version settles
// the outcome where it stands, unless a syntax error came before it. --help needs the whole line
// to be free of syntax errors, so "--help stray" fails, and "--help --version" prints the version.
// Repeats and refused values come last, the first of them in argument order.
TEST(FlagParser, ReportsTheFirstProblemInDecisionOrder) {
  ColumnsGuard columns("80");
  // "@help" stands for the help text at 80 columns, "@man" for the manual page.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // Some messages name less than was typed. In "-sx" the boolean s is consumed first and x is
  // looked up by itself, hence '-x'. In "--tlsverify=true" the boolean takes no value, so "true"
  // is left over as a stray word. "--no-host" is unknown because host is a text flag; "--no-swarm"
  // negates a boolean.
  const Case cases[] = {
      {"undeclared long", {"--bogus"}, 1, "", failure("unknown long flag '--bogus'")},
      {"negated text option", {"--no-host"}, 1, "", failure("unknown long flag '--no-host'")},
      {"negated undeclared", {"--no-bogus"}, 1, "", failure("unknown long flag '--no-bogus'")},
      {"-h is not help", {"-h"}, 1, "", failure("unknown short flag '-h'")},
      {"lone dash", {"-"}, 1, "", failure("unknown short flag '-'")},
      {"undeclared letter after boolean", {"-sx"}, 1, "", failure("unknown short flag '-x'")},
      {"long without value", {"--host"}, 1, "", failure("expected argument for flag '--host'")},
      {"short without value", {"-H"}, 1, "", failure("expected argument for flag '-H'")},
      {"value is another long option", {"--host", "--swarm"}, 1, "", failure("expected argument for flag '--host'")},
      {"value is a short option", {"-H", "-s"}, 1, "", failure("expected argument for flag '-H'")},
      {"positional", {"stray"}, 1, "", failure("unexpected stray")},
      {"value on a boolean long option", {"--tlsverify=true"}, 1, "", failure("unexpected true")},
      {"after --", {"--", "--swarm"}, 1, "", failure("unexpected --swarm")},
      {"text twice", {"--host", "a", "-H", "b"}, 1, "", failure("flag 'host' cannot be repeated")},
      {"boolean twice", {"-s", "--swarm"}, 1, "", failure("flag 'swarm' cannot be repeated")},
      {"boolean and its negation", {"--swarm", "--no-swarm"}, 1, "", failure("flag 'swarm' cannot be repeated")},
      {"value refused", {"--list", "bad"}, 1, "", failure("list refuses 'bad'")},
      {"first value failure counts", {"-l", "bad", "--host", "a", "--host", "b"}, 1, "",
       failure("list refuses 'bad'")},
      {"repeat before refusal", {"--host", "a", "--host", "b", "-l", "bad"}, 1, "",
       failure("flag 'host' cannot be repeated")},
      {"syntax error beats value failure", {"-l", "bad", "--bogus"}, 1, "", failure("unknown long flag '--bogus'")},
      // The version wins over value failures and later syntax errors, not earlier ones.
      {"version", {"--version"}, 0, "", "9.9\n"},
      {"version before refusal", {"--version", "-l", "bad"}, 0, "", "9.9\n"},
      {"version after refusal", {"-l", "bad", "--version"}, 0, "", "9.9\n"},
      {"version before syntax error", {"--version", "--bogus"}, 0, "", "9.9\n"},
      {"version with attached value", {"--version=x"}, 0, "", "9.9\n"},
      {"syntax error before version", {"--bogus", "--version"}, 1, "", failure("unknown long flag '--bogus'")},
      {"help then version", {"--help", "--version"}, 0, "", "9.9\n"},
      {"version then help", {"--version", "--help"}, 0, "", "9.9\n"},
      // Help wins over value failures but never over a syntax error.
      {"help", {"--help"}, 0, "", "@help"},
      {"help after refusal", {"-l", "bad", "--help"}, 0, "", "@help"},
      {"help after repeat", {"--host", "a", "--host", "b", "--help"}, 0, "", "@help"},
      {"syntax error before help", {"--bogus", "--help"}, 1, "", failure("unknown long flag '--bogus'")},
      {"positional after help", {"--help", "stray"}, 1, "", failure("unexpected stray")},
      {"long help to stdout", {"-l", "bad", "--help-long"}, 0, "@help", ""},
      {"manual page", {"--help-man"}, 0, "@man", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new parser for each case, because list items pile up in the value object and would reach
    // the next row.
    TestCli cli;
    // The expected help and manual text come from the parser under test, so this test checks which
    // text is chosen and where it goes; the FlagHelp tests pin the layout itself.
    auto expand = [&](const std::string& s) {
      if (s == "@help") return cli.parser.helpText(80);
      if (s == "@man") return cli.parser.manPage();
      return s;
    };
    ParseOutcome got = cli.parser.parse(c.args);
    ASSERT_TRUE(got.exitStatus.has_value());
    EXPECT_EQ(*got.exitStatus, c.status);
    EXPECT_EQ(got.out, expand(c.out));
    EXPECT_EQ(got.err, expand(c.err));
  }
}

TEST(FlagParser, ParsesValues) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string host, bind, name_;
    bool verify, swarm;
    std::vector<std::string> list;
  };
  // Grouped letters are read from the left: in "-sla=b" the boolean s takes nothing, then l takes
  // the whole rest, "a=b". "-ld" gives the list "d" in the same way. "--bind=" counts as a given
  // value, so empty text replaces ":9000".
  const Case cases[] = {
      {"defaults", {}, "unix:///x.sock", ":9000", "", false, false, {}},
      {"long with space", {"--host", "tcp://h:1"}, "tcp://h:1", ":9000", "", false, false, {}},
      // The "=" form splits at the first "=" only, and the value may be empty.
      {"long with =", {"--host=a=b"}, "a=b", ":9000", "", false, false, {}},
      {"empty value", {"--bind="}, "unix:///x.sock", "", "", false, false, {}},
      {"short with space", {"-p", ":1"}, "unix:///x.sock", ":1", "", false, false, {}},
      {"short attached", {"-p:8080"}, "unix:///x.sock", ":8080", "", false, false, {}},
      {"no default", {"--name", "n"}, "unix:///x.sock", ":9000", "n", false, false, {}},
      {"booleans", {"--tlsverify", "-s"}, "unix:///x.sock", ":9000", "", true, true, {}},
      {"negated boolean", {"--no-swarm"}, "unix:///x.sock", ":9000", "", false, false, {}},
      {"boolean letter then value letter", {"-sl", "a"}, "unix:///x.sock", ":9000", "", false, true, {"a"}},
      {"boolean letter then attached value", {"-sla=b"}, "unix:///x.sock", ":9000", "", false, true, {"a=b"}},
      {"repeated list in order", {"-l", "a", "--list", "b", "--list=c", "-ld"}, "unix:///x.sock", ":9000", "", false,
       false, {"a", "b", "c", "d"}},
      {"any order", {"-l", "x", "-p", ":2", "-s", "-H", "h"}, "h", ":2", "", false, true, {"x"}},
      {"a lone -- ends options", {"-s", "--"}, "unix:///x.sock", ":9000", "", false, true, {}},
      {"value that starts with @ is plain", {"--name", "@file"}, "unix:///x.sock", ":9000", "@file", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestCli cli;
    ParseOutcome got = cli.parser.parse(c.args);
    EXPECT_FALSE(got.exitStatus.has_value()) << got.err;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(*cli.host, c.host);
    EXPECT_EQ(*cli.bind, c.bind);
    EXPECT_EQ(*cli.name, c.name_);
    EXPECT_EQ(*cli.verify, c.verify);
    EXPECT_EQ(*cli.swarm, c.swarm);
    EXPECT_EQ(cli.list->items, c.list);
  }
}

// A default reaches the value as text, just as an argument does: "d" lands in the list through
// Set(), and "true" is converted to a boolean.
TEST(FlagParser, DefaultsGoThroughTheValueConversion) {
  FlagParser parser("prog");
  auto value = std::make_unique<listValue>();
  listValue* list = value.get();
  parser.flag("list", "List").defaultValue("d").setValue(std::move(value));
  const bool* on = parser.flag("on", "On").defaultValue("true").boolean();
  ASSERT_FALSE(parser.parse({}).exitStatus.has_value());
  EXPECT_EQ(list->items, std::vector<std::string>{"d"});
  EXPECT_TRUE(*on);

  // A given value replaces the default rather than joining it.
  FlagParser given("prog");
  auto value2 = std::make_unique<listValue>();
  listValue* list2 = value2.get();
  given.flag("list", "List").defaultValue("d").setValue(std::move(value2));
  ASSERT_FALSE(given.parse({"--list", "x"}).exitStatus.has_value());
  EXPECT_EQ(list2->items, std::vector<std::string>{"x"});

  FlagParser broken("prog");
  // A default that does not convert is accepted at declaration. It fails in parse(), even with no
  // arguments, with the same status and message shape as a bad argument.
  broken.flag("on", "On").defaultValue("maybe").boolean();
  ParseOutcome got = broken.parse({});
  EXPECT_EQ(got.exitStatus, 1);
  EXPECT_EQ(got.err, "prog: error: strconv.ParseBool: parsing \"maybe\": invalid syntax, try --help\n");
}

// The exception comes from flag() itself, before a kind of value is chosen. "help" is taken
// although the test never declares it, because the parser brings that flag along.
TEST(FlagParser, DeclaringANameTwiceIsABug) {
  FlagParser parser("prog");
  parser.flag("x", "X").text();
  EXPECT_THROW(parser.flag("x", "again"), std::logic_error);
  EXPECT_THROW(parser.flag("help", "mine"), std::logic_error);
}

TEST(FlagParser, ProgramNameIsTheLastPathComponent) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/usr/local/bin/kestrane", "kestrane"}, {"kestrane", "kestrane"}, {"./dir/other/", "other"},
      {"/", "/"},  // nothing but separators
      {"", "."},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    FlagParser parser(path);
    EXPECT_EQ(parser.programName(), want);
    EXPECT_EQ(parser.parse({"-x"}).err, std::string(want) + ": error: unknown short flag '-x', try --help\n");
  }
}

// Shaped like the server's own table: one form past the 30-character limit, one just under it.
struct LayoutCli {
  FlagParser parser{"prog"};
  LayoutCli() {
    parser.version("9.9");
    // A form's length includes the four characters of "-H, ", or four blanks where the flag has no
    // letter. The host form is 40 long, over the limit. The tlskey form is 25 + 4 = 29 and sets
    // the help column: 2 + 29 + 2 = 33 characters precede the text.
    parser.flag("host", "Dockerd endpoint").shortName('H').defaultValue("unix:///var/run/docker.sock").text();
    parser.flag("tlskey", "Path to the TLS key").defaultValue("/certs/key.pem").text();
    // The repeat marker counts too: "-l, --hide-label=HIDE-LABEL" is 27 characters, and " ..."
    // makes it 31, which pushes the help text to the next line.
    parser.flag("hide-label", "Hide containers with a specific label in the UI")
        .shortName('l')
        .setValue(std::make_unique<listValue>());
    parser.flag("name", "Name").text();
    parser.flag("swarm", "Swarm cluster support").shortName('s').boolean();
    parser.flag("secret", "Not listed").hidden().text();
  }
};

// The built-in flags come first, then the others in declaration order. A form that is too wide
// keeps its two trailing spaces, and its text starts on the next line at the common column.
TEST(FlagHelp, LaysOutRowsAtEightyColumns) {
  // Help texts start in column 34; the longest help text (47 characters) just fits.
  const std::string want =
      "usage: prog [<flags>]\n"
      "\n"
      "Flags:\n"
      "      --help                     Show context-sensitive help (also try\n"
      "                                 --help-long and --help-man).\n"
      "      --version                  Show application version.\n"
      "  -H, --host=\"unix:///var/run/docker.sock\"  \n"
      "                                 Dockerd endpoint\n"
      "      --tlskey=\"/certs/key.pem\"  Path to the TLS key\n"
      "  -l, --hide-label=HIDE-LABEL ...  \n"
      "                                 Hide containers with a specific label in the UI\n"
      "      --name=NAME                Name\n"
      "  -s, --swarm                    Swarm cluster support\n"
      "\n";
  EXPECT_EQ(LayoutCli().parser.helpText(80), want);
}

TEST(FlagHelp, WrapsAtSpacesToTheWidthLessTheFormColumn) {
  // 60 columns leave 27 for the help texts; "Show context-sensitive help" is exactly 27.
  const std::string want =
      "usage: prog [<flags>]\n"
      "\n"
      "Flags:\n"
      "      --help                     Show context-sensitive help\n"
      "                                 (also try --help-long and\n"
      "                                 --help-man).\n"
      "      --version                  Show application version.\n"
      "  -H, --host=\"unix:///var/run/docker.sock\"  \n"
      "                                 Dockerd endpoint\n"
      "      --tlskey=\"/certs/key.pem\"  Path to the TLS key\n"
      "  -l, --hide-label=HIDE-LABEL ...  \n"
      "                                 Hide containers with a\n"
      "                                 specific label in the UI\n"
      "      --name=NAME                Name\n"
      "  -s, --swarm                    Swarm cluster support\n"
      "\n";
  EXPECT_EQ(LayoutCli().parser.helpText(60), want);

  // Too narrow for any two words: each word on a line of its own, none dropped.
  std::string narrow = LayoutCli().parser.helpText(36);
  // At width 36 the help texts get 36 - 33 = 3 characters. "Path" has four and runs over the edge
  // rather than being split.
  EXPECT_NE(narrow.find("      --tlskey=\"/certs/key.pem\"  Path\n"
                        "                                 to\n"
                        "                                 the\n"
                        "                                 TLS\n"
                        "                                 key\n"),
            std::string::npos)
      << narrow;
}

// With no letter in the table, the four characters for "-x, " disappear from the built-in rows as
// well. The text starts after 2 + 10 + 2 = 14 characters, which leaves 80 - 14 = 66. With the
// indent only 62 would be left, and the --help text would wrap.
TEST(FlagHelp, WithoutShortLettersFormsAreNotIndented) {
  // The help text is 66 characters, exactly what 80 columns leave beside a 10-character form.
  FlagParser parser("prog");
  parser.flag("data", "Path to the data").defaultValue(".").text();
  EXPECT_EQ(parser.helpText(80),
            "usage: prog [<flags>]\n"
            "\n"
            "Flags:\n"
            "  --help      Show context-sensitive help (also try --help-long and --help-man).\n"
            "  --data=\".\"  Path to the data\n"
            "\n");
}

// A form here is two dashes plus the name: 27 + 2 = 29 and 28 + 2 = 30. The first puts the texts
// after 2 + 29 + 2 = 33 characters; the second must not count towards the column, or it would
// shift the other rows by one.
TEST(FlagHelp, FormsOfThirtyCharactersGetALineBreak) {
  FlagParser parser("prog");
  parser.flag(std::string(27, 'a'), "Fits").boolean();   // a 29-character form sets the column
  parser.flag(std::string(28, 'b'), "Breaks").boolean();  // 30 characters: too wide for it
  EXPECT_EQ(parser.helpText(80),
            "usage: prog [<flags>]\n"
            "\n"
            "Flags:\n"
            "  --help                         Show context-sensitive help (also try\n"
            "                                 --help-long and --help-man).\n"
            "  --" + std::string(27, 'a') + "  Fits\n"
            "  --" + std::string(28, 'b') + "  \n"
            "                                 Breaks\n"
            "\n");
}

// Unlike the help, the page has no " ..." after a repeatable flag and does not wrap its texts. The
// version in the .TH line is the one given to parser.version().
TEST(FlagHelp, ManualPageListsVisibleOptions) {
  const std::string want =
      ".TH prog 1 9.9 \"\"\n"
      ".SH \"NAME\"\n"
      "prog\n"
      ".SH \"SYNOPSIS\"\n"
      ".TP\n"
      "\\fBprog [<flags>]\\fR\n"
      ".SH \"DESCRIPTION\"\n"
      "\n"
      ".SH \"OPTIONS\"\n"
      ".TP\n"
      "\\fB--help\\fR\n"
      "Show context-sensitive help (also try --help-long and --help-man).\n"
      ".TP\n"
      "\\fB--version\\fR\n"
      "Show application version.\n"
      ".TP\n"
      "\\fB-H, --host=\"unix:///var/run/docker.sock\"\\fR\n"
      "Dockerd endpoint\n"
      ".TP\n"
      "\\fB--tlskey=\"/certs/key.pem\"\\fR\n"
      "Path to the TLS key\n"
      ".TP\n"
      "\\fB-l, --hide-label=HIDE-LABEL\\fR\n"
      "Hide containers with a specific label in the UI\n"
      ".TP\n"
      "\\fB--name=NAME\\fR\n"
      "Name\n"
      ".TP\n"
      "\\fB-s, --swarm\\fR\n"
      "Swarm cluster support\n";
  EXPECT_EQ(LayoutCli().parser.manPage(), want);
}

// 60 differs from the fallback of 80, so the test fails if parse() ignores COLUMNS when it formats
// either kind of help.
TEST(FlagHelp, HelpGoesToTheWidthOfItsReceiver) {
  ColumnsGuard columns("60");
  LayoutCli cli;
  EXPECT_EQ(cli.parser.parse({"--help"}).err, cli.parser.helpText(60));
  LayoutCli cli2;
  EXPECT_EQ(cli2.parser.parse({"--help-long"}).out, cli2.parser.helpText(60));
}

// A pseudo-terminal whose window is cols columns wide.
struct Pty {
  // -1 marks a descriptor that was not opened. The destructor skips it, and the test looks at
  // slave to learn whether the setup worked.
  int master = -1, slave = -1;
  explicit Pty(unsigned short cols) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    // The slave side can be opened only once grantpt and unlockpt have succeeded on the master. On
    // failure slave stays -1.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = cols;
    // The size is set through the slave because that is the descriptor outputWidth() is asked
    // about. With cols 0 the result is a terminal that reports no usable width.
    if (slave >= 0) ::ioctl(slave, TIOCSWINSZ, &size);
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
};

// The expected order is COLUMNS, then the terminal's window size, then 80. COLUMNS counts only if
// its whole text is a number: "72x" on the 100-column terminal gives 100, not 72. A window of 0
// columns counts as no answer and leads to 80.
TEST(FlagHelp, OutputWidth) {
  Pty wide(100), unsized(0);
  if (wide.slave < 0 || unsized.slave < 0) GTEST_SKIP() << "no pseudo-terminal available";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct Case {
    const char* name;
    const char* columns;  // null: unset
    int fd;
    int want;
  };
  const Case cases[] = {
      {"COLUMNS wins over the terminal", "72", wide.slave, 72},
      {"COLUMNS with a sign", "+90", fds[1], 90},
      {"terminal width", nullptr, wide.slave, 100},
      {"COLUMNS not a number", "wide", wide.slave, 100},
      {"COLUMNS with trailing junk", "72x", wide.slave, 100},
      {"empty COLUMNS", "", wide.slave, 100},
      {"terminal without a size", nullptr, unsized.slave, 80},
      {"not a terminal", nullptr, fds[1], 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one iteration, so the old COLUMNS is back before the next row changes it.
    ColumnsGuard columns(c.columns);
    EXPECT_EQ(outputWidth(c.fd), c.want);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace kestrane::net

namespace kestrane {
namespace {

// Only the separator is required: "=" alone is accepted and gives a pair of two empty strings.
TEST(PairList, SplitsAtTheFirstEquals) {
  struct Case {
    std::string_view in;
    std::string_view name, value;
  };
  const Case cases[] = {
      {"a=b", "a", "b"},
      {"a=b=c", "a", "b=c"},  // the value keeps further "="
      {"=x", "", "x"},
      {"x=", "x", ""},
      {"=", "", ""},
      {" a = b ", " a ", " b "},  // nothing is trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    pairList list;
    ASSERT_TRUE(list.Set(c.in).has_value());
    ASSERT_EQ(list.items.size(), 1u);
    EXPECT_EQ(list.items[0].Name, c.name);
    EXPECT_EQ(list.items[0].Value, c.value);
  }
}

// Empty text is refused like any other text without "=". The message quotes the refused argument,
// and nothing is added to the list.
TEST(PairList, RefusesAnArgumentWithoutEquals) {
  for (std::string_view in : {"label", ""}) {
    SCOPED_TRACE(in);
    pairList list;
    auto r = list.Set(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "expected NAME=VALUE got '" + std::string(in) + "'");
    EXPECT_TRUE(list.items.empty());
  }
}

TEST(PairList, IsARepeatableOptionValue) {
  net::FlagParser parser("prog");
  // pairs() completes the declaration in place of text() or setValue() and returns the list that
  // receives the values. The two flags must get separate lists, so "x=y" may not turn up in
  // labels.
  pairList* labels = pairs(parser.flag("hide-label", "Hide").shortName('l'));
  pairList* registries = pairs(parser.flag("registries", "Registries").shortName('r'));
  // "--hide-label=c=d" is cut twice: the parser takes "c=d" as the value, then pairList splits
  // that into "c" and "d".
  ASSERT_FALSE(parser.parse({"-l", "a=b", "--hide-label=c=d", "-r", "x=y"}).exitStatus.has_value());
  ASSERT_EQ(labels->items.size(), 2u);
  EXPECT_EQ(labels->items[0].Name, "a");
  EXPECT_EQ(labels->items[0].Value, "b");
  EXPECT_EQ(labels->items[1].Name, "c");
  EXPECT_EQ(labels->items[1].Value, "d");
  ASSERT_EQ(registries->items.size(), 1u);
  EXPECT_EQ(registries->items[0].Value, "y");
  EXPECT_NE(parser.helpText(80).find("  -l, --hide-label=HIDE-LABEL ...  \n"), std::string::npos);

  net::FlagParser refused("prog");
  // The returned list is not needed, as only the outcome is checked. The good pair "a=b" does not
  // save the parse: one refused value makes the whole call end with status 1.
  pairs(refused.flag("hide-label", "Hide").shortName('l'));
  auto got = refused.parse({"-l", "a=b", "-l", "label"});
  EXPECT_EQ(got.exitStatus, 1);
  EXPECT_EQ(got.err, "prog: error: expected NAME=VALUE got 'label', try --help\n");

  // Never given: the list stays empty.
  net::FlagParser unused("prog");
  pairList* none = pairs(unused.flag("registries", "Registries"));
  ASSERT_FALSE(unused.parse({}).exitStatus.has_value());
  EXPECT_TRUE(none->items.empty());
}

}  // namespace
}  // namespace kestrane
