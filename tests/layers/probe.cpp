// Compiled with the include path of one module's own sources, this includes
// a header of a module that one must not use; tests/layers wants it not
// found.
#include VULLINK_PROBE_HEADER
