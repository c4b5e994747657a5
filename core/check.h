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

namespace Quon36 {

// Ends the process through the platform's assertion report with the expression "false" (an
// exception escaped where none may).
[[noreturn]] void assertion_report(char const* file, unsigned line, char const* function);

} // namespace Quon36
