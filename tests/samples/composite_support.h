// The composite sample stub and proxy of this process against each other over loopback, with
// this process's standard output read back line by line.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "samples/Quon36_Test1.h"
#include "tests/SDK/Stub/stub_support.h"
#include "tests/samples/routine_child.h"

namespace samples_composite {

using namespace std::chrono_literals;
using raw_wire::Clock;
using routine_child::matches;
using routine_child::numbers_in;
using stub_test::Recorder;

// Standard output of this process into a pipe while it lives; every line is kept and also
// copied to standard error, so a failure printed meanwhile is still seen.
class Captured_stdout {
   public:
    Captured_stdout() {
        std::fflush(stdout);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
        reader_ = std::thread([this, in = fds[0]] { read_lines(in); });
    }
    ~Captured_stdout() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
        }
        if (reader_.joinable()) reader_.join();
    }

    // The first line not found before that ends with `pattern`, within the deadline. Lines of
    // different threads come in either order, so every line so far is searched. Lines printed by
    // the library's threads sit in stdio's buffer until flushed.
    std::optional<std::string> find(std::string const& pattern, Clock::duration within = 10s) {
        auto deadline = Clock::now() + within;
        for (;;) {
            std::fflush(stdout);
            auto got = lines_.items();
            found_.resize(got.size(), false);
            for (std::size_t i = 0; i < got.size(); ++i) {
                if (found_[i] || !matches(got[i], pattern)) continue;
                found_[i] = true;
                return got[i];
            }
            if (Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(2ms);
        }
    }

    // Every line so far that ends with `pattern`.
    std::vector<std::string> all(std::string const& pattern) {
        std::fflush(stdout);
        std::vector<std::string> out;
        for (auto const& l : lines_.items())
            if (matches(l, pattern)) out.push_back(l);
        return out;
    }

    std::string transcript() {
        std::fflush(stdout);
        std::string all;
        for (auto const& l : lines_.items()) all += "  | " + l + "\n";
        return all;
    }

   private:
    void read_lines(int in) {
        std::string pending;
        char chunk[4096];
        for (;;) {
            ssize_t n = ::read(in, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            ssize_t ignored = ::write(STDERR_FILENO, chunk, static_cast<std::size_t>(n));
            (void)ignored;
            pending.append(chunk, static_cast<std::size_t>(n));
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                lines_.add(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
        ::close(in);
    }

    int saved_ = -1;
    std::thread reader_;
    Recorder<std::string> lines_;
    std::vector<bool> found_;
};

// A started composite stub and a composite proxy (user "cp") connected to it by port.
class Composite_test : public stub_test::Library_test {
   protected:
    unsigned threads() const override { return listeners(); }
    virtual unsigned listeners() const { return 1; }

    void SetUp() override {
        out_ = std::make_unique<Captured_stdout>();
        Library_test::SetUp();
        if (HasFatalFailure()) return;
        stub_ = std::make_unique<::Stub>();
        proxy_ = std::make_unique<::Proxy>();
        port_ = start(*stub_);
        ASSERT_NE(port_, 0);
        url_ = "cp@127.0.0.1:" + std::to_string(port_);
        ASSERT_EQ(proxy_->Quon36::Proxy::start(url_.c_str()), 0);
        ASSERT_TRUE(raw_wire::eventually([&] { return proxy_->is_connected(); }));
        ASSERT_TRUE(out_->find("proxy on_connect")) << out_->transcript();
        auto seen = out_->find("stub on_connect(127.0.0.1:#)");
        ASSERT_TRUE(seen) << out_->transcript();
        peer_port_ = static_cast<int>((*numbers_in(*seen, "stub on_connect(127.0.0.1:#)"))[0]);
        from_ = "127.0.0.1:" + std::to_string(peer_port_);
    }

    void TearDown() override {
        proxy_.reset();
        stub_.reset();
        Library_test::TearDown();
        out_.reset();
    }

    // The proxy as the stub's requests name it: by the user name of its URL.
    static Quon36::Address to_proxy() { return Quon36::Address(0, 0, "cp"); }

    std::unique_ptr<Captured_stdout> out_;
    std::unique_ptr<::Stub> stub_;
    std::unique_ptr<::Proxy> proxy_;
    uint16_t port_ = 0;
    int peer_port_ = 0;
    std::string url_;
    std::string from_;  // "127.0.0.1:<proxy port>" as the stub's lines show the proxy
};

}  // namespace samples_composite
