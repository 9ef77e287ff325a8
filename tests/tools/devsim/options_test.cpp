// The simulator's command line: what each option takes, what it refuses,
// and where the program ends before simulating anything.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "options.h"

namespace devsim {
namespace {

// Result of one parse, kept together so that a test can check the return value, exit code, options
// and messages of the same run.
struct Parsed {
    bool run = false;
    // Starts at -1, which no test expects, so a parse that forgets to set the code cannot pass for
    // 0 or 2.
    int exitCode = -1;
    Options options;
    std::string output;  // what the parse wrote to standard error
};

// Builds an argc and argv like those main receives, runs ParseOptions on them and collects what it
// writes to standard error.
Parsed Parse(const std::vector<std::string> &arguments)
{
    // Takes the place of argv[0], the program name, so the given arguments begin at index 1.
    std::vector<std::string> storage = {"varnholt-devsim"};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    // The pointers are taken only once storage is complete. Adding a string later could move the
    // others and leave argv pointing at freed memory.
    for (std::string &a : storage)
        argv.push_back(&a[0]);
    // Ends argv with a null pointer as main's does. The count passed below comes from storage and
    // leaves it out.
    argv.push_back(nullptr);
    Parsed p;
    // GoogleTest allows one capture of a stream at a time, so this must be paired with the Get
    // call below before Parse can run again.
    testing::internal::CaptureStderr();
    p.run = ParseOptions(static_cast<int>(storage.size()), argv.data(), p.options, p.exitCode);
    p.output = testing::internal::GetCapturedStderr();
    return p;
}

TEST(DevsimOptions, DefaultsWithoutArguments)
{
    const Parsed p = Parse({});
    ASSERT_TRUE(p.run);
    // Success has to write 0 as well, since Parsed starts at -1.
    EXPECT_EQ(0, p.exitCode);
    EXPECT_EQ(10000, p.options.port);
    EXPECT_EQ(600, p.options.duration);
    EXPECT_EQ("-", p.options.logPath);
    EXPECT_EQ("", p.options.readyFile);
    EXPECT_EQ(100000u, p.options.maxReplies);
    EXPECT_EQ(AnswerMode::Each, p.options.defaults.answer);
    EXPECT_EQ(0, p.options.defaults.delayMs);
}

TEST(DevsimOptions, AcceptedValues)
{
    struct Case {
        std::vector<std::string> arguments;
        // A plain function pointer is enough because the lambdas capture nothing. Each one checks
        // just the option its row sets.
        bool (*holds)(const Options &);
    };
    // Numeric options are tried at the ends of their ranges, such as 1 and 65535 for the port.
    // "mac=1 ip=2" describes no usable device yet is accepted: descriptions are kept here as text,
    // in the order given. --device and --file add up when repeated, while a second --port replaces
    // the first.
    const Case cases[] = {
        {{"--port", "1"}, [](const Options &o) { return o.port == 1; }},
        {{"--port", "65535"}, [](const Options &o) { return o.port == 65535; }},
        {{"--answer", "first"}, [](const Options &o) { return o.defaults.answer == AnswerMode::First; }},
        {{"--answer", "each"}, [](const Options &o) { return o.defaults.answer == AnswerMode::Each; }},
        {{"--delay", "0"}, [](const Options &o) { return o.defaults.delayMs == 0; }},
        {{"--delay", "60000"}, [](const Options &o) { return o.defaults.delayMs == 60000; }},
        {{"--duration", "0.5"}, [](const Options &o) { return o.duration == 0.5; }},
        {{"--duration", "86400"}, [](const Options &o) { return o.duration == 86400; }},
        {{"--max-replies", "0"}, [](const Options &o) { return o.maxReplies == 0; }},
        {{"--max-replies", "1000000000"}, [](const Options &o) { return o.maxReplies == 1000000000u; }},
        {{"--log", "/tmp/x.jsonl"}, [](const Options &o) { return o.logPath == "/tmp/x.jsonl"; }},
        {{"--ready-file", "r"}, [](const Options &o) { return o.readyFile == "r"; }},
        {{"--device", "mac=1 ip=2", "--device", "m"},
         [](const Options &o) { return o.deviceDescriptions == std::vector<std::string>{"mac=1 ip=2", "m"}; }},
        {{"--file", "a", "--file", "b"},
         [](const Options &o) { return o.deviceFiles == std::vector<std::string>{"a", "b"}; }},
        // A later value of the same option wins.
        {{"--port", "7", "--port", "8"}, [](const Options &o) { return o.port == 8; }},
    };
    for (const Case &c : cases) {
        const Parsed p = Parse(c.arguments);
        // The label reads arguments[1], so each row in this table needs at least two arguments.
        // Nothing may be written to standard error on success.
        EXPECT_TRUE(p.run && p.exitCode == 0 && p.output.empty()) << c.arguments[0] << " " << c.arguments[1];
        EXPECT_TRUE(c.holds(p.options)) << c.arguments[0] << " " << c.arguments[1];
    }
}

TEST(DevsimOptions, RefusedValuesEndWithTwoAndAMessage)
{
    struct Case {
        std::vector<std::string> arguments;
        const char *message;
    };
    // Most bad numbers lie one step outside the range or carry trailing text, such as 65536 or 5s.
    // The nan row matters because every ordered comparison with NaN is false, so a check that only
    // asks whether the value is too small or too large would let it through.
    const Case cases[] = {
        {{"--port", "0"}, "--port takes 1 to 65535, not 0"},
        {{"--port", "65536"}, "--port takes 1 to 65535, not 65536"},
        {{"--port", "-1"}, "--port takes 1 to 65535, not -1"},
        {{"--port", "12ab"}, "--port takes 1 to 65535, not 12ab"},
        {{"--answer", "all"}, "--answer takes each or first, not all"},
        {{"--delay", "60001"}, "--delay takes 0 to 60000 milliseconds, not 60001"},
        {{"--duration", "0"}, "--duration takes more than 0 and at most 86400 seconds, not 0"},
        {{"--duration", "86401"}, "--duration takes more than 0 and at most 86400 seconds, not 86401"},
        {{"--duration", "5s"}, "--duration takes more than 0 and at most 86400 seconds, not 5s"},
        {{"--duration", "nan"}, "--duration takes more than 0 and at most 86400 seconds, not nan"},
        {{"--max-replies", "1000000001"}, "--max-replies takes 0 to 1000000000, not 1000000001"},
        {{"--port"}, "--port needs a value"},
        {{"--device"}, "--device needs a value"},
        {{"--log"}, "--log needs a value"},
        {{"--frobnicate"}, "unknown argument --frobnicate (try --help)"},
        {{"extra"}, "unknown argument extra (try --help)"},
    };
    // Rows may hold a single argument here, so the message serves as the label instead of
    // arguments[1].
    for (const Case &c : cases) {
        const Parsed p = Parse(c.arguments);
        EXPECT_FALSE(p.run) << c.message;
        EXPECT_EQ(2, p.exitCode) << c.message;
        // Compares the whole output, so a second message or a missing newline fails too.
        EXPECT_EQ(std::string("varnholt-devsim: ") + c.message + "\n", p.output);
    }
}

TEST(DevsimOptions, HelpVersionAndListOfKindsEndWithZero)
{
    for (const char *option : {"--help", "-h", "--version", "--list-kinds"}) {
        // This capture surrounds the one inside Parse. They can nest because one takes standard
        // output and the other standard error.
        testing::internal::CaptureStdout();
        // The port after the option is invalid on purpose: exit code 0 and an empty standard error
        // show that parsing stopped before reaching it.
        const Parsed p = Parse({option, "--port", "0"});
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(p.run) << option;
        EXPECT_EQ(0, p.exitCode) << option;
        EXPECT_TRUE(p.output.empty()) << option << ": " << p.output;
        // One kind stands for the whole list, and both --help and -h fall through to the usage
        // text.
        const std::string wanted = std::string(option) == "--list-kinds" ? "oversize\n"
                                   : std::string(option) == "--version" ? "varnholt-devsim "
                                                                         : "usage: ";
        EXPECT_NE(std::string::npos, out.find(wanted))
            << option << ": " << out;
    }
}

}  // namespace
}  // namespace devsim
