/*
 * Checks how command-line arguments become server settings, and the usage and server name texts.
 * The tests build an argument vector, hand it to parse_arguments through one of the two parse
 * helpers, and look at the outcome, the settings and the argument blamed for an error. Settings
 * and error text are pointers into the arguments, so the strings must outlive the result, and
 * several tests compare addresses rather than text. Tests of the document root use a temporary
 * directory, because the parser looks at the file system for that option.
 */
#include "shell/command_line.h"

#include "golden.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {
// An argument vector that owns its strings; index 0 is the program.
struct arguments {
    // argv points into these strings, so they must not be changed or moved once the constructor is
    // done. A copied object would still point at the strings of the first one.
    std::vector<std::string> text;
    std::vector<char*> argv;

    explicit arguments(std::vector<std::string> args)
        : text(std::move(args))
    {
        // The program name goes in before any pointer is taken, since inserting at the front moves
        // the other strings and would leave earlier pointers stale.
        text.insert(text.begin(), "quarrydock");
        for (std::string& s : text)
            argv.push_back(s.data());
        // A null pointer ends the vector, as it does for main; argc does not count it.
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(text.size()); }
};

struct parse_result {
    parse_outcome outcome;
    settings_record settings;
    std::string offending; // "<none>" when no argument is at fault
    // Found by comparing addresses, so it stays false for a copy of the argument with the same
    // text.
    bool offending_is_argument = false;
    // Set only by the overload that builds the arguments itself; with the other one the caller
    // owns them.
    std::shared_ptr<arguments> keep;
};

parse_result parse(arguments& a)
{
    parse_result r{};
    const char* offending = nullptr;
    r.outcome = parse_arguments(a.argc(), a.argv.data(), &r.settings, &offending);
    r.offending = offending ? offending : "<none>";
    // A null offending pointer matches no entry, because the null at the end of argv lies outside
    // the loop.
    for (int i = 0; i < a.argc(); i++)
        if (offending == a.argv[i])
            r.offending_is_argument = true;
    return r;
}

// The settings point into the arguments, so the result keeps them alive.
parse_result parse(std::vector<std::string> args)
{
    // Built in place on the heap, so the strings stay at the same address when the result is
    // returned.
    auto a = std::make_shared<arguments>(std::move(args));
    parse_result r = parse(*a);
    r.keep = a;
    return r;
}

// Gives failure messages a readable word in place of a bare number. The switch has no default, so
// a compiler can warn when a new outcome is not handled here.
const char* outcome_name(parse_outcome o)
{
    switch (o) {
    case parse_accepted: return "accepted";
    case parse_usage: return "usage";
    case parse_unknown_parameter: return "unknown parameter";
    case parse_bad_port: return "bad port";
    case parse_invalid_root: return "invalid root";
    }
    return "?";
}

// A fresh directory holding one regular file, removed after the test.
class SettingsWithFiles : public testing::Test {
protected:
    void SetUp() override
    {
        std::random_device rd;
        for (int i = 0; i < 100 && dir_.empty(); i++) {
            fs::path candidate = fs::temp_directory_path() / ("qd_settings_" + std::to_string(rd()));
            std::error_code ec;
            // This is true only when the call made the directory. A name that already exists leads
            // to another try, so TearDown never removes a directory that the test did not create.
            if (fs::create_directory(candidate, ec))
                dir_ = candidate;
        }
        ASSERT_FALSE(dir_.empty()) << "no temporary directory";
        file_ = dir_ / "plain.txt";
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before the next check.
        std::ofstream(file_) << "x";
        ASSERT_TRUE(fs::is_regular_file(file_));
    }
    void TearDown() override
    {
        std::error_code ec;
        // TearDown also runs after a failed SetUp, when there may be no directory to remove.
        // Errors from the removal are ignored and do not fail the test.
        if (!dir_.empty())
            fs::remove_all(dir_, ec);
    }
    fs::path dir_;
    fs::path file_;
};
} // namespace

// An option is one "/", "-" or "--" followed by the whole name in the same case. The rows with 0
// break one of these rules each way: three dashes, mixed prefixes, a longer or shorter name, stray
// blanks, or a prefix with nothing behind it.
TEST(MatchOption, PrefixRules)
{
    struct row {
        const char* arg;
        const char* name;
        int expected;
    } rows[] = {
        {"/port", "port", 1},   {"-port", "port", 1},   {"--port", "port", 1},  {"/p", "p", 1},
        {"-p", "p", 1},         {"--p", "p", 1},        {"/?", "?", 1},         {"-?", "?", 1},
        {"--?", "?", 1},        {"-nl", "nl", 1},       {"---port", "port", 0}, {"//port", "port", 0},
        {"port", "port", 0},    {"-Port", "port", 0},   {"--Port", "port", 0},  {"/PORT", "port", 0},
        {"-portx", "port", 0},  {"-por", "port", 0},    {"-p", "port", 0},      {"-port", "p", 0},
        {"/-port", "port", 0},  {"-/port", "port", 0},  {"+port", "port", 0},   {"\\port", "port", 0},
        {" -port", "port", 0},  {"-port ", "port", 0},  {"", "port", 0},        {"-", "p", 0},
        {"--", "p", 0},         {"/", "p", 0},
    };
    for (const row& r : rows) {
        // The quotes make the blanks in " -port" and "-port " visible.
        SCOPED_TRACE(std::string("\"") + r.arg + "\" as " + r.name);
        EXPECT_EQ(match_option(r.arg, r.name), r.expected);
    }
}

TEST(ParseArguments, Defaults)
{
    // No arguments beyond the program name, so each value below is what the parser fills in by
    // itself.
    parse_result r = parse({});
    EXPECT_EQ(r.outcome, parse_accepted);
    EXPECT_EQ(r.offending, "<none>");
    EXPECT_EQ(r.settings.port, 8080);
    EXPECT_EQ(r.settings.interface_addr, nullptr);
    EXPECT_STREQ(r.settings.log_path, "quarrydock.log");
    EXPECT_STREQ(r.settings.doc_root, ".");
    EXPECT_EQ(r.settings.logging_enabled, 1);
    EXPECT_EQ(r.settings.no_dir_list, 0);
    EXPECT_STREQ(r.settings.default_doc, "index.html");
    EXPECT_EQ(r.settings.show_server_name, 1);
}

TEST(ParseArguments, EveryOptionWithEveryPrefix)
{
    // Three prefixes with 14 names give 42 parses, each from a fresh argument vector.
    const char* const prefixes[] = {"/", "-", "--"};
    struct row {
        const char* name;
        const char* value; // none for a flag
    } rows[] = {
        {"port", "81"},  {"p", "81"},    {"log", "x.log"}, {"l", "x.log"}, {"interface", "127.0.0.1"},
        {"i", "127.0.0.1"}, {"nolog", nullptr}, {"nl", nullptr}, {"nodirlist", nullptr}, {"nd", nullptr},
        {"default", "home.htm"}, {"d", "home.htm"}, {"noname", nullptr}, {"nn", nullptr},
    };
    for (const char* prefix : prefixes) {
        for (const row& r : rows) {
            std::string option = std::string(prefix) + r.name;
            SCOPED_TRACE(option);
            std::vector<std::string> args = {option};
            // Flags go in alone; the other options get their value as a separate argument.
            if (r.value)
                args.push_back(r.value);
            parse_result p = parse(args);
            ASSERT_EQ(p.outcome, parse_accepted) << outcome_name(p.outcome);
            const settings_record& s = p.settings;
            // A std::string makes the == below compare text; two const char pointers would compare
            // addresses.
            std::string n = r.name;
            // Each option may change its own field only, so all fields are checked every time. For
            // "-nl", logging_enabled must be 0 while the port stays 8080 and the log path stays
            // "quarrydock.log".
            EXPECT_EQ(s.port, n == "port" || n == "p" ? 81 : 8080);
            EXPECT_STREQ(s.log_path, n == "log" || n == "l" ? "x.log" : "quarrydock.log");
            if (n == "interface" || n == "i") {
                EXPECT_STREQ(s.interface_addr, "127.0.0.1");
            } else {
                EXPECT_EQ(s.interface_addr, nullptr);
            }
            EXPECT_EQ(s.logging_enabled, n == "nolog" || n == "nl" ? 0 : 1);
            EXPECT_EQ(s.no_dir_list, n == "nodirlist" || n == "nd" ? 1 : 0);
            EXPECT_STREQ(s.default_doc, n == "default" || n == "d" ? "home.htm" : "index.html");
            EXPECT_EQ(s.show_server_name, n == "noname" || n == "nn" ? 0 : 1);
            // The root is in none of the rows, since it is checked against the file system and has
            // tests of its own.
            EXPECT_STREQ(s.doc_root, ".");
        }
    }
}

TEST(ParseArguments, PortPrefixesAndCase)
{
    struct row {
        std::vector<std::string> args;
        parse_outcome outcome;
        // Compared only in accepted rows; the 0 in the others is a filler.
        int port;
        const char* offending;
    } rows[] = {
        {{"-p", "80"}, parse_accepted, 80, "<none>"},
        {{"--p", "80"}, parse_accepted, 80, "<none>"},
        {{"/p", "80"}, parse_accepted, 80, "<none>"},
        {{"-port", "80"}, parse_accepted, 80, "<none>"},
        {{"/port", "80"}, parse_accepted, 80, "<none>"},
        {{"--port", "80"}, parse_accepted, 80, "<none>"},
        {{"--Port", "80"}, parse_unknown_parameter, 0, "--Port"},
        {{"-P", "80"}, parse_unknown_parameter, 0, "-P"},
        {{"---port", "80"}, parse_unknown_parameter, 0, "---port"},
        {{"//port", "80"}, parse_unknown_parameter, 0, "//port"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[0]);
        parse_result p = parse(r.args);
        EXPECT_EQ(p.outcome, r.outcome) << outcome_name(p.outcome);
        EXPECT_EQ(p.offending, r.offending);
        if (r.outcome == parse_accepted) {
            EXPECT_EQ(p.settings.port, r.port);
        } else {
            // The error has to point at the entry of argv, not at a copy or at the name without
            // its prefix.
            EXPECT_TRUE(p.offending_is_argument) << "the offending text is the argument itself";
        }
    }
}

TEST(ParseArguments, PortValues)
{
    // A port is read as a decimal number that may have leading blanks, a plus sign or leading
    // zeros, and reading stops at the first other character, so "80abc" gives 80. The result must
    // lie from 1 to 65535. The value 4294967376 is 2^32 + 80, which would pass as port 80 if it
    // were cut to 32 bits before the range check. A missing value is reported as an empty text.
    struct row {
        const char* label;
        std::vector<std::string> args;
        parse_outcome outcome;
        int port;
        const char* offending;
    } rows[] = {
        {"zero", {"-p", "0"}, parse_bad_port, 0, "0"},
        {"one above the range", {"-p", "65536"}, parse_bad_port, 0, "65536"},
        {"negative", {"-p", "-1"}, parse_bad_port, 0, "-1"},
        {"letters", {"-p", "abc"}, parse_bad_port, 0, "abc"},
        {"empty value", {"-p", ""}, parse_bad_port, 0, ""},
        {"beyond 32 bits", {"-p", "99999999999"}, parse_bad_port, 0, "99999999999"},
        {"beyond 32 bits, low bits a good port", {"-p", "4294967376"}, parse_bad_port, 0, "4294967376"},
        {"missing value", {"-p"}, parse_bad_port, 0, ""},
        {"digits then letters", {"-p", "80abc"}, parse_accepted, 80, "<none>"},
        {"highest port", {"-p", "65535"}, parse_accepted, 65535, "<none>"},
        {"lowest port", {"-p", "1"}, parse_accepted, 1, "<none>"},
        {"leading blanks", {"-p", "  8081"}, parse_accepted, 8081, "<none>"},
        {"plus sign", {"-p", "+8082"}, parse_accepted, 8082, "<none>"},
        {"leading zeros", {"-p", "0080"}, parse_accepted, 80, "<none>"},
        {"repeated option, the last wins", {"-p", "81", "-p", "82"}, parse_accepted, 82, "<none>"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        parse_result p = parse(r.args);
        EXPECT_EQ(p.outcome, r.outcome) << outcome_name(p.outcome);
        EXPECT_EQ(p.offending, r.offending);
        if (r.outcome == parse_accepted) {
            EXPECT_EQ(p.settings.port, r.port);
        }
    }
}

TEST(ParseArguments, ValuesAreTakenWhateverTheyLookLike)
{
    // An option that needs a value takes the next argument without looking at its form, so "-l -p"
    // logs to a file named "-p". When the option is the last argument, the value is an empty
    // string and not a null pointer.
    struct row {
        const char* label;
        std::vector<std::string> args;
        const char* log_path;
        const char* interface_addr;
        const char* default_doc;
    } rows[] = {
        {"log value with a dash", {"-l", "-p"}, "-p", nullptr, "index.html"},
        {"default value that is a help option", {"-d", "--help"}, "quarrydock.log", nullptr, "--help"},
        {"interface value with a slash", {"-i", "/nn"}, "quarrydock.log", "/nn", "index.html"},
        {"log as last argument", {"-l"}, "", nullptr, "index.html"},
        {"interface as last argument", {"-i"}, "quarrydock.log", "", "index.html"},
        {"default as last argument", {"--default"}, "quarrydock.log", nullptr, ""},
        {"values of several options", {"-l", "a.log", "-i", "127.0.0.2", "-d", "start.html"}, "a.log", "127.0.0.2",
         "start.html"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        parse_result p = parse(r.args);
        // Stops at a refused row, since its settings would say nothing about how values are taken.
        ASSERT_EQ(p.outcome, parse_accepted) << outcome_name(p.outcome) << " " << p.offending;
        EXPECT_STREQ(p.settings.log_path, r.log_path);
        if (r.interface_addr) {
            EXPECT_STREQ(p.settings.interface_addr, r.interface_addr);
        } else {
            // Null means the option was not given, which differs from the empty string of a lone
            // "-i".
            EXPECT_EQ(p.settings.interface_addr, nullptr);
        }
        EXPECT_STREQ(p.settings.default_doc, r.default_doc);
        EXPECT_EQ(p.settings.port, 8080) << "a consumed value is never an option";
        // Would be 0 if the "/nn" given as the interface value were also read as a flag.
        EXPECT_EQ(p.settings.show_server_name, 1);
    }
}

TEST(ParseArguments, TextFieldsPointAtTheArguments)
{
    // The program is index 0, so the three values sit at 2, 4 and 6.
    arguments a({"-l", "x.log", "-d", "home.htm", "-i", "127.0.0.1"});
    parse_result p = parse(a);
    ASSERT_EQ(p.outcome, parse_accepted);
    // Both sides are char pointers, so this compares addresses. The parser stores the argument
    // itself and makes no copy, which ties the life of the settings to that of argv.
    EXPECT_EQ(p.settings.log_path, a.argv[2]);
    EXPECT_EQ(p.settings.default_doc, a.argv[4]);
    EXPECT_EQ(p.settings.interface_addr, a.argv[6]);
}

TEST(ParseArguments, NologBeforeOrAfterLog)
{
    // Switching the log off wins in either order, and the path is still recorded: "-l" after "-nl"
    // does not switch it on again.
    const std::vector<std::string> orders[] = {{"-nl", "-l", "x.log"}, {"-l", "x.log", "-nl"},
                                               {"--nolog", "--log", "x.log"}, {"/log", "x.log", "/nolog"}};
    for (const std::vector<std::string>& args : orders) {
        SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
        parse_result p = parse(args);
        ASSERT_EQ(p.outcome, parse_accepted);
        EXPECT_EQ(p.settings.logging_enabled, 0);
        EXPECT_STREQ(p.settings.log_path, "x.log");
    }
}

TEST(ParseArguments, HelpSpellings)
{
    // Three prefixes with "?", "h" and "help". Asking for help is an outcome of its own and not an
    // error, so no argument is blamed.
    const char* const spellings[] = {"/?", "-?", "--?", "-h", "/h", "--h", "-help", "/help", "--help"};
    for (const char* s : spellings) {
        SCOPED_TRACE(s);
        parse_result p = parse({s});
        EXPECT_EQ(p.outcome, parse_usage) << outcome_name(p.outcome);
        EXPECT_EQ(p.offending, "<none>");
    }
}

TEST(ParseArguments, UnknownParameters)
{
    // There are no positional arguments, so a bare word, a lone prefix or even an empty argument
    // is refused. A value must be a separate argument, which is why "-p80" is unknown. In the last
    // row "81" is consumed as the port, and the blame falls on "bogus".
    struct row {
        const char* label;
        std::vector<std::string> args;
        const char* offending;
    } rows[] = {
        {"plain number", {"8080"}, "8080"},
        {"plain word", {"docs"}, "docs"},
        {"path without a prefix", {"docs/sub"}, "docs/sub"},
        {"lone dash", {"-"}, "-"},
        {"lone double dash", {"--"}, "--"},
        {"lone slash", {"/"}, "/"},
        {"empty argument", {""}, ""},
        {"unknown option", {"-x"}, "-x"},
        {"option with a value attached", {"-p80"}, "-p80"},
        {"upper-case help", {"--HELP"}, "--HELP"},
        {"after accepted options", {"-nd", "-p", "81", "bogus"}, "bogus"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        parse_result p = parse(r.args);
        EXPECT_EQ(p.outcome, parse_unknown_parameter) << outcome_name(p.outcome);
        EXPECT_EQ(p.offending, r.offending);
        EXPECT_TRUE(p.offending_is_argument);
    }
}

TEST(ParseArguments, FirstErrorOrHelpEndsTheParse)
{
    // Arguments are handled from left to right and the first help option or error ends the parse.
    // In "-p 0 --help" the port is judged before the help option is reached, so the outcome is a
    // bad port; with the order turned round it is usage.
    struct row {
        const char* label;
        std::vector<std::string> args;
        parse_outcome outcome;
        const char* offending;
    } rows[] = {
        {"bad port then help", {"-p", "0", "--help"}, parse_bad_port, "0"},
        {"help then bad port", {"--help", "-p", "0"}, parse_usage, "<none>"},
        {"unknown then bad port", {"-x", "-p", "0"}, parse_unknown_parameter, "-x"},
        {"bad port then unknown", {"-p", "abc", "-x"}, parse_bad_port, "abc"},
        {"help then unknown", {"-h", "-x"}, parse_usage, "<none>"},
        {"a port before help", {"-p", "81", "-?"}, parse_usage, "<none>"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        parse_result p = parse(r.args);
        EXPECT_EQ(p.outcome, r.outcome) << outcome_name(p.outcome);
        EXPECT_EQ(p.offending, r.offending);
    }
    // Here "-p 81" and "-nn" come before the unknown "-x", and "-nd" comes after it. A caller that
    // gets an error therefore holds settings that are partly filled in.
    parse_result p = parse({"-p", "81", "-nn", "-x", "-nd"});
    EXPECT_EQ(p.outcome, parse_unknown_parameter);
    EXPECT_EQ(p.settings.port, 81) << "options before the error have taken effect";
    EXPECT_EQ(p.settings.show_server_name, 0);
    EXPECT_EQ(p.settings.no_dir_list, 0) << "options after the error are not looked at";
}

TEST_F(SettingsWithFiles, RootMustBeADirectory)
{
    const std::string dir = dir_.string();
    const std::string file = file_.string();
    const std::string missing = (dir_ / "missing").string();
    // The value of the root option is checked as soon as it is read, so a missing folder is
    // reported even when help follows, and a good root does not make up for a bad one after it. As
    // with other options, the next argument is taken as it stands: "-r -p" looks for a folder
    // named "-p".
    struct row {
        const char* label;
        std::vector<std::string> args;
        parse_outcome outcome;
        std::string offending;
    } rows[] = {
        {"existing directory", {"-r", dir}, parse_accepted, "<none>"},
        {"current directory", {"--root", "."}, parse_accepted, "<none>"},
        {"regular file", {"-r", file}, parse_invalid_root, file},
        {"missing path", {"-r", missing}, parse_invalid_root, missing},
        {"empty value", {"-r", ""}, parse_invalid_root, ""},
        {"root as last argument", {"-r"}, parse_invalid_root, ""},
        {"an option taken as the root", {"-r", "-p"}, parse_invalid_root, "-p"},
        {"every repeated root is checked", {"-r", dir, "-r", missing}, parse_invalid_root, missing},
        {"invalid root then help", {"-r", missing, "-h"}, parse_invalid_root, missing},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        arguments a(r.args);
        parse_result p = parse(a);
        EXPECT_EQ(p.outcome, r.outcome) << outcome_name(p.outcome);
        EXPECT_EQ(p.offending, r.offending);
        if (r.outcome == parse_accepted) {
            // Index 2 is the value of the first "-r", and the accepted rows have just one.
            EXPECT_EQ(p.settings.doc_root, a.argv[2]) << "the root is the argument itself";
        }
    }
}

TEST_F(SettingsWithFiles, TrailingSeparatorsOfTheRootNameTheSameFolder)
{
    // Separators at the end of an accepted root are dropped, but the error text keeps them. Since
    // doc_root must still point at the argument, the shortening has to happen in the argument's
    // own characters, which is why argv must be writable.
    const std::string dir = dir_.string();
    const std::string file = file_.string();
    const std::string missing = (dir_ / "missing").string();
    struct row {
        const char* label;
        std::string root;
        parse_outcome outcome;
        std::string kept; // the root as accepted, or the value shown in the error
    };
    // A vector and not an array, because the rows that depend on the platform are added below.
    std::vector<row> rows = {
        {"one slash", dir + "/", parse_accepted, dir},
        {"two slashes", dir + "//", parse_accepted, dir},
        {"a regular file with a slash", file + "/", parse_invalid_root, file + "/"},
        {"a missing folder with a slash", missing + "/", parse_invalid_root, missing + "/"},
        {"a lone slash is the root of the file system", "/", parse_accepted, "/"},
    };
    // With Windows paths both "/" and "\" separate. Elsewhere a backslash is an ordinary
    // character, so the folder name with one at its end is a different name that does not exist.
    if (windows_path_style) {
        // A drive root must keep one separator, since "C:" alone means the current directory of
        // that drive. So "C:\\" shrinks to "C:\" and no further.
        const std::string drive_root = dir.substr(0, 3); // "C:\" of the temporary folder
        rows.push_back({"a backslash", dir + "\\", parse_accepted, dir});
        rows.push_back({"two backslashes", dir + "\\\\", parse_accepted, dir});
        rows.push_back({"a backslash and a slash", dir + "\\/", parse_accepted, dir});
        rows.push_back({"a regular file with a backslash", file + "\\", parse_invalid_root, file + "\\"});
        rows.push_back({"a drive root", drive_root, parse_accepted, drive_root});
        rows.push_back({"a drive root with two backslashes", drive_root + "\\", parse_accepted, drive_root});
    } else {
        rows.push_back({"a backslash is part of the name", dir + "\\", parse_invalid_root, dir + "\\"});
    }
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        arguments a({"-r", r.root});
        parse_result p = parse(a);
        EXPECT_EQ(p.outcome, r.outcome) << outcome_name(p.outcome);
        if (r.outcome == parse_accepted) {
            EXPECT_EQ(p.settings.doc_root, a.argv[2]) << "the root is the argument itself";
            // Read after the parse, so it shows the argument with its extra separators already
            // gone.
            EXPECT_EQ(std::string(p.settings.doc_root), r.kept);
        } else {
            EXPECT_EQ(p.offending, r.kept) << "the error shows the value as given";
        }
    }
}

TEST(FormatUsage, ElevenLinesWithTheBuiltInDefaults)
{
    const std::string expected = golden_usage("/opt/qd/quarrydock");
    ASSERT_FALSE(expected.empty()) << "no usage text in " QD_GOLDEN_DIR "/usage.txt";
    // Options parsed before do not change the defaults shown.
    settings_record saved = server_settings;
    // These values differ from the built-in ones, so a usage text that read the live settings
    // would not match.
    server_settings.port = 81;
    server_settings.default_doc = "home.htm";
    char out[4096];
    int n = format_usage(out, sizeof out, "/opt/qd/quarrydock");
    // The settings are global, so they are put back before the checks and later tests in the same
    // run find them unchanged.
    server_settings = saved;
    EXPECT_EQ(std::string(out), expected);
    // The result is the text length without the terminator.
    EXPECT_EQ(n, static_cast<int>(expected.size()));

    char small[16];
    // A short buffer gets the first 15 characters and a terminator, while the result is still the
    // full length, so a caller can tell that the text was cut.
    EXPECT_EQ(format_usage(small, sizeof small, "/opt/qd/quarrydock"), static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(small), expected.substr(0, 15));
}

// The pattern has to match the whole string: three dotted numbers after the name, with nothing
// behind them.
TEST(ServerString, IsTheNameAndTheProjectVersion)
{
    EXPECT_STREQ(server_string, QD_EXPECTED_SERVER_STRING);
    // A version left empty or unfilled would pass the comparison in both places alike.
    EXPECT_TRUE(std::regex_match(server_string, std::regex(R"(Quarrydock/[0-9]+\.[0-9]+\.[0-9]+)"))) << server_string;
}
