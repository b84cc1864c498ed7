// What every benchmark program's command line shares: --help and --version
// answered on standard output, and each mistake told in one line on
// standard error with exit status 2, so that a figure never comes from a
// command line the program misread (a count taken from "--help" was one).
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#ifndef KARVO_VERSION
#define KARVO_VERSION "unknown"
#endif

namespace karvo_benchmarks {

// Answers --help (-h) and --version (-V) and ends the program; returns for
// any other word.
inline void answer_help_or_version(const char *program, const char *usage, std::string_view word)
{
    if (word == "--help" || word == "-h") {
        std::fputs(usage, stdout);
        std::exit(0);
    }
    if (word == "--version" || word == "-V") {
        std::printf("%s %s\n", program, KARVO_VERSION);
        std::exit(0);
    }
}

[[noreturn]] inline void usage_error(const char *program, const std::string &why)
{
    std::fprintf(stderr, "%s: %s (see --help)\n", program, why.c_str());
    std::exit(2);
}

// An option, as opposed to a count: "-5" is a (negative) count.
inline bool is_option(std::string_view word)
{
    return word.size() > 1 && word[0] == '-' && !(word[1] >= '0' && word[1] <= '9');
}

// A whole decimal number min..max, or the program ends naming what it got.
inline long count(const char *program, const char *what, const char *text, long min, long max)
{
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || value < min || value > max)
        usage_error(program, std::string(what) + " is a whole number " + std::to_string(min) + "-" + std::to_string(max) +
                                 ", not '" + text + "'");
    return value;
}

// The command line of a program that takes one optional count and no
// other option.
inline long count_argument(int argc, char **argv, const char *program, const char *usage, const char *what, long fallback,
                           long max)
{
    long value = fallback;
    bool given = false;
    for (int i = 1; i < argc; ++i) {
        answer_help_or_version(program, usage, argv[i]);
        if (is_option(argv[i]))
            usage_error(program, std::string("unknown option ") + argv[i]);
        if (given)
            usage_error(program, std::string("takes one ") + what + ", not also '" + argv[i] + "'");
        value = count(program, what, argv[i], 1, max);
        given = true;
    }
    return value;
}

} // namespace karvo_benchmarks
