// The release number is set once, in the top-level CMakeLists.txt, and
// reaches this file as a compile definition.
#include <quenra/quenra.h>

#ifndef QUENRA_VERSION_STRING
#error "QUENRA_VERSION_STRING comes from the build (project version)"
#endif

extern "C" {

QN_API const char *quenra_version(void) { return QUENRA_VERSION_STRING; }

}  // extern "C"
