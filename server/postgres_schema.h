#pragma once
// The PostgreSQL store's schema, apart from the code that uses it: step n brings a database from
// version n - 1 to n, and steps are only ever added.

namespace quenor::server::pg_schema {

inline constexpr int VERSION = 7;
// The step that made history_tiles; records synced before it have their tiles named after it.
inline constexpr int HISTORY_TILES_STEP = 7;

// The SQL of step n, 1 <= n <= VERSION.
const char* step(int n);

} // namespace quenor::server::pg_schema
