#include "src/Quon/SDK/answers.h"

#include <chrono>
#include <thread>

#include "src/Quon/Quon_processor/processor.h"

namespace Quon36 {

void answer_retry_pause() {
    Library_unlocked unlocked(gp_processor);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

bool library_closing() { return gp_processor == nullptr || gp_processor->closing(); }

} // namespace Quon36
