// Internal consistency checks. A failed check prints its line on standard output (the library's
// own diagnostic channel) and the caller decides what happens next.
#pragma once

namespace Quon36 {

// Prints "ASSERT Failed: <text>, <file>(<line>)" without a line end.
void check_failed(char const* text, char const* file, int line);

} // namespace Quon36

// Evaluates to the condition, so callers can branch on a failed check and carry on.
#define QUON_CHECK(cond) \
    ((cond) ? true : (::Quon36::check_failed(#cond, __FILE__, __LINE__), false))
