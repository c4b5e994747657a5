// A demonstration routine run in a child process: its standard output read line by line with
// deadlines, its standard error kept in a file and searched for sanitizer reports at the end.
//
// The library's own diagnostic lines share the routine's standard output (some without a line
// end), so a routine's line is recognised by its end: `matches` searches a pattern anchored there.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace routine_child {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Patterns are text in which '#' stands for an integer (digits, perhaps after '-') and '*' for
// any run of characters; everything else stands for itself. A line matches when some end of it
// matches the whole pattern, so a diagnostic printed without a line end may come before.
namespace detail {
inline bool match_from(char const* l, char const* p, std::vector<long long>* numbers) {
    for (; *p != '\0'; ++p, ++l) {
        if (*p == '*') {
            for (char const* rest = l;; ++rest) {
                if (match_from(rest, p + 1, numbers)) return true;
                if (*rest == '\0') return false;
            }
        }
        if (*p == '#') {
            char const* d = l;
            if (*d == '-') ++d;
            if (*d < '0' || *d > '9') return false;
            char const* end = d;
            while (*end >= '0' && *end <= '9') ++end;
            // The longest run of digits first, then shorter ones.
            for (; end > d; --end) {
                std::size_t mark = numbers != nullptr ? numbers->size() : 0;
                if (numbers != nullptr) numbers->push_back(std::stoll(std::string(l, end)));
                if (match_from(end, p + 1, numbers)) return true;
                if (numbers != nullptr) numbers->resize(mark);
            }
            return false;
        }
        if (*l != *p) return false;
    }
    return *l == '\0';
}
}  // namespace detail

// The integers the '#'s matched, when the line matches.
inline std::optional<std::vector<long long>> numbers_in(std::string const& line, std::string const& pattern) {
    for (std::size_t start = 0; start <= line.size(); ++start) {
        std::vector<long long> numbers;
        if (detail::match_from(line.c_str() + start, pattern.c_str(), &numbers)) return numbers;
    }
    return std::nullopt;
}

inline bool matches(std::string const& line, std::string const& pattern) {
    return numbers_in(line, pattern).has_value();
}

class Child {
   public:
    // Runs the program `args[0]` with its arguments.
    // The arguments are made before the fork: the child of a threaded process may only exec.
    static Child exec(std::vector<std::string> const& args) {
        std::vector<char*> argv;
        for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        return Child(
            [&argv] {
                // Nothing of this process but the two pipes reaches the program: a socket of a
                // helper here must close when the helper closes it.
                ::syscall(SYS_close_range, 3u, ~0u, 0u);
                ::execv(argv[0], argv.data());
                static char const failed[] = "exec failed\n";
                ssize_t ignored = ::write(STDERR_FILENO, failed, sizeof failed - 1);
                (void)ignored;
                return 127;
            },
            false);
    }

    // Runs `body` in a fork of this process, which must not have started any thread yet.
    static Child fork_run(std::function<int()> body) {
        return Child(
            [&body] {
                std::setvbuf(stdout, nullptr, _IOLBF, 0);
                return body();
            },
            true);
    }

    Child(Child&& other) noexcept
        : pid_(other.pid_),
          out_(other.out_),
          err_(other.err_),
          buffer_(std::move(other.buffer_)),
          seen_(std::move(other.seen_)),
          status_(other.status_) {
        other.pid_ = -1;
        other.out_ = -1;
        other.err_ = nullptr;
    }
    Child& operator=(Child&&) = delete;

    ~Child() {
        stop();
        if (out_ >= 0) ::close(out_);
        if (err_ != nullptr) std::fclose(err_);
    }

    bool started() const { return pid_ > 0; }

    // The next whole line of standard output; nothing once the deadline has passed with no whole
    // line ready, or at its end.
    std::optional<std::string> next_line(Clock::time_point deadline) {
        for (;;) {
            auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                seen_.push_back(line);
                return line;
            }
            if (!fill(deadline)) return std::nullopt;
        }
    }

    // The next line that ends with `pattern`, skipping others; nothing by the deadline.
    std::optional<std::string> find(std::string const& pattern, Clock::time_point deadline) {
        while (auto line = next_line(deadline)) {
            if (matches(*line, pattern)) return line;
        }
        return std::nullopt;
    }

    // Reads lines until each pattern has ended one of them, in any order (lines printed by
    // different threads); the patterns no line matched by the deadline.
    std::vector<std::string> expect_all(std::vector<std::string> patterns, Clock::time_point deadline) {
        while (!patterns.empty()) {
            auto line = next_line(deadline);
            if (!line) break;
            auto hit = std::find_if(patterns.begin(), patterns.end(),
                                    [&](std::string const& p) { return matches(*line, p); });
            if (hit != patterns.end()) patterns.erase(hit);
        }
        return patterns;
    }

    // Every line that comes until the deadline (or the end of the output).
    std::vector<std::string> lines_until(Clock::time_point deadline) {
        std::vector<std::string> got;
        while (auto line = next_line(deadline)) got.push_back(*line);
        return got;
    }

    // The exit status once the child has ended by itself within `limit`; nothing otherwise.
    std::optional<int> wait_exit(Clock::duration limit) {
        auto deadline = Clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                status_ = status;
                break;
            }
            if (Clock::now() >= deadline) return std::nullopt;
            // Keep the pipe drained so a child with much to say is never blocked on it; once
            // the output has ended there is nothing to wait on but the child.
            if (out_ < 0) {
                std::this_thread::sleep_for(10ms);
            } else {
                fill(Clock::now() + 10ms);
            }
        }
        if (!status_) return std::nullopt;
        return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
    }

    // Ends the child (if still running) and reaps it.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    // Standard error so far.
    std::string errors() const {
        if (err_ == nullptr) return {};
        std::string text;
        std::rewind(err_);
        char chunk[4096];
        std::size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, err_)) > 0) text.append(chunk, n);
        return text;
    }

    // A sanitizer's report in standard error, empty when there is none.
    std::string sanitizer_report() const {
        std::string text = errors();
        for (char const* mark : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer",
                                 "runtime error:", "ERROR: LeakSanitizer"}) {
            if (text.find(mark) != std::string::npos) return text;
        }
        return {};
    }

    // Everything read from standard output so far, for failure messages.
    std::string transcript() const {
        std::string all;
        for (auto const& l : seen_) all += "  | " + l + "\n";
        return all;
    }

   private:
    // Reads what standard output has by the deadline into the buffer (what is there already when
    // the deadline has passed); false when nothing came or the output has ended.
    bool fill(Clock::time_point deadline) {
        while (out_ >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{out_, POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            char chunk[4096];
            ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(out_);
                out_ = -1;
                return false;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        return false;
    }

    // `flush_after`: a forked body returns through stdio, which is flushed before the exit.
    template <class Body>
    Child(Body body, bool flush_after) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        err_ = std::tmpfile();
        if (err_ == nullptr) {
            ::close(out[0]);
            ::close(out[1]);
            return;
        }
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(::fileno(err_), STDERR_FILENO);
            ::close(out[0]);
            int code = body();
            if (flush_after) std::fflush(nullptr);
            ::_exit(code);
        }
        ::close(out[1]);
        out_ = out[0];
    }

    pid_t pid_ = -1;
    int out_ = -1;
    FILE* err_ = nullptr;
    std::string buffer_;
    std::vector<std::string> seen_;
    std::optional<int> status_;
};

// The demonstration program the build made beside these tests.
inline std::vector<std::string> demo(std::vector<std::string> routine_and_args) {
    std::vector<std::string> args{QUON_DEMO_PATH};
    args.insert(args.end(), routine_and_args.begin(), routine_and_args.end());
    return args;
}

}  // namespace routine_child
