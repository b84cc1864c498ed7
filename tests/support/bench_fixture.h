// Steering the virtual controller a test runs in, in a few readable lines:
//   BenchBoard b("KR-7x60");      // that board, just powered up
//   b.level(150, 0);               // the outside world pulls a line low
//   b.gpio_writes();               // what the program wrote since then
#pragma once

#include "bench_control.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

class BenchBoard {
public:
    explicit BenchBoard(const std::string &model)
    {
        run("model " + model);
        mark();
    }

    static void run(const std::string &command)
    {
        auto reply = karvo_bench::control(command);
        ASSERT_TRUE(reply.ok) << command << ": " << reply.text;
    }

    static std::string query(const std::string &command)
    {
        auto reply = karvo_bench::control(command);
        EXPECT_TRUE(reply.ok) << command << ": " << reply.text;
        return reply.text;
    }

    void level(int gpio, int value) { run("level " + std::to_string(gpio) + " " + std::to_string(value)); }
    void identity(int code) { run("identity " + std::to_string(code)); }
    void pac_name(const std::string &text) { run("pac-name " + text); }
    void no_pac_name() { run("no-pac-name"); }
    void value_missing(int gpio) { run("value-missing " + std::to_string(gpio) + " 1"); }
    // "exported|unexported in|out LEVEL"
    std::string line(int gpio) { return query("line " + std::to_string(gpio)); }

    // Forget what was written so far.
    void mark() { seen_ = read_trace().size(); }

    // Every write to the GPIO files since the last mark, as
    // `PATH "DATA" RESULT`, oldest first.
    std::vector<std::string> gpio_writes() const
    {
        auto all = read_trace();
        return {all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end()};
    }

private:
    static std::vector<std::string> read_trace()
    {
        const char *dir = std::getenv("KARVO_BENCH_STATE");
        std::vector<std::string> lines;
        if (!dir)
            return lines;
        std::ifstream in(std::string(dir) + "/trace/gpio.log");
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

    size_t seen_ = 0;
};
