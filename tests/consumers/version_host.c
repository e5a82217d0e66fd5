/* The smallest host of the C API, for the checks of how the library is taken in (installed,
 * pkg-config, subproject, packages): it makes a module, which opens the library's socket, and
 * tells whether the library it loaded is the version of the headers it was compiled against.
 * Exit status 0 when it is. */
#include <stdio.h>
#include <string.h>

#include <kestrune/kestrune_c.h>
#include <kestrune/version.h>

int main(void) {
    kestrune_module* module = kestrune_module_create(NULL, NULL, NULL);
    const char* loaded = kestrune_version_string();
    int status = 0;

    printf("kestrune %s (headers %s)\n", loaded, KESTRUNE_VERSION_STRING);
    if (kestrune_version() != (uint32_t)KESTRUNE_VERSION_NUMBER ||
        strcmp(loaded, KESTRUNE_VERSION_STRING) != 0) {
        fprintf(stderr, "the library loaded is not the version of its headers\n");
        status = 1;
    }
    if (!module || kestrune_module_destroy(module) != KESTRUNE_OK) {
        fprintf(stderr, "no module\n");
        status = 1;
    }
    return status;
}
