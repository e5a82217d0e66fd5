/* A stand-in for the shared library with the C API's names and nothing behind them, for the
 * loader's checks. Built with STUB_VERSION (packed major<<16 | minor<<8 | patch) and
 * STUB_VERSION_TEXT it reports that version, built without them it has no version calls, and
 * built with STUB_NOT_KESTRUNE it has none of the names at all. */
#include <stddef.h>
#include <stdint.h>

#ifndef STUB_NOT_KESTRUNE
void* kestrune_module_create(void* a, void* b, void* c) { (void)a; (void)b; (void)c; return NULL; }
int32_t kestrune_module_destroy(void* m) { (void)m; return -1; }
int32_t kestrune_login(void* m, const char* h, uint16_t p, uint32_t u, const uint8_t* k) {
    (void)m; (void)h; (void)p; (void)u; (void)k; return -1;
}
int32_t kestrune_logout(void* m) { (void)m; return -1; }
int32_t kestrune_check_send_queue(void* m) { (void)m; return -1; }
int32_t kestrune_send_keep_alive(void* m) { (void)m; return -1; }
int32_t kestrune_send_data(void* m, const uint8_t* d, uint16_t l, uint16_t a, uint16_t b) {
    (void)m; (void)d; (void)l; (void)a; (void)b; return -1;
}
int32_t kestrune_net_cut(void* m) { (void)m; return -1; }
int32_t kestrune_set_event_callback(void* m, void* c, void* u) { (void)m; (void)c; (void)u; return -1; }
int32_t kestrune_get_statistics(void* m, void* s) { (void)m; (void)s; return -1; }
int32_t kestrune_last_error(void) { return -3; }
const char* kestrune_last_error_text(void) { return "stub"; }
void kestrune_set_debug_output(void* s, void* u) { (void)s; (void)u; }
void kestrune_set_log_sink(void* s, void* u, int32_t k) { (void)s; (void)u; (void)k; }
int kestrune_dispatch(int t) { (void)t; return 0; }
int kestrune_watch_descriptors(int* f, int c) { (void)f; (void)c; return 0; }
#ifdef STUB_VERSION
uint32_t kestrune_version(void) { return STUB_VERSION; }
const char* kestrune_version_string(void) { return STUB_VERSION_TEXT; }
#endif
#else
int not_kestrune(void) { return 0; }
#endif
