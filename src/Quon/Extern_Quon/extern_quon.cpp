#include <Quon36/Quon>

// Declared extern (and exported) in the public header, so these have external linkage.
const unsigned char quon_on_post = 0;
const unsigned char quon_on_timer = 1;
