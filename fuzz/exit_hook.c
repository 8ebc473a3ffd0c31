/* exit() for the fuzz targets, in C: a guard that ends its thread from
 * here unwinds the C++ frames above, which a noexcept C++ exit() would not
 * let through. */
__attribute__((noreturn)) void fuzz_exit_hook(int status);

void exit(int status) { fuzz_exit_hook(status); }
