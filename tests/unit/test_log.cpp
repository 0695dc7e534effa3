// Log line forms, thresholds, the call count and the output file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>
#include <string>

#include <unistd.h>

#include "log.h"

namespace {

// Sends the log to a temporary file for the test and restores the previous
// output and threshold afterwards.
class LogCapture : public ::testing::Test {
 protected:
    void SetUp() override
    {
        saved_output_ = log_get_output();
        saved_level_ = debug_level;
        file_ = std::tmpfile();
        // A failure here leaves SetUp before the output is switched, and TearDown still runs,
        // hence its null check.
        ASSERT_NE(file_, nullptr);
        log_set_output(file_);
    }

    void TearDown() override
    {
        // The output is switched back before the file is closed, so the log does not keep a closed
        // stream.
        log_set_output(saved_output_);
        debug_level = saved_level_;
        if (file_ != nullptr)
            std::fclose(file_);
    }

    // Returns everything logged since SetUp. The flush and rewind are also what lets a stream
    // opened for update go from writing to reading.
    std::string text()
    {
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        char chunk[512];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0)
            out.append(chunk, n);
        return out;
    }

    FILE *file_ = nullptr;
    FILE *saved_output_ = nullptr;
    int saved_level_ = 0;
};

// The threshold is Info, so the debug line is missing. Info and Error lines get a prefix and a
// newline, the user level gets only the newline, and LOG_OUTPUT writes its text as given, so its
// caller supplies the newline.
TEST_F(LogCapture, ShortFormCarriesOnlyThePrefix)
{
    debug_level = LOG_LVL_INFO;
    LOG_INFO("port par default : %s", "7184");
    LOG_ERROR("bind failed. Error = %d, exit", 98);
    LOG_DEBUG("not shown %d", 1);
    LOG_OUTPUT("%s\n", "zolvix-server vX (date)");
    log_printf_lf(LOG_LVL_USER, "a.cpp", 1, "f", "user text");
    EXPECT_EQ(text(), "Info : port par default : 7184\n"
                      "Error: bind failed. Error = 98, exit\n"
                      "zolvix-server vX (date)\n"
                      "user text\n");
}

TEST_F(LogCapture, DebugFormShowsCountElapsedTimeAndSourceBaseName)
{
    debug_level = LOG_LVL_DEBUG;
    // The count runs through the whole program, so only differences from this value can be
    // checked.
    int before = log_get_count();
    log_printf_lf(LOG_LVL_WARNING, "/src/deep/dir/common.cpp", 321, "create_listening_sockets",
                  "value %d", 7);
    log_printf_lf(LOG_LVL_USER, "main.cpp", 5, "main", "for the user");
    LOG_OUTPUT("raw %s", "text\n");
    std::smatch m;
    // The match results point into this string, so it must be a named variable that outlives them.
    std::string out = text();
    std::regex form(
        "Warn : (-?\\d+) (-?\\d+) common\\.cpp:321 create_listening_sockets\\(\\): value 7\n"
        "User : (-?\\d+) -?\\d+ main\\.cpp:5 main\\(\\): for the user\n"
        "raw text\n");
    ASSERT_TRUE(std::regex_match(out, m, form)) << out;
    EXPECT_EQ(std::stoi(m[1]), before + 1);
    EXPECT_EQ(std::stoi(m[3]), before + 2);
    EXPECT_GE(std::stoi(m[2]), 0);
}

// Two filtered calls and one shown call add 3, so the next visible line carries before + 4. Gaps
// in the numbers of a log therefore stand for lines that were filtered out.
TEST_F(LogCapture, EveryCallIsCountedWhetherWrittenOrNot)
{
    debug_level = LOG_LVL_ERROR;
    int before = log_get_count();
    log_printf_lf(LOG_LVL_DEBUG, __FILE__, __LINE__, __func__, "filtered");
    log_printf(LOG_LVL_CHECK, __FILE__, __LINE__, __func__, "filtered");
    LOG_ERROR("shown");
    EXPECT_EQ(log_get_count(), before + 3);
    debug_level = LOG_LVL_DEBUG;
    LOG_INFO("after");
    EXPECT_NE(text().find("Info : " + std::to_string(before + 4) + " "), std::string::npos);
}

// Which levels each threshold lets through.
TEST_F(LogCapture, ThresholdsFilterByLevel)
{
    struct Case {
        int threshold;
        int level;
        bool written;
    };
    // The output level passes at the error threshold but not at the silent one, and the check
    // level needs its own threshold, as debug is not enough.
    const Case cases[] = {
        {LOG_LVL_INFO, LOG_LVL_INFO, true},     {LOG_LVL_INFO, LOG_LVL_DEBUG, false},
        {LOG_LVL_ERROR, LOG_LVL_ERROR, true},   {LOG_LVL_ERROR, LOG_LVL_WARNING, false},
        {LOG_LVL_ERROR, LOG_LVL_OUTPUT, true},  {LOG_LVL_SILENT, LOG_LVL_OUTPUT, false},
        {LOG_LVL_SILENT, LOG_LVL_ERROR, false}, {LOG_LVL_CHECK, LOG_LVL_CHECK, true},
        {LOG_LVL_DEBUG, LOG_LVL_CHECK, false},
    };
    for (const Case &c : cases) {
        std::FILE *f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        log_set_output(f);
        debug_level = c.threshold;
        log_printf_lf(c.level, "t.cpp", 1, "f", "message");
        // Each case has its own new file, so a position above 0 means that something was written;
        // no flush or read is needed for that.
        EXPECT_EQ(std::ftell(f) > 0, c.written)
            << "threshold " << c.threshold << " level " << c.level;
        std::fclose(f);
    }
    // The log still holds the last case's closed file, so nothing may be logged before this
    // switch.
    log_set_output(file_);
}

TEST_F(LogCapture, LevelsOutsideThePrefixTableAndEmptyTextsAreSafe)
{
    // High enough to let level 7 through the filter, so that the missing prefix is really reached.
    debug_level = 9;
    log_printf_lf(7, "x.cpp", 1, "f", "beyond");
    log_printf_lf(LOG_LVL_SILENT, "x.cpp", 2, "f", "silent level");
    log_printf(LOG_LVL_INFO, "x.cpp", 3, "f", "%s", "");
    std::string out = text();
    EXPECT_NE(out.find(" x.cpp:1 f(): beyond\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" x.cpp:2 f(): silent level\n"), std::string::npos) << out;
    // A message that formats to nothing writes no line at all, not even its prefix.
    EXPECT_EQ(out.find("x.cpp:3"), std::string::npos) << out;
}

TEST_F(LogCapture, LongMessagesAreWrittenWhole)
{
    debug_level = LOG_LVL_INFO;
    // The bar after the 20000 letters shows that the end of the message arrives too.
    std::string big(20000, 'z');
    LOG_INFO("%s|", big.c_str());
    EXPECT_EQ(text(), "Info : " + big + "|\n");
}

TEST(LogInit, SetsTheDefaultThresholdAndIgnoresTheEnvironment)
{
    FILE *saved = log_get_output();
    int saved_level = debug_level;
    setenv("ZOLVIX_DEBUG_LEVEL", "3", 1);
    // log_init replaces -1 by the default but keeps LOG_LVL_ERROR in the second call, so a
    // threshold chosen earlier survives it. The environment value differs from the default, which
    // would show if it were read.
    debug_level = -1;
    log_init();
    EXPECT_EQ(debug_level, LOG_LVL_INFO);
    debug_level = LOG_LVL_ERROR;
    log_init();
    EXPECT_EQ(debug_level, LOG_LVL_ERROR);
    unsetenv("ZOLVIX_DEBUG_LEVEL");
    debug_level = saved_level;
    log_set_output(saved);
}

TEST(LogOutputFile, FileIsTruncatedAndAnUnopenableOneIsIgnored)
{
    FILE *saved = log_get_output();
    int saved_level = debug_level;
    debug_level = LOG_LVL_INFO;
    char path[] = "/tmp/zolvix-log-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "old content\n", 12), 12);
    close(fd);

    EXPECT_EQ(handle_log_output_command(path), 0);
    FILE *file = log_get_output();
    ASSERT_NE(file, saved);
    // A failed open also returns 0 and the log stays on the current file, so only log_get_output()
    // tells the two outcomes apart.
    EXPECT_EQ(handle_log_output_command("/nonexistent-dir/x/log.txt"), 0);
    EXPECT_EQ(log_get_output(), file);
    LOG_INFO("into the file");

    // The log's own stream is still open and the test has not flushed it, so the line is found
    // only if the logger pushes it out itself.
    FILE *in = std::fopen(path, "r");
    ASSERT_NE(in, nullptr);
    char line[64] = {0};
    ASSERT_NE(std::fgets(line, sizeof line, in), nullptr);
    EXPECT_STREQ(line, "Info : into the file\n");
    // End of file after one line shows that the old content was cut off, not just overwritten at
    // the start.
    EXPECT_EQ(std::fgets(line, sizeof line, in), nullptr);
    std::fclose(in);

    std::fclose(file);
    log_set_output(saved);
    debug_level = saved_level;
    unlink(path);
}

TEST(AllocPrintf, FormatsIntoAFreshBlock)
{
    char *s = alloc_printf("%s-%d-%x", "key", 42, 255u);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "key-42-ff");
    // The block belongs to the caller and is released with free, not delete.
    std::free(s);
}

}  // namespace

namespace {

// Lines logged from several threads at once come out whole, each with its
// own count: no line is cut into by another and no count is taken twice.
TEST_F(LogCapture, LinesFromSeveralThreadsStayWholeAndCounted)
{
    // Only the debug form carries the count that is checked below.
    debug_level = LOG_LVL_DEBUG;
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    const int before = log_get_count();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; i++)
                LOG_DEBUG("thread %d line %d %s", t, i, "a fairly long tail of text to mix");
        });
    for (std::thread &t : threads)
        t.join();
    // Read after all threads have joined: 4 threads with 300 lines each must add exactly 1200.
    EXPECT_EQ(log_get_count(), before + kThreads * kLines);

    // The lines are logged inside a lambda, so the function name in them is operator().
    const std::regex line_form(R"(Debug: (\d+) -?\d+ test_log\.cpp:\d+ operator\(\)\(\): )"
                               R"(thread (\d) line (\d+) a fairly long tail of text to mix)");
    std::set<int> counts;
    std::vector<int> next_line(kThreads, 0);
    std::istringstream lines(text());
    std::string line;
    int seen = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, line_form)) << line;
        // insert reports false for a number that is already in the set, which exposes a count
        // given out twice.
        EXPECT_TRUE(counts.insert(std::stoi(m[1])).second) << line;
        // Each thread's lines keep their order.
        const int t = std::stoi(m[2]);
        // Lines of different threads may mix freely, so each thread has its own expected number,
        // which steps up with every line found.
        EXPECT_EQ(std::stoi(m[3]), next_line[static_cast<size_t>(t)]++);
        seen++;
    }
    // Catches lost lines, which the checks inside the loop cannot notice.
    EXPECT_EQ(seen, kThreads * kLines);
}

}  // namespace
