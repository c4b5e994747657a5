// Where another thread of this process is, for tests that must know it has reached a wait.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace test_support {

// The calling thread's kernel id.
inline long this_tid() { return static_cast<long>(::syscall(SYS_gettid)); }

// True once the thread sleeps in the kernel (it has reached a wait).
inline bool sleeping(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t paren = all.rfind(')');
    return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] == 'S';
}

} // namespace test_support
