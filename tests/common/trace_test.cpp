#include "common/trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/os_fakes.h"

namespace {

// Length of the UTC stamp that begins line ("2026-12-08T14:05:09.123Z "), or 0.
size_t stamp_length(const std::string& line) {
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ ";
    if (line.size() < shape.size()) {
        return 0;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == 'd' ? !digit : line[i] != shape[i]) {
            return 0;
        }
    }
    return shape.size();
}

// The lines of text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
    }
    return lines;
}

TEST(Trace, AppendsOneTimestampedLinePerTraceOnlyWhenTheVariableNamesAFile) {
    char path[] = "/tmp/murlen-trace-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "earlier\n", 8), 8);  // kept: lines are appended
    close(fd);

    setenv("MURLEN_TRACE_TEST", path, 1);
    trace_setup("MURLEN_TRACE_TEST");
    errno = EBUSY;
    trace("first %d", 1);
    EXPECT_EQ(errno, EBUSY) << "a trace point changed errno";
    trace("second: %s\n", "ends in a line feed");  // one line all the same
    trace("%s", std::string(5000, 'x').c_str());   // cut, still one line

    // Unset, empty: nothing is written any more.
    unsetenv("MURLEN_TRACE_TEST");
    trace_setup("MURLEN_TRACE_TEST");
    trace("after unset");
    setenv("MURLEN_TRACE_TEST", "", 1);
    trace_setup("MURLEN_TRACE_TEST");
    trace("after empty");
    unsetenv("MURLEN_TRACE_TEST");

    std::string text = file_text(path);
    unlink(path);
    EXPECT_TRUE(text.ends_with('\n')) << "a line without its line feed";
    std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), 4u) << text.substr(0, 300);
    EXPECT_EQ(lines[0], "earlier");
    size_t stamp = stamp_length(lines[1]);
    ASSERT_GT(stamp, 0u) << lines[1];
    EXPECT_EQ(lines[1].substr(stamp), "first 1");
    ASSERT_GT(stamp_length(lines[2]), 0u) << lines[2];
    EXPECT_EQ(lines[2].substr(stamp), "second: ends in a line feed");
    EXPECT_GT(lines[3].size(), 1000u);
    EXPECT_EQ(lines[3].find_first_not_of('x', stamp), std::string::npos);
}

// Lines held at start-up follow the tool's line, each once and in the order
// its thread wrote it, while another thread goes on writing as the hold ends.
// A tool that ends before its start-up scan still writes what it held.
TEST(Trace, HeldLinesFollowTheToolsLineOnceWhileAnotherThreadWrites) {
    trace_tap tap;
    ASSERT_TRUE(tap_open(&tap));
    constexpr int rounds = 100;
    constexpr int lines = 200;
    for (int round = 0; round < rounds; ++round) {
        trace_hold("tool");
        std::atomic<int> written{0};
        std::thread writer([&] {
            for (int i = 0; i < lines; ++i) {
                trace("w %d %d", round, i);
                written = i + 1;
            }
        });
        while (written < lines / 2) {
            std::this_thread::yield();
        }
        trace_release("round %d", round);
        writer.join();
    }
    trace_hold("tool");
    trace("held to the end");
    trace_finish();
    trace("after the end");
    std::string text = file_text(tap.path);
    tap_close(&tap);
    std::string expected;
    std::string got;
    for (std::string line : lines_of(text)) {
        line = line.substr(stamp_length(line));
        // "tool VERSION: text": the version is left out.
        size_t colon = line.find(": ");
        got += (line.rfind("tool ", 0) == 0 ? "tool" + line.substr(colon) : line) + "\n";
    }
    for (int round = 0; round < rounds; ++round) {
        expected += "tool: round " + std::to_string(round) + "\n";
        for (int i = 0; i < lines; ++i) {
            expected += "w " + std::to_string(round) + " " + std::to_string(i) + "\n";
        }
    }
    expected += "tool: ended before its start-up scan did\nheld to the end\nafter the end\n";
    EXPECT_EQ(got, expected);
}

}  // namespace
