// What the commands tell the user besides errors: status lines on standard
// output (silenced by -q; per-frame detail only with -v), and a progress
// line on standard error while a long command runs, when standard error is
// a terminal: frames done of the total, the time taken and the time left,
// redrawn in place as ffmpeg and gifski do, and cleared at the end.
#ifndef QKGIF_TOOLS_FEEDBACK_H
#define QKGIF_TOOLS_FEEDBACK_H

#include <chrono>
#include <cstdint>
#include <string>

namespace qktool {

// "1 frame", "3 frames": n and the noun, plural unless n is 1.
std::string counted(int64_t n, const std::string &noun);

// Prints a status line (a newline is added) unless -q, printable() as the
// messages are, since it may hold a name.
void say(const std::string &line);
// Prints a line of per-frame detail, only with -v.
void detail(const std::string &line);

class Progress {
public:
    // what: "frames", "images", "rows"; total 0 when it is not known.
    Progress(std::string what, uint64_t total);
    ~Progress(); // clears the line
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    // done of the total so far; redrawn at most ten times a second.
    void update(uint64_t done);
    // Whether the line is shown at all: stderr is a terminal, and not -q.
    [[nodiscard]] bool shown() const { return shown_; }

private:
    void draw(uint64_t done);
    std::string what_;
    uint64_t total_;
    bool shown_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_{};
};

} // namespace qktool

#endif
