/*
 * Builds only where the standard library provides std::expected.
 */
#include <expected>
std::expected<int, int> f() { return 1; }
