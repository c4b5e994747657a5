#include "src/Quon/Quon_processor/periodic.h"

#include <Sorvelin/_network>

#include <algorithm>
#include <cmath>
#include <vector>

namespace Quon36 {

Periodic_timer& periodic_timer() {
    // Never destroyed: a program that exits with the library started would wait forever in the
    // destruction of a condition variable its thread still waits on.
    static Periodic_timer* timer = new Periodic_timer;
    return *timer;
}

void Periodic_timer::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_ != nullptr) return;
    running_ = true;
    thread_ = new std::thread([this] {
        vq_name_thread("quon-periodic");
        run();
    });
}

void Periodic_timer::stop() {
    std::thread* thread = nullptr;
    std::map<uint64_t, Entry> forgotten;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        thread = thread_;
        thread_ = nullptr;
        forgotten.swap(entries_);
    }
    wake_.notify_all();
    if (thread != nullptr) {
        thread->join();
        delete thread;
    }
    // The tasks go here, off the timer's lock.
    forgotten.clear();
}

uint64_t Periodic_timer::add(std::shared_ptr<Periodic_task> task, double period) {
    if (!(period > 0.0) || !std::isfinite(period)) return 0;
    // Whole nanoseconds, truncated; capped so a deadline never overflows the clock.
    double ns = std::min(std::floor(period * 1e9), 1e17);
    auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(static_cast<long long>(ns)));
    if (step.count() <= 0) step = Clock::duration(1);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return 0;
    uint64_t key = ++last_key_;
    entries_.emplace(key, Entry{std::move(task), step, Clock::now() + step});
    wake_.notify_all();
    return key;
}

void Periodic_timer::remove(uint64_t key) {
    if (key == 0) return;
    std::shared_ptr<Periodic_task> going;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = entries_.find(key);
        if (found == entries_.end()) return;
        going = std::move(found->second.task);
        entries_.erase(found);
    }
}

std::size_t Periodic_timer::scheduled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void Periodic_timer::run() {
    std::vector<std::shared_ptr<Periodic_task>> due;
    std::unique_lock<std::mutex> lock(mutex_);
    while (running_) {
        Clock::time_point now = Clock::now();
        Clock::time_point earliest = Clock::time_point::max();
        for (auto& entry : entries_) {
            Entry& e = entry.second;
            if (e.next <= now) {
                due.push_back(e.task);
                // Fixed instants; a tick missed by more than a period is not made up.
                e.next += e.period;
                if (e.next <= now) e.next = now + e.period;
            }
            earliest = std::min(earliest, e.next);
        }
        if (!due.empty()) {
            lock.unlock();
            for (auto& task : due) task->tick();
            due.clear(); // a task removed meanwhile goes here, off the lock
            lock.lock();
            continue;
        }
        if (earliest == Clock::time_point::max())
            wake_.wait(lock, [this] { return !running_ || !entries_.empty(); });
        else
            wake_.wait_until(lock, earliest);
    }
}

} // namespace Quon36
