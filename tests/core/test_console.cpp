/*
 * Captures the process's standard output and compares it whole, so missing, extra or split lines
 * all show. The cases go from single calls to several threads at once and then to nested batches.
 */
#include "core/console.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

TEST(Console, writesOneLinePerCallWithParts) {
    testing::internal::CaptureStdout();
    quenor::console("[Wallet] refresh skipped: ", 42, ' ', "x");
    // An empty line still writes its line break.
    quenor::console_line("");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Wallet] refresh skipped: 42 x\n\n");
}

TEST(Console, linesFromManyThreadsNeverInterleave) {
    // All lines are alike, so the order of the threads does not matter; a line broken into would
    // misplace a line break among the 4 × 200 expected.
    const std::string line(500, 'q');
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                quenor::console_line(line);
        });
    for (auto& th : threads)
        th.join();
    const std::string out = testing::internal::GetCapturedStdout();
    std::string expected;
    for (int i = 0; i < 800; ++i)
        expected += line + "\n";
    EXPECT_EQ(out, expected);
}

// A batch holds its thread's lines back and writes them whole, in order, when the outermost
// batch ends; other threads write as before.
TEST(Console, batchedLinesAreWrittenTogetherWhenTheOutermostBatchEnds) {
    testing::internal::CaptureStdout();
    {
        const quenor::ConsoleBatch outer;
        quenor::console("[UIADD] ADD key=", 1);
        {
            const quenor::ConsoleBatch inner;
            quenor::console_line("second");
        }
        // Joined at once, so this line is out while the batch is still open.
        std::thread([] { quenor::console_line("other thread"); }).join();
        // Flushing stdout must not release the held lines.
        std::fflush(stdout);
        quenor::console_line("third");
    }
    quenor::console_line("after");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "other thread\n[UIADD] ADD key=1\nsecond\nthird\nafter\n");
}
