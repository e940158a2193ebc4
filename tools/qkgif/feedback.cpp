/*
 * Prints the commands' status lines on standard output and keeps a single progress line on
 * standard error. Progress::update decides whether a redraw is due and leaves the drawing to draw,
 * which notes that a line is on screen; the destructor erases it only in that case.
 */
#include "feedback.h"

#include "arguments.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace qktool {
namespace {

std::string clock(double seconds)
{
    // Rounded to the nearest second: 59.6 gives 1:00, and 3725 gives 1:02:05.
    const long whole = long(seconds + 0.5);
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

} // namespace

std::string counted(int64_t n, const std::string &noun)
{
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

void say(const std::string &line)
{
    if (!quiet())
        std::printf("%s\n", printable(line).c_str());
}

void detail(const std::string &line)
{
    if (verbose())
        std::printf("%s\n", printable(line).c_str());
}

Progress::Progress(std::string what, uint64_t total)
    : what_(std::move(what)), total_(total), shown_(!quiet() && ::isatty(STDERR_FILENO)),
      start_(std::chrono::steady_clock::now())
{
}

Progress::~Progress()
{
    if (drawn_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
}

void Progress::update(uint64_t done)
{
    if (!shown_)
        return;
    const auto now = std::chrono::steady_clock::now();
    // The first call and the one that reaches the total are drawn regardless of the interval.
    if (drawn_ && now - last_ < std::chrono::milliseconds(100) && done != total_)
        return;
    last_ = now;
    draw(done);
}

void Progress::draw(uint64_t done)
{
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string line = std::to_string(done);
    if (total_)
        line += " of " + std::to_string(total_);
    line += " " + what_ + ", " + clock(elapsed);
    // Assumes a steady pace: 50 of 200 done in 20 seconds leaves 1:00. The bounds on done prevent
    // a division by zero and an unsigned difference that wraps.
    if (total_ && done > 0 && done < total_)
        line += ", " + clock(elapsed / double(done) * double(total_ - done)) + " left";
    // Drawn over the last line: back to its start, then erased to its end.
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

} // namespace qktool
