/*
 * Writes errors and the live search line to standard error and results to standard output, so that
 * redirected results stay free of both.
 */
#include "console.h"

#include <cstdio>

void PrintError(const std::string &message) { std::fprintf(stderr, "%s: %s\n", ProgramName, message.c_str()); }

bool WriteOutput(const std::string &output)
{
    // Buffered output may fail only when flushed, so both calls are checked.
    if (std::fwrite(output.data(), 1, output.size(), stdout) != output.size() || std::fflush(stdout) != 0) {
        PrintError("cannot write the result to standard output");
        return false;
    }
    return true;
}

void Progress_Show(Progress *progress, const std::string &text)
{
    if (!progress->enabled)
        return;
    // Blanks cover the rest of a longer earlier line: 20 characters followed by 15 need five.
    std::string padding(progress->shownLength > text.size() ? progress->shownLength - text.size() : 0, ' ');
    std::fprintf(stderr, "\r%s%s", text.c_str(), padding.c_str());
    std::fflush(stderr);
    progress->shownLength = text.size();
}

void Progress_Clear(Progress *progress)
{
    if (!progress->enabled || progress->shownLength == 0)
        return;
    std::fprintf(stderr, "\r%s\r", std::string(progress->shownLength, ' ').c_str());
    std::fflush(stderr);
    progress->shownLength = 0;
}
