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
#include <utility>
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
    // The file holds exactly text, line feeds and all: a control command is
    // one line and could not carry them, but the test runs inside the
    // controller and writes its /etc itself.
    void pac_name(const std::string &text)
    {
        std::ofstream file("/etc/PAC_NAME", std::ios::trunc | std::ios::binary);
        file << text;
        file.close();
        ASSERT_TRUE(file) << "cannot write /etc/PAC_NAME";
    }
    void no_pac_name() { run("no-pac-name"); }
    void value_missing(int gpio) { run("value-missing " + std::to_string(gpio) + " 1"); }
    // The line's value file shows text instead of its level.
    void value_text(int gpio, const std::string &text) { run("value-text " + std::to_string(gpio) + " " + text); }
    // "exported|unexported in|out LEVEL"
    std::string line(int gpio) { return query("line " + std::to_string(gpio)); }

    // The rotary switch turned to a position, all four lines at once.
    void rsw(int position) { run("rsw " + std::to_string(position)); }

    // Forget what was recorded so far.
    void mark()
    {
        for (auto &[name, seen] : seen_)
            seen = read_trace(name).size();
    }

    // Every write to the GPIO files since the last mark, as
    // `PATH "DATA" RESULT`, oldest first.
    std::vector<std::string> gpio_writes() const { return since_mark("gpio.log"); }
    // Every tool call since the last mark, as `ARGV0 ARGS...`.
    std::vector<std::string> tool_calls() const { return since_mark("tools.log"); }
    // Every event record an input device took, as
    // `eventN T type=.. code=.. value=.. bytes=HEX`.
    std::vector<std::string> input_records() const { return since_mark("input.log"); }
    // The expander watchdog's changes of state, as `T running|stopped|expired ...`.
    std::vector<std::string> watchdog_changes() const { return since_mark("watchdog.log"); }

private:
    std::vector<std::string> since_mark(const std::string &name) const
    {
        auto all = read_trace(name);
        size_t seen = 0;
        for (const auto &[n, s] : seen_)
            if (n == name)
                seen = s;
        return {all.begin() + static_cast<long>(std::min(seen, all.size())), all.end()};
    }

    static std::vector<std::string> read_trace(const std::string &name)
    {
        const char *dir = std::getenv("KARVO_BENCH_STATE");
        std::vector<std::string> lines;
        if (!dir)
            return lines;
        std::ifstream in(std::string(dir) + "/trace/" + name);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

    std::vector<std::pair<std::string, size_t>> seen_ = {
        {"gpio.log", 0}, {"tools.log", 0}, {"input.log", 0}, {"watchdog.log", 0}};
};
